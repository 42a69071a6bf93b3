#!/usr/bin/env bash
# Builds everything and starts the desktop program, nuvel-desktop. Its application folders default to the
# XDG folders (the program fills APPDATA and LOCALAPPDATA from them itself when they are unset); it logs to
# $LOCALAPPDATA/Nuvel/logs/nuvel-desktop.log. Arguments are passed to nuvel-desktop as they are.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/build.sh" default
exec "$root/build/bin/nuvel-desktop" "$@"
