#!/usr/bin/env bash
# Configures and builds one preset (default: "default") after installing what is missing; further arguments
# name the targets to build instead of all of them.
# NUVEL_JOBS sets how many compile jobs run at once (default: the cores this process may use).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
preset=${1:-default}
shift || true
targets=()
(($# == 0)) || targets=(--target "$@")
"$root/scripts/setup.sh"
cd "$root"
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j"${NUVEL_JOBS:-$(nproc)}" "${targets[@]}"
