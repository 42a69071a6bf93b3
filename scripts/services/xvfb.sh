# Sourced by scripts/with-test-services.sh: a private X display for the screen-capture tests. A framebuffer
# two displays wide, split into two RandR monitors, DISPLAY1 (primary, left) and DISPLAY2 (right), as a
# two-monitor desktop reports them. Xvfb picks a free display number itself and writes it to a pipe; it
# listens on its local socket only and keeps its state when clients disconnect (-noreset), so the
# monitors stay defined for the whole test run.
xvfb_display_file="$service_root/xvfb.display"
Xvfb -displayfd 3 -screen 0 3840x1080x24 +extension RANDR -nolisten tcp -noreset \
  3>"$xvfb_display_file" >"$service_root/xvfb.log" 2>&1 &
xvfb_pid=$!
service_cleanups+=("kill $xvfb_pid 2>/dev/null; wait $xvfb_pid 2>/dev/null")

xvfb_number=""
for _ in $(seq 1 100); do
  xvfb_number=$(tr -dc '0-9' <"$xvfb_display_file" 2>/dev/null || true)
  if [[ -n "$xvfb_number" ]] && DISPLAY=":$xvfb_number" xdpyinfo >/dev/null 2>&1; then
    break
  fi
  xvfb_number=""
  sleep 0.1
done
if [[ -z "$xvfb_number" ]]; then
  echo "xvfb.sh: Xvfb did not start:" >&2
  cat "$service_root/xvfb.log" >&2 || true
  return 1
fi

DISPLAY=":$xvfb_number" xrandr --setmonitor '*DISPLAY1' 1920/508x1080/286+0+0 screen >/dev/null
DISPLAY=":$xvfb_number" xrandr --setmonitor DISPLAY2 1920/508x1080/286+1920+0 none >/dev/null
export DISPLAY=":$xvfb_number"
export NUVEL_TEST_XVFB=1
unset xvfb_display_file xvfb_number
