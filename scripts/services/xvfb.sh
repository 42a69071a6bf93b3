# Sourced by scripts/with-test-services.sh: a private X display for the screen-capture tests. A framebuffer
# two displays wide, split into two RandR monitors, DISPLAY1 (primary, left) and DISPLAY2 (right), as a
# two-monitor desktop reports them.

# start_xvfb NAME XVFB_OPTION...: starts a private Xvfb with the options, its display number in
# $service_root/NAME.display and its log in NAME.log, and sets xvfb_started_display to ":<number>" once a
# client can connect (within ten seconds, else it fails with the log). Xvfb picks a free display number itself
# and writes it to a pipe; it listens on its local socket only and keeps its state when clients disconnect
# (-noreset), so what a test run sets up on it stays for the whole run. xvfb_drawing.sh, sourced after this
# file (the names sort in that order), starts its display with it too.
start_xvfb() {
  local name=$1
  shift
  local display_file="$service_root/$name.display"
  local log="$service_root/$name.log"
  Xvfb -displayfd 3 "$@" -nolisten tcp -noreset 3>"$display_file" >"$log" 2>&1 &
  local pid=$!
  service_cleanups+=("kill $pid 2>/dev/null; wait $pid 2>/dev/null")

  local number
  for _ in $(seq 1 100); do
    number=$(tr -dc '0-9' <"$display_file" 2>/dev/null || true)
    if [[ -n "$number" ]] && DISPLAY=":$number" xdpyinfo >/dev/null 2>&1; then
      xvfb_started_display=":$number"
      return 0
    fi
    sleep 0.1
  done
  echo "${BASH_SOURCE[1]##*/}: Xvfb did not start:" >&2
  cat "$log" >&2 || true
  return 1
}

start_xvfb xvfb -screen 0 3840x1080x24 +extension RANDR || return 1
DISPLAY="$xvfb_started_display" xrandr --setmonitor '*DISPLAY1' 1920/508x1080/286+0+0 screen >/dev/null
DISPLAY="$xvfb_started_display" xrandr --setmonitor DISPLAY2 1920/508x1080/286+1920+0 none >/dev/null
export DISPLAY="$xvfb_started_display"
export NUVEL_TEST_XVFB=1
unset xvfb_started_display
