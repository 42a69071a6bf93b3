#!/usr/bin/env bash
# Builds and runs every test: the development build, then the sanitizer build, clang-tidy over the product
# sources, then a short run of each fuzz target over its seeds.
# NUVEL_JOBS sets how many compile jobs run at once (default: the cores this process may use, which
# `taskset` narrows: `taskset -c 0,1 scripts/test.sh` is a two-core machine). NUVEL_TEST_JOBS sets how many
# tests run at once (default: twice NUVEL_JOBS, since most tests wait on deadlines, children and the test
# services rather than compute; the tests marked to run alone or to hold a shared resource still do).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
export NUVEL_JOBS=${NUVEL_JOBS:-$(nproc)}
test_jobs=${NUVEL_TEST_JOBS:-$((NUVEL_JOBS * 2))}
for preset in default asan; do
  "$root/scripts/build.sh" "$preset"
  "$root/scripts/with-test-services.sh" ctest --preset "$preset" -j"$test_jobs"
done
# clang-tidy over the product sources, with the sanitizer build's (clang) compile database.
"$root/scripts/tidy.py" "$root/build-asan"
"$root/scripts/build.sh" fuzz
ctest --preset fuzz -j"$NUVEL_JOBS"
if command -v ccache >/dev/null 2>&1; then
  echo "Compiler cache:"
  ccache --show-stats
fi
