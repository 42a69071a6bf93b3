#!/usr/bin/env bash
# Builds the benchmarks and the runtime they drive (preset "bench": optimised, into build-bench/) and runs
# them once: the micro-benchmarks pinned to one core, then the control round trip, the open microphone's
# latencies and the idle runtime in a push-to-talk and an open-microphone session through the real runtime
# (the last two on the test services of scripts/with-test-services.sh: the private PulseAudio and Xvfb).
# Prints the table and leaves the results as JSON in build-bench/results/ (micro.json, control-*.json,
# voice-*.json, idle-*.json, summary.json).
# Arguments go to the micro-benchmark program, for example --benchmark_filter=json to run only those.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup.sh"
cd "$root"
cmake --preset bench >/dev/null
cmake --build --preset bench -j"$(nproc)" --target nuvel-bench nuvel-bench-control nuvel-bench-voice \
  nuvel-bench-idle nuvel-runtime

bin="$root/build-bench/bin"
results="$root/build-bench/results"
rm -rf "$results"
mkdir -p "$results"

# The last core, away from the first ones that interrupts and other work favour.
core=$(($(nproc) - 1))
echo "bench: micro-benchmarks on core $core"
taskset -c "$core" "$bin/nuvel-bench" \
  --benchmark_repetitions=3 --benchmark_display_aggregates_only=true --benchmark_min_time=0.3 \
  --benchmark_out="$results/micro.json" --benchmark_out_format=json "$@"

# 2,000 lines at 200 a second: ten seconds per run.
echo "bench: control round trip"
# The pipes run puts cat in the runtime's place: what the pipes and the machine's scheduling cost alone.
for run in "session ping" "session push_to_talk" "contract ping" "pipes ping"; do
  read -r mode command <<<"$run"
  "$bin/nuvel-bench-control" --mode "$mode" --command "$command" --lines 2000 --rate 200 \
    --json "$results/control-$mode-$command.json"
done

# Each voice run plays its phrases in real time: about half a minute.
echo "bench: open microphone latencies"
for scenario in endpoint barge_in; do
  "$root/scripts/with-test-services.sh" "$bin/nuvel-bench-voice" --scenario "$scenario" --turns 8 \
    --json "$results/voice-$scenario.json"
done
# The end of speech over a room's noise floor, and the barge-in in the rough rooms (a reverberant tail, the
# stream's volume turned up mid-reply, pink noise), the user at their normal level and 10 dB under the echo.
for noise in -60 -40; do
  "$root/scripts/with-test-services.sh" "$bin/nuvel-bench-voice" --scenario endpoint --noise "$noise" --turns 8 \
    --json "$results/voice-endpoint-noise$noise.json"
done
for room in tail volume noise; do
  "$root/scripts/with-test-services.sh" "$bin/nuvel-bench-voice" --scenario barge_in --room "$room" --turns 8 \
    --json "$results/voice-barge_in-$room.json"
  "$root/scripts/with-test-services.sh" "$bin/nuvel-bench-voice" --scenario barge_in --room "$room" --soft \
    --turns 8 --json "$results/voice-barge_in-$room-soft.json"
done

# The runtime and its threads on the benchmark core, waiting for the user.
echo "bench: idle runtime on core $core"
for mode in push_to_talk open_mic; do
  "$root/scripts/with-test-services.sh" taskset -c "$core" "$bin/nuvel-bench-idle" --mode "$mode" --seconds 20 \
    --json "$results/idle-$mode.json"
done

echo
python3 "$root/bench/summarize.py" "$results" | tee "$results/summary.txt"
