#!/usr/bin/env bash
# Builds and runs every test: the development build and its tests, the sanitizer build and its tests, clang-tidy
# over the product sources, then a short run of each fuzz target over its seeds.
# NUVEL_JOBS sets how many compile jobs run at once (default: the cores this process may use, which
# `taskset` narrows: `taskset -c 0,1 scripts/test.sh` is a two-core machine). NUVEL_TEST_JOBS sets how many
# tests run at once (default: twice NUVEL_JOBS, since most tests wait on deadlines, children and the test
# services rather than compute; the tests marked to run alone or to hold a shared resource still do).
#
# The tests leave most of the processor idle, so the next build step runs beside them at the lowest priority
# (nice 19): the sanitizer build beside the development tests, clang-tidy and the fuzz build beside the
# sanitizer tests. A test is then never kept waiting for a processor by a compiler, and the compilers take
# what the tests leave. A step that runs beside the tests writes to its own log, printed once it ends.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
export NUVEL_JOBS=${NUVEL_JOBS:-$(nproc)}
test_jobs=${NUVEL_TEST_JOBS:-$((NUVEL_JOBS * 2))}
logs=$(mktemp -d "${TMPDIR:-/tmp}/nuvel-test-logs.XXXXXX")
background=
stop_background() {
  [[ -z $background ]] || kill -- "-$background" 2>/dev/null || true
  rm -rf "$logs"
}
trap stop_background EXIT

# beside NAME COMMAND...: starts the command at the lowest priority, in a process group of its own (so that
# an interrupted run stops all of it), with its output in NAME's log.
beside() {
  local name=$1
  shift
  setsid nice -n 19 "$@" >"$logs/$name.log" 2>&1 &
  background=$!
}
# finish NAME: waits for the step started by `beside`, prints its log, and fails when the step failed.
finish() {
  local name=$1 status=0
  wait "$background" || status=$?
  background=
  echo "---- $name (run beside the tests) ----"
  cat "$logs/$name.log"
  if ((status != 0)); then
    echo "test: $name failed with status $status" >&2
    exit "$status"
  fi
}
# run_tests PRESET: the preset's tests on the test services. A failure ends the run at once, the step beside
# with it.
run_tests() {
  "$root/scripts/with-test-services.sh" ctest --preset "$1" -j"$test_jobs"
}

"$root/scripts/build.sh" default
beside asan-build "$root/scripts/build.sh" asan
run_tests default
finish asan-build

# clang-tidy reads the sanitizer build's (clang) compile database; the fuzz build is a folder of its own.
beside tidy-and-fuzz-build bash -c '"$1/scripts/tidy.py" "$1/build-asan" && "$1/scripts/build.sh" fuzz' _ "$root"
run_tests asan
finish tidy-and-fuzz-build

ctest --preset fuzz -j"$NUVEL_JOBS"
if command -v ccache >/dev/null 2>&1; then
  echo "Compiler cache:"
  ccache --show-stats
fi
