#!/bin/sh
# A stand-in for xdg-open in tests, started by the runtime in place of the system's opener through the
# development build's opener switch. It opens nothing: each start appends its arguments, NUL-separated
# and ended by a line feed, to the file named by RECORDING_OPENER_LOG, and, when RECORDING_OPENER_REACHED_LOG
# names a file, the file each argument reaches at that moment (every link resolved, one a line) to that
# one; it exits with the code in RECORDING_OPENER_EXIT (0 when unset), as xdg-open reports whether it
# could hand the path over.
if [ -n "${RECORDING_OPENER_LOG:-}" ]; then
  { printf '%s\0' "$@"; printf '\n'; } >> "$RECORDING_OPENER_LOG"
fi
if [ -n "${RECORDING_OPENER_REACHED_LOG:-}" ]; then
  for argument in "$@"; do
    readlink -f -- "$argument" || echo "<nothing: $argument>"
  done >> "$RECORDING_OPENER_REACHED_LOG"
fi
exit "${RECORDING_OPENER_EXIT:-0}"
