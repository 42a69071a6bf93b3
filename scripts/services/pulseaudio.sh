# Sourced by scripts/with-test-services.sh: a private PulseAudio daemon for the audio device tests, with a
# null sink (the speaker) and a null source (the microphone), reachable only through a socket under
# "$service_root". Clients find it through PULSE_SERVER; nothing of the user's own sound setup is used.
if ! command -v pulseaudio >/dev/null 2>&1; then
  echo "pulseaudio is not installed: the audio device tests will skip" >&2
  return 0
fi

pulse_root="$service_root/pulse"
mkdir -p "$pulse_root/runtime" "$pulse_root/state" "$pulse_root/home"
chmod 700 "$pulse_root" "$pulse_root/runtime"
cat >"$pulse_root/daemon.pa" <<PA
load-module module-native-protocol-unix socket=$pulse_root/native auth-anonymous=1
load-module module-null-sink sink_name=nuvel_test_speaker rate=24000 channels=1 sink_properties=device.description=NuvelTestSpeaker
load-module module-null-source source_name=nuvel_test_mic rate=48000 channels=2 description=NuvelTestMic
set-default-sink nuvel_test_speaker
set-default-source nuvel_test_mic
PA

# The daemon keeps its state and cookie inside the service folder, whatever HOME is.
HOME="$pulse_root/home" XDG_CONFIG_HOME="$pulse_root/home" PULSE_STATE_PATH="$pulse_root/state" \
  PULSE_RUNTIME_PATH="$pulse_root/runtime" XDG_RUNTIME_DIR="$pulse_root/runtime" \
  pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --disable-shm=no \
  -F "$pulse_root/daemon.pa" >"$pulse_root/daemon.log" 2>&1 &
pulse_pid=$!
service_cleanups+=("kill $pulse_pid 2>/dev/null; wait $pulse_pid 2>/dev/null")

export PULSE_SERVER="unix:$pulse_root/native"
export PULSE_RUNTIME_PATH="$pulse_root/runtime"
export PULSE_COOKIE="$pulse_root/cookie"
export NUVEL_TEST_PULSE_SINK=nuvel_test_speaker
export NUVEL_TEST_PULSE_SOURCE=nuvel_test_mic

pulse_ready=0
for _ in $(seq 1 100); do
  if pactl info >/dev/null 2>&1; then
    pulse_ready=1
    break
  fi
  if ! kill -0 "$pulse_pid" 2>/dev/null; then break; fi
  sleep 0.1
done
if [ "$pulse_ready" != 1 ]; then
  echo "the test PulseAudio daemon did not start:" >&2
  cat "$pulse_root/daemon.log" >&2 || true
  unset PULSE_SERVER NUVEL_TEST_PULSE_SINK NUVEL_TEST_PULSE_SOURCE
fi
