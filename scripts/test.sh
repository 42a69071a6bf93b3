#!/usr/bin/env bash
# Builds and runs every test: the development build with its tests, then the sanitizer build with its tests and
# the short runs of the fuzz targets it builds, then clang-tidy over the product sources.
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
for preset in default asan; do
  step "the $preset build" "$root/scripts/build.sh" "$preset"
  step "the $preset tests" "$root/scripts/with-test-services.sh" ctest --preset "$preset" -j"$test_jobs"
done
# clang-tidy over the product sources, with the sanitizer build's (clang) compile database.
step "clang-tidy" "$root/scripts/tidy.py" "$root/build-asan"
echo "test.sh: all steps took $(((SECONDS - started) / 60)) min $(((SECONDS - started) % 60)) s"
if command -v ccache >/dev/null 2>&1; then
  echo "Compiler cache:"
  ccache --show-stats
fi
