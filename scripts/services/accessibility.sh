# Sourced by scripts/with-test-services.sh: a private session bus and the accessibility bus on it, for the
# UI automation tests. Both live in their own process group, reachable only through sockets under
# "$service_root"; nothing of the user's own session is used. Clients find them through
# DBUS_SESSION_BUS_ADDRESS (the accessibility bus through its launcher on the session bus).
if [[ ! -x /usr/libexec/at-spi-bus-launcher ]] || ! command -v dbus-daemon >/dev/null 2>&1; then
  echo "at-spi2-core or dbus is not installed: the UI automation tests will skip" >&2
  return 0
fi

accessibility_root="$service_root/accessibility"
mkdir -p "$accessibility_root/runtime"
chmod 700 "$accessibility_root" "$accessibility_root/runtime"
session_bus_address="unix:path=$accessibility_root/session-bus"

# setsid: the launcher starts the accessibility bus daemon and its registry itself, so the clean-up ends
# the whole group rather than the processes this script knows by id.
XDG_RUNTIME_DIR="$accessibility_root/runtime" setsid dbus-daemon --session --nofork --nopidfile \
  --address="$session_bus_address" >"$accessibility_root/session-bus.log" 2>&1 &
session_bus_pid=$!
service_cleanups+=("kill -- -$session_bus_pid 2>/dev/null; wait $session_bus_pid 2>/dev/null")

for _ in $(seq 1 100); do
  [[ -S "$accessibility_root/session-bus" ]] && break
  sleep 0.1
done

DBUS_SESSION_BUS_ADDRESS="$session_bus_address" XDG_RUNTIME_DIR="$accessibility_root/runtime" \
  setsid /usr/libexec/at-spi-bus-launcher --launch-immediately >"$accessibility_root/launcher.log" 2>&1 &
launcher_pid=$!
service_cleanups+=("kill -- -$launcher_pid 2>/dev/null; wait $launcher_pid 2>/dev/null")

accessibility_ready=""
for _ in $(seq 1 100); do
  if DBUS_SESSION_BUS_ADDRESS="$session_bus_address" dbus-send --session --print-reply --dest=org.a11y.Bus \
    /org/a11y/bus org.a11y.Bus.GetAddress >/dev/null 2>&1; then
    accessibility_ready=1
    break
  fi
  sleep 0.1
done
if [[ -z "$accessibility_ready" ]]; then
  echo "accessibility.sh: the accessibility bus did not start:" >&2
  cat "$accessibility_root/session-bus.log" "$accessibility_root/launcher.log" >&2 || true
  return 1
fi

export DBUS_SESSION_BUS_ADDRESS="$session_bus_address"
export NUVEL_TEST_ACCESSIBILITY=1
unset accessibility_root session_bus_address accessibility_ready
