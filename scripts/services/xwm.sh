# Sourced by scripts/with-test-services.sh after xvfb.sh (the names sort in that order): openbox as the
# window manager of the private test display, so that the window tools find the EWMH window list, the
# active window and a manager that carries out move, resize, state, close and activation requests. It reads
# the system's default configuration only, never the user's, and runs for the whole test run.
if [[ -z "${NUVEL_TEST_XVFB:-}" ]]; then
  return 0
fi
if ! command -v openbox >/dev/null 2>&1; then
  echo "xwm.sh: openbox is not installed: the window tool tests will skip" >&2
  return 0
fi

openbox_home="$service_root/openbox"
mkdir -p "$openbox_home"
HOME="$openbox_home" XDG_CONFIG_HOME="$openbox_home" openbox --sm-disable \
  --config-file /etc/xdg/openbox/rc.xml >"$service_root/openbox.log" 2>&1 &
openbox_pid=$!
service_cleanups+=("kill $openbox_pid 2>/dev/null; wait $openbox_pid 2>/dev/null")

openbox_ready=0
for _ in $(seq 1 100); do
  if xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; then
    openbox_ready=1
    break
  fi
  if ! kill -0 "$openbox_pid" 2>/dev/null; then break; fi
  sleep 0.1
done
if [[ "$openbox_ready" != 1 ]]; then
  echo "xwm.sh: openbox did not start:" >&2
  cat "$service_root/openbox.log" >&2 || true
else
  export NUVEL_TEST_WINDOW_MANAGER=openbox
fi
unset openbox_home openbox_ready
