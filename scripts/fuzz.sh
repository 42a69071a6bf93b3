#!/usr/bin/env bash
# Long fuzzing runs: builds the `fuzz` preset, then runs one target, or every target in turn, for the given
# number of seconds each (default 600). The corpus each target grows is kept in build-fuzz/fuzz/corpus/<target>/
# for the next run; what it finds (crash-*, leak-*, timeout-*, oom-*) lands in build-fuzz/fuzz/findings/<target>/.
# Further arguments are libFuzzer options for every target run (-runs=1000000 ends each after that many inputs).
#   scripts/fuzz.sh [target|all] [seconds] [libFuzzer option ...]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
target=${1:-all}
seconds=${2:-600}
shift $(($# < 2 ? $# : 2))
extra=("$@")
[[ $seconds =~ ^[0-9]+$ ]] || { echo "fuzz: seconds must be a whole number, got '$seconds'" >&2; exit 2; }

"$root/scripts/build.sh" fuzz
dir=$root/build-fuzz/fuzz

all_targets() {
  local args
  for args in "$dir"/*.args; do basename "$args" .args; done
}

if [[ $target == all ]]; then
  mapfile -t targets < <(all_targets)
else
  if [[ ! -f $dir/$target.args ]]; then
    echo "fuzz: no target '$target'; the targets are:" >&2
    all_targets >&2
    exit 2
  fi
  targets=("$target")
fi

status=0
for name in "${targets[@]}"; do
  # The .args file lists the target's options (one per line, starting with '-') and its seed folders.
  options=()
  seeds=()
  while IFS= read -r line; do
    [[ -z $line ]] && continue
    if [[ $line == -* ]]; then options+=("$line"); else seeds+=("$line"); fi
  done <"$dir/$name.args"
  mkdir -p "$dir/corpus/$name" "$dir/findings/$name"
  echo "fuzz: $name for ${seconds}s"
  "$dir/$name" "${options[@]}" -max_total_time="$seconds" -print_final_stats=1 "${extra[@]}" \
    -artifact_prefix="$dir/findings/$name/" "$dir/corpus/$name" "${seeds[@]}" || status=1
done
exit "$status"
