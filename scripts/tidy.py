#!/usr/bin/env python3
"""Runs clang-tidy 14 with the checks of .clang-tidy over the product sources of one build's compile database.

The tests, test helpers, benchmarks and fuzz targets are left out: they would double the time for findings that
matter less. NUVEL_JOBS units are checked at a time (default: the cores this process may use). The database must
come from a clang build (the asan preset's, by default), since a g++ build's flags are not all clang's; the build
must be up to date, as the units include generated headers and their recorded dependencies are read.

In a build that compiles its sources in batches, each batch unit is checked as one, which parses the headers its
sources share once: the sources are checked as headers of the unit (HeaderFilterRegex covers them), so the few
checks that look only at a unit's main file (misc-unused-using-decls) do not reach them there.

A unit that passed is remembered in a cache outside the tree (NUVEL_TIDY_CACHE, default
$XDG_CACHE_HOME/nuvel/clang-tidy), so that neither a second run nor a fresh clone on the same machine checks it
again. A result is looked up by two keys, both over clang-tidy's version and .clang-tidy and the unit's compile
command with the tree's path taken out:
- the text of every file the build records the unit as reading, which costs only reading those files;
- failing that, the unit's preprocessed text, which holds everything clang-tidy sees; a unit whose headers were
  touched without a change that reaches it hits here, and its first key is stored for the next run.

Exit status 0 when every unit passed, 1 when any had a finding.
Usage: scripts/tidy.py [build folder]
"""
import concurrent.futures
import hashlib
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), ".."))
SKIPPED_FOLDERS = {"tests", "testing", "bench", "fuzz"}
CLANG_TIDY = "clang-tidy-14"
# What a batch unit (cmake/NuvelTargets.cmake) holds: one include of each source it joins.
UNITY_INCLUDE = re.compile(r'^#include "([^"]+)"', re.MULTILINE)
# A batch unit includes sources by design; everywhere else such an include is a finding.
BATCH_ONLY_OFF = "-bugprone-suspicious-include"


def cache_folder():
    if os.environ.get("NUVEL_TIDY_CACHE"):
        return os.environ["NUVEL_TIDY_CACHE"]
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "nuvel", "clang-tidy")


def is_product(path):
    relative = os.path.relpath(path, ROOT)
    parts = relative.split(os.sep)
    if relative.startswith("..") or parts[0].startswith(("build", ".")):
        return False
    return not SKIPPED_FOLDERS.intersection(parts)


def is_batch(path):
    return os.path.basename(path).startswith("unity_")


def unit_sources(path):
    """The sources a unit compiles: itself, or those a batch unit includes."""
    if not is_batch(path):
        return [path]
    with open(path, encoding="utf-8", errors="replace") as f:
        # Each source is named by its path in the tree.
        return [os.path.realpath(os.path.join(ROOT, name)) for name in UNITY_INCLUDE.findall(f.read())]


def product_entries(database):
    seen = set()
    with open(database) as f:
        entries = json.load(f)
    for entry in entries:
        path = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
        if path in seen:
            continue
        seen.add(path)
        sources = unit_sources(path)
        if sources and all(is_product(source) for source in sources):
            yield path, entry


def arguments(entry):
    return list(entry.get("arguments") or shlex.split(entry.get("command", "")))


def object_file(entry):
    words = arguments(entry)
    return words[words.index("-o") + 1] if "-o" in words[:-1] else entry.get("output")


def preprocess_command(entry):
    """The unit's compile command turned into one that writes its preprocessed text to standard output.

    The dependency-file and output options go, so the build's own files are left as they are. A precompiled header
    is included as the header it was made from, so that its text is part of what is hashed."""
    words, result, i = arguments(entry), [], 0
    while i < len(words):
        word = words[i]
        if word in ("-o", "-MF", "-MT", "-MQ"):
            i += 2
            continue
        if word in ("-c", "-MD", "-MMD"):
            i += 1
            continue
        if word == "-Xclang" and i + 3 < len(words) and words[i + 1] == "-include-pch":
            i += 4
            continue
        result.append(word)
        i += 1
    return result + ["-E", "-o", "-"]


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


class Keys:
    """The two cache keys of a unit, with the tree's own path taken out so that every clone of it agrees."""

    def __init__(self, build):
        self.build = build
        version = subprocess.run([CLANG_TIDY, "--version"], capture_output=True, check=True).stdout
        with open(os.path.join(ROOT, ".clang-tidy"), "rb") as f:
            self.common = version + f.read()
        self.root = ROOT.encode()
        self.file_digests = {}

    def _start(self, kind, entry):
        h = hashlib.sha256(kind + b"\0" + self.common)
        h.update(" ".join(arguments(entry)).encode().replace(self.root, b"<root>"))
        return h

    def _file_digest(self, path):
        if path not in self.file_digests:
            try:
                with open(path, "rb") as f:
                    self.file_digests[path] = hashlib.sha256(f.read()).digest()
            except OSError:
                self.file_digests[path] = None
        return self.file_digests[path]

    def recorded(self, entry, files):
        """From the files the build recorded; None when one of them went (the unit is checked again)."""
        h = self._start(b"recorded", entry)
        for name in sorted(set(files)):
            path = os.path.realpath(name if os.path.isabs(name) else os.path.join(self.build, name))
            digest = self._file_digest(path)
            if digest is None:
                return None
            h.update(path.encode().replace(self.root, b"<root>") + b"\0" + digest)
        return h.hexdigest()

    def preprocessed(self, entry):
        """From the unit's preprocessed text; None when it does not preprocess (clang-tidy then says why)."""
        run = subprocess.run(preprocess_command(entry), cwd=entry["directory"], capture_output=True)
        if run.returncode != 0:
            return None
        h = self._start(b"preprocessed", entry)
        h.update(run.stdout.replace(self.root, b"<root>"))
        return h.hexdigest()


def main():
    build = os.path.realpath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build-asan"))
    jobs = max(1, int(os.environ.get("NUVEL_JOBS") or len(os.sched_getaffinity(0))))
    cache = cache_folder()
    os.makedirs(cache, exist_ok=True)
    keys = Keys(build)
    deps = dependencies(build)

    def passed(key):
        return key is not None and os.path.exists(os.path.join(cache, key))

    def remember(*found):
        for key in found:
            if key is None:
                continue
            # Written whole under a temporary name first: another run may be reading the same folder.
            fd, temporary = tempfile.mkstemp(dir=cache, prefix=".pass-")
            os.close(fd)
            os.replace(temporary, os.path.join(cache, key))

    entries = list(product_entries(os.path.join(build, "compile_commands.json")))
    todo = []
    for path, entry in entries:
        output = object_file(entry)
        recorded = deps.get(output) if output else None
        key = keys.recorded(entry, recorded + [path]) if recorded else None
        if not passed(key):
            todo.append((path, entry, key))
    print(f"clang-tidy: {len(todo)} of {len(entries)} units not in the cache, {jobs} at a time", flush=True)

    def check(item):
        path, entry, recorded_key = item
        preprocessed_key = keys.preprocessed(entry)
        if passed(preprocessed_key):
            remember(recorded_key)
            return path, 0, "", False
        options = [f"--checks={BATCH_ONLY_OFF}"] if is_batch(path) else []
        run = subprocess.run([CLANG_TIDY, "-p", build, "--quiet", *options, path], capture_output=True, text=True)
        noise = lambda line: line.endswith((" warning generated.", " warnings generated."))
        report = run.stdout + "\n".join(line for line in run.stderr.splitlines() if not noise(line))
        if run.returncode == 0:
            remember(recorded_key, preprocessed_key)
        return path, run.returncode, report.strip(), True

    failed, checked = [], 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for done in concurrent.futures.as_completed([pool.submit(check, item) for item in todo]):
            path, status, report, ran = done.result()
            checked += ran
            if status != 0:
                failed.append(path)
                if report:
                    print(report, flush=True)
    print(f"clang-tidy: {checked} units checked, {len(todo) - checked} found in the cache by their preprocessed text")
    if failed:
        print(f"clang-tidy: findings in {len(failed)} units:", *(os.path.relpath(f, ROOT) for f in failed), sep="\n  ")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
