# Sourced by scripts/with-test-services.sh: a second private X display, for the tests that draw in windows of
# their own (the character item). The screen-capture tests read the pixels of the first display, so nothing
# else may show windows there while they run. Xvfb picks a free display number itself and writes it to a pipe.
drawing_display_file="$service_root/xvfb-drawing.display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset \
  3>"$drawing_display_file" >"$service_root/xvfb-drawing.log" 2>&1 &
drawing_xvfb_pid=$!
service_cleanups+=("kill $drawing_xvfb_pid 2>/dev/null; wait $drawing_xvfb_pid 2>/dev/null")

drawing_display_number=""
for _ in $(seq 1 100); do
  drawing_display_number=$(tr -dc '0-9' <"$drawing_display_file" 2>/dev/null || true)
  if [[ -n "$drawing_display_number" ]] && DISPLAY=":$drawing_display_number" xdpyinfo >/dev/null 2>&1; then
    break
  fi
  drawing_display_number=""
  sleep 0.1
done
if [[ -z "$drawing_display_number" ]]; then
  echo "xvfb_drawing.sh: Xvfb did not start:" >&2
  cat "$service_root/xvfb-drawing.log" >&2 || true
  return 1
fi
export NUVEL_TEST_DRAWING_DISPLAY=":$drawing_display_number"
unset drawing_display_file drawing_display_number drawing_xvfb_pid
