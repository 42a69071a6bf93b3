#!/usr/bin/env bash
# Builds and runs every test: the development build, then the sanitizer build, then a short run of each fuzz
# target over its seeds.
# NUVEL_JOBS sets how many compile and test jobs run at once (default: the cores this process may use, which
# `taskset` narrows: `taskset -c 0,1 scripts/test.sh` is a two-core machine).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
export NUVEL_JOBS=${NUVEL_JOBS:-$(nproc)}
for preset in default asan; do
  "$root/scripts/build.sh" "$preset"
  "$root/scripts/with-test-services.sh" ctest --preset "$preset" -j"$NUVEL_JOBS"
done
"$root/scripts/build.sh" fuzz
ctest --preset fuzz -j"$NUVEL_JOBS"
if command -v ccache >/dev/null 2>&1; then
  echo "Compiler cache:"
  ccache --show-stats
fi
