#!/usr/bin/env bash
# Builds and runs every test: the sanitizer build with all the tests, the link checks of the libraries' layers
# and the short runs of the fuzz targets it builds; beside its tests, clang-tidy over the product sources.
# Every test runs once, in the sanitizer build, which checks more than the development build could; both are
# clang 14's, as the release is, so the program the run command makes is built by the compiler the tests ran
# on. The development build (`scripts/build.sh`, which the run command makes) is not built here: its
# optimised build of the tree is more than a two-core machine adds in the time the test command may take.
# `ctest --preset default` runs the tests in it.
# The test runs spend part of their time waiting (on deadlines, children, the test services and the sound
# server), so clang-tidy runs beside them at the lowest priority, where it takes only the cycles the tests
# leave. A test process still gets the processor whenever it wants it.
# NUVEL_JOBS sets how many compile jobs run at once (default: the cores this process may use, which
# `taskset` narrows: `taskset -c 0,1 scripts/test.sh` is a two-core machine). NUVEL_TEST_JOBS sets how many
# tests run at once (default: twice NUVEL_JOBS, since most tests wait on deadlines, children and the test
# services rather than compute; the tests marked to run alone or to hold a shared resource still do).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
export NUVEL_JOBS=${NUVEL_JOBS:-$(nproc)}
test_jobs=${NUVEL_TEST_JOBS:-$((NUVEL_JOBS * 2))}
started=$SECONDS
# step NAME COMMAND...: runs one step and says how long it took, so that a slow step shows in every log.
step() {
  local name=$1 begun=$SECONDS
  shift
  "$@"
  echo "test.sh: $name took $(((SECONDS - begun) / 60)) min $(((SECONDS - begun) % 60)) s"
}
# beside NAME COMMAND...: starts a step in the background at the lowest priority and in a process group of its
# own, its output kept aside; `finish` waits for it, shows its output and fails when it failed. Leaving the
# script early ends the step with all its children.
beside_name='' beside_log='' beside_pid=''
beside() {
  beside_name=$1
  shift
  beside_log=$(mktemp)
  # A new session is also a new scheduler autogroup, and the scheduler shares the processor between
  # autogroups before it looks at nice values inside them: without lowering the group's own priority, the
  # step would take half of a two-core machine from the tests, nice or not.
  setsid nice -n 19 bash -c 'echo 19 >/proc/self/autogroup 2>/dev/null || true
    begun=$SECONDS; "$@"; status=$?
    echo "test.sh: '"$beside_name"' took $(((SECONDS - begun) / 60)) min $(((SECONDS - begun) % 60)) s (beside)"
    exit $status' beside "$@" >"$beside_log" 2>&1 &
  beside_pid=$!
}
finish() {
  local status=0
  wait "$beside_pid" || status=$?
  cat "$beside_log"
  rm -f "$beside_log"
  beside_pid=''
  if ((status != 0)); then
    echo "test.sh: $beside_name failed ($status)" >&2
    exit "$status"
  fi
}
trap 'if [[ -n $beside_pid ]]; then kill -- "-$beside_pid" 2>/dev/null || true; fi' EXIT

step "the asan build" "$root/scripts/build.sh" asan
# clang-tidy reads the sanitizer build's (clang) compile database.
beside "clang-tidy" "$root/scripts/tidy.py" "$root/build-asan"
step "the asan tests" "$root/scripts/with-test-services.sh" ctest --preset asan -j"$test_jobs"
finish
echo "test.sh: all steps took $(((SECONDS - started) / 60)) min $(((SECONDS - started) % 60)) s"
if command -v ccache >/dev/null 2>&1; then
  echo "Compiler cache:"
  ccache --show-stats
fi
