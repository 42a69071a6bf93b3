// The open microphone's front-end, stage by stage and as a whole, per 10 ms of audio: the 48 kHz capture
// resampled to 16 kHz, the 24 kHz speech reference resampled for the echo canceller, the echo canceller
// (far-end frame plus microphone frame) and the Silero voice-activity model on its 30 ms frames. Each
// reports "rtf", the real-time factor: processing time over the length of the audio processed. scripts/
// bench.sh pins the process to one core, so the figure is that of one core.
//
// The signals are made here: a voiced, syllable-modulated "speaker" for the reference and a microphone
// that hears its echo (delayed and weakened) over a second voice and some noise, so the canceller adapts
// to a real echo path rather than to silence.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <numbers>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent/audio/echo_canceller.hpp"
#include "agent/speech/local_speech/resample.hpp"
#include "agent/speech/local_speech/sample_format.hpp"
#include "agent/speech/local_speech/silero_vad.hpp"

namespace nuvel::bench {
namespace {

namespace local_speech = runtime::local_speech;
namespace silero_vad = runtime::local_speech::silero_vad;
using runtime::audio::kEchoFrameSamples;

constexpr double kFrameSeconds = 0.010;
constexpr std::uint32_t kCaptureRate = 48000;
constexpr std::uint32_t kReferenceRate = 24000;
constexpr std::uint32_t kProcessingRate = 16000;
constexpr std::size_t kCaptureFrameSamples = kCaptureRate / 100;
constexpr std::size_t kReferenceFrameSamples = kReferenceRate / 100;
// Ten seconds of audio, cycled: long enough that no stage sees the same few frames again and again.
constexpr std::size_t kSignalFrames = 1000;
constexpr std::size_t kEchoDelaySamples16k = 1200;  // 75 ms between playing and hearing
constexpr float kVadThreshold = 0.3F;

double voice(double t, double pitch_hz) {
  const double envelope =
      0.5 + 0.5 * std::sin(2 * std::numbers::pi * 4.0 * t);  // about four syllables a second
  double v = 0;
  for (int harmonic = 1; harmonic <= 8; ++harmonic)
    v += std::sin(2 * std::numbers::pi * pitch_hz * harmonic * t) / harmonic;
  return envelope * v * 0.25;
}

std::vector<std::int16_t> samples_of(std::size_t count, std::uint32_t rate, double pitch_hz, double noise) {
  std::vector<std::int16_t> out(count);
  std::uint32_t lcg = 12345;
  for (std::size_t i = 0; i < count; ++i) {
    lcg = lcg * 1664525u + 1013904223u;
    const double hiss = (static_cast<double>(lcg >> 8) / 16777216.0 - 0.5) * noise;
    const double x = voice(static_cast<double>(i) / rate, pitch_hz) + hiss;
    out[i] = static_cast<std::int16_t>(std::clamp(x, -1.0, 1.0) * 32000);
  }
  return out;
}

struct Signals {
  std::vector<std::int16_t> capture_48k;    // the microphone as the device gives it
  std::vector<std::int16_t> reference_24k;  // the speech being played, as the backend sends it
  std::vector<float> near_16k;              // the microphone at the canceller's rate
  std::vector<float> far_16k;               // the reference at the canceller's rate
};

const Signals& signals() {
  static const Signals made = [] {
    Signals s;
    s.reference_24k = samples_of(kSignalFrames * kReferenceFrameSamples, kReferenceRate, 180.0, 0.01);
    const auto far = local_speech::resample_i16(s.reference_24k, kReferenceRate, kProcessingRate);
    const auto talker = samples_of(kSignalFrames * kEchoFrameSamples, kProcessingRate, 120.0, 0.05);
    std::vector<std::int16_t> near(talker.size());
    for (std::size_t i = 0; i < near.size(); ++i) {
      const int echo = i >= kEchoDelaySamples16k ? far[i - kEchoDelaySamples16k] / 3 : 0;
      near[i] = static_cast<std::int16_t>(std::clamp(talker[i] / 2 + echo, -32768, 32767));
    }
    s.capture_48k = local_speech::resample_i16(near, kProcessingRate, kCaptureRate);
    for (auto x : near) s.near_16k.push_back(local_speech::sample_to_float(x));
    for (auto x : far) s.far_16k.push_back(local_speech::sample_to_float(x));
    return s;
  }();
  return made;
}

void report_rtf(benchmark::State& state, double audio_seconds_per_iteration) {
  state.counters["rtf"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * audio_seconds_per_iteration,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The voice-activity model, or the reason it cannot be had here.
std::optional<std::string> load_vad(std::optional<silero_vad::SileroVad>& vad) {
  for (const char* file : {NUVEL_ORT_BENCH_LIBRARY, NUVEL_SILERO_BENCH_MODEL}) {
    if (!std::filesystem::exists(file)) return std::string(file) + " is missing: run scripts/setup.sh";
  }
  ::setenv("ORT_DYLIB_PATH", NUVEL_ORT_BENCH_LIBRARY, 1);
  auto built = local_speech::build_vad_session(NUVEL_SILERO_BENCH_MODEL, kVadThreshold);
  if (!built) return "Silero VAD failed to load: " + built.error().text();
  vad.emplace(std::move(*built));
  return std::nullopt;
}

template <std::size_t N>
std::span<const float, N> frame_at(const std::vector<float>& signal, std::size_t frame) {
  return std::span<const float, N>(signal.data() + (frame % kSignalFrames) * N, N);
}

void resample_capture(benchmark::State& state) {
  const auto& capture = signals().capture_48k;
  std::size_t frame = 0;
  for (auto _ : state) {
    const std::span<const std::int16_t> block(
        capture.data() + (frame++ % kSignalFrames) * kCaptureFrameSamples, kCaptureFrameSamples);
    auto out = local_speech::resample_i16(block, kCaptureRate, kProcessingRate);
    benchmark::DoNotOptimize(out);
  }
  report_rtf(state, kFrameSeconds);
}

void resample_reference(benchmark::State& state) {
  const auto& reference = signals().reference_24k;
  std::size_t frame = 0;
  for (auto _ : state) {
    const std::span<const std::int16_t> block(
        reference.data() + (frame++ % kSignalFrames) * kReferenceFrameSamples, kReferenceFrameSamples);
    auto out = local_speech::resample_i16(block, kReferenceRate, kProcessingRate);
    benchmark::DoNotOptimize(out);
  }
  report_rtf(state, kFrameSeconds);
}

void echo_canceller(benchmark::State& state) {
  auto canceller = runtime::audio::create_echo_canceller();
  if (!canceller) {
    state.SkipWithError(("echo canceller: " + canceller.error().message).c_str());
    return;
  }
  const Signals& s = signals();
  std::array<float, kEchoFrameSamples> cleaned{};
  std::size_t frame = 0;
  for (auto _ : state) {
    auto rendered = (*canceller)->handle_render_frame(frame_at<kEchoFrameSamples>(s.far_16k, frame));
    auto captured =
        (*canceller)->process_capture_frame(frame_at<kEchoFrameSamples>(s.near_16k, frame), false, cleaned);
    if (!rendered || !captured) {
      state.SkipWithError("echo canceller failed on a frame");
      return;
    }
    benchmark::DoNotOptimize(cleaned);
    ++frame;
  }
  report_rtf(state, kFrameSeconds);
}

void voice_activity(benchmark::State& state) {
  std::optional<silero_vad::SileroVad> vad;
  if (auto missing = load_vad(vad)) {
    state.SkipWithError(missing->c_str());
    return;
  }
  const auto& near = signals().near_16k;
  const std::size_t frames = near.size() / silero_vad::kFrameSamples;
  std::size_t frame = 0;
  for (auto _ : state) {
    const std::span<const float> window(near.data() + (frame++ % frames) * silero_vad::kFrameSamples,
                                        silero_vad::kFrameSamples);
    auto probability = vad->process_frame(window);
    if (!probability) {
      state.SkipWithError(probability.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(*probability);
  }
  report_rtf(state, static_cast<double>(silero_vad::kFrameSamples) / kProcessingRate);
}

// Everything one 10 ms capture block costs with the open microphone: both resamplings, the sample
// conversions, the canceller, and a third of a voice-activity frame.
void front_end(benchmark::State& state) {
  std::optional<silero_vad::SileroVad> vad;
  if (auto missing = load_vad(vad)) {
    state.SkipWithError(missing->c_str());
    return;
  }
  auto canceller = runtime::audio::create_echo_canceller();
  if (!canceller) {
    state.SkipWithError(("echo canceller: " + canceller.error().message).c_str());
    return;
  }
  const Signals& s = signals();
  std::array<float, kEchoFrameSamples> far_end{};
  std::array<float, kEchoFrameSamples> near_end{};
  std::array<float, kEchoFrameSamples> cleaned{};
  std::vector<float> vad_frame;
  vad_frame.reserve(silero_vad::kFrameSamples);
  std::size_t frame = 0;
  for (auto _ : state) {
    const std::size_t at = frame++ % kSignalFrames;
    const auto reference = local_speech::resample_i16(
        std::span<const std::int16_t>(s.reference_24k.data() + at * kReferenceFrameSamples,
                                      kReferenceFrameSamples),
        kReferenceRate, kProcessingRate);
    const auto capture = local_speech::resample_i16(
        std::span<const std::int16_t>(s.capture_48k.data() + at * kCaptureFrameSamples, kCaptureFrameSamples),
        kCaptureRate, kProcessingRate);
    for (std::size_t i = 0; i < kEchoFrameSamples; ++i) {
      far_end[i] = local_speech::sample_to_float(reference[i]);
      near_end[i] = local_speech::sample_to_float(capture[i]);
    }
    if (!(*canceller)->handle_render_frame(far_end) ||
        !(*canceller)->process_capture_frame(near_end, false, cleaned)) {
      state.SkipWithError("echo canceller failed on a frame");
      return;
    }
    // The segmenter works on 16-bit samples, and the model on floats again.
    for (const float x : cleaned) {
      vad_frame.push_back(local_speech::sample_to_float(local_speech::float_to_sample(x)));
    }
    if (vad_frame.size() == silero_vad::kFrameSamples) {
      auto probability = vad->process_frame(vad_frame);
      if (!probability) {
        state.SkipWithError(probability.error().text().c_str());
        return;
      }
      benchmark::DoNotOptimize(*probability);
      vad_frame.clear();
    }
  }
  report_rtf(state, kFrameSeconds);
}

BENCHMARK(resample_capture)->Name("audio/resample_48k_to_16k");
BENCHMARK(resample_reference)->Name("audio/resample_24k_to_16k");
BENCHMARK(echo_canceller)->Name("audio/echo_canceller");
BENCHMARK(voice_activity)->Name("audio/silero_vad");
BENCHMARK(front_end)->Name("audio/front_end");

}  // namespace
}  // namespace nuvel::bench
