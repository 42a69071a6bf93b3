#!/usr/bin/env python3
"""Runs clang-tidy 14 with the checks of .clang-tidy over the product sources of one build's compile database.

The tests, test helpers, benchmarks and fuzz targets are left out: they would double the time for findings that
matter less. NUVEL_JOBS files are checked at a time (default: the cores this process may use). The database must
come from a clang build (the asan preset's, by default), since a g++ build's flags are not all clang's.

A file that passed is remembered under <build>/tidy-passed/ by a digest of clang-tidy's version, the checks, its
compile command and the text of the file and of every header it includes (from the build's own dependency
records), so a run after a small change checks only what the change can affect.

Exit status 0 when every file passed, 1 when any had a finding.
Usage: scripts/tidy.py [build folder]
"""
import concurrent.futures
import hashlib
import json
import os
import shlex
import subprocess
import sys

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), ".."))
SKIPPED_FOLDERS = {"tests", "testing", "bench", "fuzz"}
CLANG_TIDY = "clang-tidy-14"


def product_entries(database):
    seen = set()
    for entry in json.load(open(database)):
        path = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
        relative = os.path.relpath(path, ROOT)
        parts = relative.split(os.sep)
        if relative.startswith("..") or parts[0].startswith(("build", ".")):
            continue
        if SKIPPED_FOLDERS.intersection(parts) or path in seen:
            continue
        seen.add(path)
        yield path, entry


def object_file(entry):
    words = entry.get("arguments") or shlex.split(entry.get("command", ""))
    return words[words.index("-o") + 1] if "-o" in words[:-1] else entry.get("output")


def dependencies(build):
    """Object file -> the files it was compiled from, as ninja recorded them."""
    text = subprocess.run(["ninja", "-C", build, "-t", "deps"], capture_output=True, text=True).stdout
    deps, current = {}, None
    for line in text.splitlines():
        if not line.strip():
            current = None
        elif not line.startswith(" "):
            current = line.split(":", 1)[0]
            deps[current] = []
        elif current is not None:
            deps[current].append(line.strip())
    return deps


def digest(common, entry, files, build):
    h = hashlib.sha256(common)
    h.update(entry.get("command", " ".join(entry.get("arguments", []))).encode())
    for name in sorted(set(files)):
        path = name if os.path.isabs(name) else os.path.join(build, name)
        h.update(name.encode())
        try:
            with open(path, "rb") as f:
                h.update(f.read())
        except OSError:
            return None  # a header that went: check again
    return h.hexdigest()


def main():
    build = os.path.realpath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build-asan"))
    jobs = int(os.environ.get("NUVEL_JOBS") or len(os.sched_getaffinity(0)))
    version = subprocess.run([CLANG_TIDY, "--version"], capture_output=True).stdout
    common = version + open(os.path.join(ROOT, ".clang-tidy"), "rb").read()
    deps = dependencies(build)
    passed_dir = os.path.join(build, "tidy-passed")
    os.makedirs(passed_dir, exist_ok=True)

    todo = []
    entries = list(product_entries(os.path.join(build, "compile_commands.json")))
    for path, entry in entries:
        output = object_file(entry)
        recorded = deps.get(output) if output else None
        key = digest(common, entry, (recorded or []) + [path], build) if recorded else None
        if key and os.path.exists(os.path.join(passed_dir, key)):
            continue
        todo.append((path, key))
    print(f"clang-tidy: {len(todo)} of {len(entries)} files to check, {jobs} at a time", flush=True)

    def check(item):
        path, key = item
        run = subprocess.run([CLANG_TIDY, "-p", build, "--quiet", path], capture_output=True, text=True)
        noise = lambda line: line.endswith((" warning generated.", " warnings generated."))
        report = run.stdout + "\n".join(l for l in run.stderr.splitlines() if not noise(l))
        if run.returncode == 0 and key:
            open(os.path.join(passed_dir, key), "w").close()
        return path, run.returncode, report.strip()

    failed = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, jobs)) as pool:
        for path, status, report in pool.map(check, todo):
            if status != 0:
                failed.append(path)
            if report and status != 0:
                print(report, flush=True)
    if failed:
        print(f"clang-tidy: findings in {len(failed)} files:", *(os.path.relpath(f, ROOT) for f in failed), sep="\n  ")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
