#!/bin/sh
# A stand-in for xdg-open in tests, started by the runtime in place of the system's opener through the
# development build's opener switch. It opens nothing: each start appends its arguments, NUL-separated
# and ended by a line feed, to the file named by RECORDING_OPENER_LOG, and it exits with the code in
# RECORDING_OPENER_EXIT (0 when unset), as xdg-open reports whether it could hand the path over.
if [ -n "${RECORDING_OPENER_LOG:-}" ]; then
  { printf '%s\0' "$@"; printf '\n'; } >> "$RECORDING_OPENER_LOG"
fi
exit "${RECORDING_OPENER_EXIT:-0}"
