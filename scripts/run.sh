#!/usr/bin/env bash
# Builds everything and starts the runtime. Without arguments it runs the control channel on its own
# (contract-test mode): type command lines such as
#   {"schemaVersion":3,"requestId":"0123456789abcdef0123456789abcdef","command":{"type":"ping"}}
# With arguments they are passed to nuvel-runtime as they are.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/build.sh" default
export LOCALAPPDATA=${LOCALAPPDATA:-${XDG_DATA_HOME:-$HOME/.local/share}}
export APPDATA=${APPDATA:-${XDG_CONFIG_HOME:-$HOME/.config}}
if (($# == 0)); then
  exec "$root/build/bin/nuvel-runtime" --control-contract-test
fi
exec "$root/build/bin/nuvel-runtime" "$@"
