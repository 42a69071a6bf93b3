#!/usr/bin/env bash
# Builds and runs every test: the development build, then the sanitizer build, then a short run of each fuzz
# target over its seeds.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
jobs=$(nproc)
for preset in default asan; do
  "$root/scripts/build.sh" "$preset"
  "$root/scripts/with-test-services.sh" ctest --preset "$preset" -j"$jobs"
done
"$root/scripts/build.sh" fuzz
ctest --preset fuzz -j"$jobs"
