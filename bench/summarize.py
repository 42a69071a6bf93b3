#!/usr/bin/env python3
"""Turns one run of scripts/bench.sh into its table: the JSON engine's time as a ratio of nlohmann's, the
audio front-end's real-time factors, the voice path's per-message costs, the control round trip's
latency distribution, the open microphone's latencies through the runtime and the idle runtime's CPU
share and wake-ups, each against its target. Reads RESULTS/micro.json (Google Benchmark's JSON output),
RESULTS/control-*.json (nuvel-bench-control), RESULTS/voice-*.json (nuvel-bench-voice) and
RESULTS/idle-*.json (nuvel-bench-idle), prints the table and writes RESULTS/summary.json.

Usage: summarize.py RESULTS
"""
import glob
import json
import os
import sys

JSON_RATIO_TARGET = 1.0  # at least as fast as nlohmann on every input
JSON_EVENT_RATIO_AIM = 1 / 3  # three times as fast on the event lines
EVENT_INPUTS = ("event_line", "character_state")
FRONT_END_RTF_TARGET = 0.02
CONTROL_P99_TARGET_US = 2000.0
HISTORY_CACHE_TARGET_MS = 60.0  # the full cache: 64 conversations of 200 entries
# The idle runtime in a listening session: CPU share of one core, and context switches a second (the
# push-to-talk session's only).
IDLE_TARGETS = {"push_to_talk": (0.3, 50.0), "open_mic": (3.0, None)}

UNIT_TO_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def load_micro(path):
    """Benchmark name -> its row: the median of the repetitions when there are several, else the run."""
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    rows = {}
    for b in data["benchmarks"]:
        if b.get("error_occurred"):
            rows[b["run_name"]] = {"skipped": b.get("error_message", "error")}
            continue
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                rows[b["run_name"]] = b
            continue
        rows.setdefault(b["run_name"], b)
    return data.get("context", {}), rows


def time_ns(row):
    return row["cpu_time"] * UNIT_TO_NS[row.get("time_unit", "ns")]


def fmt_time(ns):
    if ns >= 1e6:
        return f"{ns / 1e6:.2f} ms"
    if ns >= 1e3:
        return f"{ns / 1e3:.2f} us"
    return f"{ns:.0f} ns"


def fmt_rate(bytes_per_second):
    if not bytes_per_second:
        return ""
    if bytes_per_second >= 2**20:
        return f"{bytes_per_second / 2**20:.0f} MiB/s"
    return f"{bytes_per_second / 2**10:.0f} KiB/s"


def verdict(ok):
    return "met" if ok else "MISSED"


def table(title, header, lines):
    widths = [max(len(str(r[i])) for r in [header] + lines) for i in range(len(header))]
    if not lines:
        return ""
    out = [title, ("  " + "  ".join(str(h).ljust(w) for h, w in zip(header, widths))).rstrip()]
    out.append("  " + "  ".join("-" * w for w in widths))
    for r in lines:
        out.append(("  " + "  ".join(str(c).ljust(w) for c, w in zip(r, widths))).rstrip())
    return "\n".join(out)


def json_section(rows, summary):
    lines = []
    for name, row in rows.items():
        parts = name.split("/")
        if len(parts) != 4 or parts[0] != "json" or parts[2] != "ours":
            continue
        _, op, _, case = parts
        theirs = rows.get(f"json/{op}/nlohmann/{case}")
        if theirs is None or "skipped" in row or "skipped" in theirs:
            continue
        ratio = time_ns(row) / time_ns(theirs)
        ok = ratio <= JSON_RATIO_TARGET
        aim = ""
        if case in EVENT_INPUTS:
            aim = "aim met" if ratio <= JSON_EVENT_RATIO_AIM else "aim missed"
        lines.append([case, op, fmt_time(time_ns(row)), fmt_time(time_ns(theirs)), f"{ratio:.2f}",
                      verdict(ok), aim])
        summary["json"].append({"input": case, "operation": op, "ours_ns": time_ns(row),
                                "nlohmann_ns": time_ns(theirs), "ratio": ratio, "target_met": ok,
                                "event_line_aim_met": (ratio <= JSON_EVENT_RATIO_AIM) if aim else None})
    return table("JSON engine: our time as a ratio of nlohmann::json's (target <= 1.00; event lines aim <= 0.33)",
                 ["input", "operation", "ours", "nlohmann", "ratio", "target", "event-line aim"], lines)


def audio_section(rows, summary):
    lines = []
    for name, row in rows.items():
        if not name.startswith("audio/"):
            continue
        if "skipped" in row:
            lines.append([name, "skipped", "", row["skipped"]])
            continue
        rtf = row.get("rtf")
        target = ""
        if name == "audio/front_end":
            target = verdict(rtf is not None and rtf < FRONT_END_RTF_TARGET)
        lines.append([name, fmt_time(time_ns(row)), f"{rtf:.5f}" if rtf is not None else "", target])
        summary["audio"].append({"name": name, "time_ns": time_ns(row), "rtf": rtf,
                                 "target_met": (rtf < FRONT_END_RTF_TARGET) if name == "audio/front_end" else None})
    return table("Audio front-end on one core, per block (10 ms; the voice-activity model's frames are 30 ms); "
                 "front-end target rtf < 0.02", ["stage", "time per block", "rtf", "target"], lines)


def voice_section(rows, summary):
    lines = []
    for name, row in rows.items():
        if not name.startswith("voice/"):
            continue
        if "skipped" in row:
            lines.append([name, "skipped", "", row["skipped"]])
            continue
        rate = row.get("bytes_per_second")
        rtf = row.get("rtf")
        lines.append([name, fmt_time(time_ns(row)),
                      fmt_rate(rate), f"{rtf:.6f}" if rtf is not None else ""])
        summary["voice"].append({"name": name, "time_ns": time_ns(row), "bytes_per_second": rate, "rtf": rtf})
    return table("Voice path, per message or frame", ["benchmark", "time", "throughput", "rtf"], lines)


def history_cache_section(rows, summary):
    lines = []
    sizes = []
    for name, row in rows.items():
        if not name.startswith("history_cache/read/"):
            continue
        conversations = int(name.rsplit("/", 1)[1])
        ms = time_ns(row) / 1e6
        size = row.get("bytes", 0)
        sizes.append((conversations, ms, size))
    sizes.sort()
    smallest = sizes[0] if sizes else None
    for conversations, ms, size in sizes:
        # Linear: the time per byte stays that of the smallest cache.
        growth = (ms / size) / (smallest[1] / smallest[2]) if smallest and size and smallest[2] else None
        target = verdict(ms < HISTORY_CACHE_TARGET_MS) if conversations == 64 else ""
        lines.append([str(conversations), f"{size / 2**20:.2f} MiB", f"{ms:.2f} ms",
                      f"{growth:.2f}" if growth is not None else "", target])
        summary["history_cache"].append({"conversations": conversations, "bytes": size, "time_ms": ms,
                                         "time_per_byte_vs_smallest": growth,
                                         "target_met": (ms < HISTORY_CACHE_TARGET_MS) if conversations == 64 else None})
    return table("Chat history cache read (200 entries a conversation); target < 60 ms at 64 conversations, "
                 "time per byte flat", ["conversations", "size", "time", "per byte vs smallest", "target"], lines)


def control_section(results, summary):
    lines = []
    for path in sorted(glob.glob(os.path.join(results, "control-*.json"))):
        with open(path, encoding="utf-8") as f:
            run = json.load(f)
        # The pipes run (cat in the runtime's place) is the machine's own floor, not held to the target.
        baseline = "/pipes/" in run["name"]
        ok = run["p99_us"] < CONTROL_P99_TARGET_US
        lines.append([run["name"], f"{run['lines']} at {run['rate_per_s']:.0f}/s", f"{run['median_us']:.0f} us",
                      f"{run['p90_us']:.0f} us", f"{run['p99_us']:.0f} us", f"{run['max_us']:.0f} us",
                      str(run["late_sends"]), "baseline" if baseline else verdict(ok)])
        summary["control"].append(dict(run, target_met=None if baseline else ok))
    return table("Control round trip through nuvel-runtime over pipes (command line in, its ack out); "
                 "target p99 < 2 ms", ["run", "lines", "median", "p90", "p99", "max", "late", "target"], lines)


def voice_latency_section(results, summary):
    lines = []
    for path in sorted(glob.glob(os.path.join(results, "voice-*.json"))):
        with open(path, encoding="utf-8") as f:
            run = json.load(f)
        # The end of speech waits out the segmenter's trailing silence by design: the target is what follows.
        # Runs with a target for the median and one for the worst turn meet both; older ones the one alone.
        silence = run["trailing_silence_ms"]
        if "max_target_ms" in run:
            ok = (run["beyond_silence_median_ms"] <= run["target_ms"]
                  and run["beyond_silence_max_ms"] <= run["max_target_ms"])
            target = f"median <= {run['target_ms']:.0f} ms, max <= {run['max_target_ms']:.0f} ms"
        else:
            ok = run["beyond_silence_max_ms"] <= run["target_ms"]
            target = f"<= {run['target_ms']:.0f} ms"
        lines.append([run["name"], str(run["turns"]), f"{run['median_ms']:.0f} ms", f"{run['max_ms']:.0f} ms",
                      f"{silence:.0f} ms" if silence else "", f"{run['beyond_silence_max_ms']:.0f} ms",
                      target, verdict(ok)])
        summary["voice_latency"].append(dict(run, target_met=ok))
    return table("Open microphone through nuvel-runtime on the test sound server (worst turn against the target)",
                 ["run", "turns", "median", "max", "trailing silence", "max beyond it", "target", "verdict"], lines)


def idle_section(results, summary):
    lines = []
    for path in sorted(glob.glob(os.path.join(results, "idle-*.json"))):
        with open(path, encoding="utf-8") as f:
            run = json.load(f)
        mode = run["name"].split("/", 1)[1]
        cpu_target, switch_target = IDLE_TARGETS.get(mode, (None, None))
        ok = (cpu_target is None or run["cpu_percent"] < cpu_target) and \
            (switch_target is None or run["switches_per_s"] < switch_target)
        target = f"< {cpu_target} %" + (f", < {switch_target:.0f}/s" if switch_target else "")
        busiest = sorted(run["threads"], key=lambda t: -t["switches_per_s"])[:3]
        lines.append([run["name"], f"{run['seconds']:.0f} s", f"{run['cpu_percent']:.3f} %",
                      f"{run['switches_per_s']:.1f}/s", target, verdict(ok),
                      ", ".join(f"{t['name']} {t['switches_per_s']:.0f}/s" for t in busiest)])
        summary["idle"].append(dict(run, target_met=ok))
    return table("Idle runtime in a listening session (all threads): CPU share of one core and context switches "
                 "a second", ["run", "window", "cpu", "switches", "target", "met", "most switches"], lines)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    results = sys.argv[1]
    summary = {"json": [], "audio": [], "voice": [], "history_cache": [], "control": [],
               "voice_latency": [], "idle": []}
    context, rows = load_micro(os.path.join(results, "micro.json"))
    summary["context"] = {k: context.get(k) for k in ("date", "host_name", "num_cpus", "mhz_per_cpu", "load_avg")}
    load = context.get("load_avg")
    header = f"{context.get('date', '')}, {context.get('num_cpus', '?')} cores"
    if load:
        header += ", load average " + " ".join(f"{x:.1f}" for x in load) + " when the micro-benchmarks began"
    sections = [header,json_section(rows, summary), audio_section(rows, summary), voice_section(rows, summary),
                history_cache_section(rows, summary), control_section(results, summary),
                voice_latency_section(results, summary), idle_section(results, summary)]
    print("\n\n".join(s for s in sections if s))
    with open(os.path.join(results, "summary.json"), "w", encoding="utf-8") as f:
        json.dump(summary, f, indent=2)
        f.write("\n")


if __name__ == "__main__":
    main()
