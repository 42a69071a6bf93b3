#!/usr/bin/env bash
# Builds everything and starts the desktop program, nuvel-desktop. Its application folders default to the
# XDG folders (the program fills APPDATA and LOCALAPPDATA from them itself when they are unset); it logs to
# $LOCALAPPDATA/Nuvel/logs/nuvel-desktop.log. Arguments are passed to nuvel-desktop as they are.
#
# When the program already runs (in this session and instance namespace), it brings the running one's
# launcher forward and starts nothing. With no backend configured (NUVEL_BACKEND_BASE_URL unset) it first
# starts the demo backend, build/bin/nuvel-demo-backend, on 127.0.0.1, points the program at it (and its
# download host, with the development signing key it made on its first start), and stops it when the
# program exits. The demo keeps its state (accounts, keys, its log) in .cache/demo-backend/ of the tree, or
# in NUVEL_DEMO_STATE_DIR.
#   NUVEL_BACKEND_BASE_URL=https://...   use that backend instead of the demo
#   NUVEL_DEMO_PORT=N                    the demo's port (default 8741; 0 picks a free one)
#   NUVEL_DEMO_SPEECH_MODEL_DIR=DIR      offer the speech model in DIR (its five model files) for download
#   NUVEL_DEMO_PACKAGES_DIR=DIR          offer the content packages (*.zip) in DIR for download (default:
#                                        the character packages the build makes, build/packages/characters)
#   NUVEL_RUN_SKIP_BUILD=1               start what is built, without set-up and build
#   NUVEL_BIN_DIR=DIR                    with NUVEL_RUN_SKIP_BUILD: the programs of another build
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [[ -z ${NUVEL_RUN_SKIP_BUILD:-} ]]; then
  "$root/scripts/build.sh" default
fi
bin=${NUVEL_BIN_DIR:-$root/build/bin}

if [[ -n ${NUVEL_BACKEND_BASE_URL:-} ]]; then
  echo "run: nuvel-desktop talks to the backend at $NUVEL_BACKEND_BASE_URL"
  exec "$bin/nuvel-desktop" "$@"
fi

# One program runs per session: when it already runs, it is asked to bring its launcher forward, and
# nothing else is started, so that the demo it talks to (its state, its certificate, its port) is left alone.
running=0
"$bin/nuvel-desktop" --activate-running || running=$?
case $running in
  0)
    echo "run: Nuvel is already running; its launcher was brought forward."
    exit 0
    ;;
  3) ;;  # none runs
  *)
    echo "run: Nuvel is already running but did not answer; close it from the tray and try again." >&2
    exit 1
    ;;
esac

state=${NUVEL_DEMO_STATE_DIR:-$root/.cache/demo-backend}
env_file="$state/client.env"
rm -f "$env_file"
demo_args=(--state "$state" --port "${NUVEL_DEMO_PORT:-8741}" --env-file "$env_file")
if [[ -n ${NUVEL_DEMO_SPEECH_MODEL_DIR:-} ]]; then
  demo_args+=(--speech-model "$NUVEL_DEMO_SPEECH_MODEL_DIR")
fi
packages=${NUVEL_DEMO_PACKAGES_DIR-$root/build/packages/characters}
if [[ -n $packages && -d $packages ]]; then
  demo_args+=(--packages "$packages")
fi
"$bin/nuvel-demo-backend" "${demo_args[@]}" &
demo_pid=$!
desktop_pid=""
stop_all() {
  if [[ -n $desktop_pid ]]; then kill -TERM "$desktop_pid" 2>/dev/null || true; fi
  kill -TERM "$demo_pid" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap stop_all EXIT
# A signal to this script ends the program and the demo too (through the EXIT trap).
trap 'exit 130' INT
trap 'exit 143' TERM HUP

# The demo writes its environment file once it listens.
for _ in $(seq 1 600); do
  [[ -f $env_file ]] && break
  if ! kill -0 "$demo_pid" 2>/dev/null; then
    echo "run: the demo backend did not start (is port ${NUVEL_DEMO_PORT:-8741} taken? NUVEL_DEMO_PORT picks another)" >&2
    exit 1
  fi
  sleep 0.1
done
if [[ ! -f $env_file ]]; then
  echo "run: the demo backend did not start within a minute" >&2
  exit 1
fi
# shellcheck source=/dev/null
source "$env_file"
echo "run: nuvel-desktop talks to the demo backend at $NUVEL_BACKEND_BASE_URL; it stops when nuvel-desktop exits."
echo "run: to use a real backend instead: NUVEL_BACKEND_BASE_URL=https://your.backend/ $0"

# In the background, so that a signal to this script is handled at once rather than when the program ends.
"$bin/nuvel-desktop" "$@" &
desktop_pid=$!
status=0
wait "$desktop_pid" || status=$?
desktop_pid=""
exit "$status"
