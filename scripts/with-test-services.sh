#!/usr/bin/env bash
# Runs a command with the services the tests need (a sound server, an X display...), each on private
# sockets in a temporary folder, and stops them afterwards whatever the command's outcome.
# Every scripts/services/*.sh is sourced in name order; it starts its service, exports what clients need
# to find it, and pushes a clean-up command onto `service_cleanups`.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

service_root=$(mktemp -d "${TMPDIR:-/tmp}/nuvel-services.XXXXXX")
chmod 700 "$service_root"
service_cleanups=()
stop_services() {
  local i
  for ((i = ${#service_cleanups[@]} - 1; i >= 0; i--)); do
    eval "${service_cleanups[i]}" || true
  done
  rm -rf "$service_root"
}
trap stop_services EXIT

shopt -s nullglob
for service in "$here"/services/*.sh; do
  # shellcheck source=/dev/null
  source "$service"
done
shopt -u nullglob

"$@"
