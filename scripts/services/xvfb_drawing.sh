# Sourced by scripts/with-test-services.sh: a second private X display, for the tests that draw in windows of
# their own (the character item). The screen-capture tests read the pixels of the first display, so nothing
# else may show windows there while they run. Started with xvfb.sh's start_xvfb.
start_xvfb xvfb-drawing -screen 0 1280x1024x24 || return 1
export NUVEL_TEST_DRAWING_DISPLAY="$xvfb_started_display"
unset xvfb_started_display
