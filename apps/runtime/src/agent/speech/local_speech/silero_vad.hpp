// The voice-activity model: Silero VAD v4 on ONNX Runtime, one 30 ms frame of 16 kHz audio at a time,
// with its recurrent state (h and c, [2, 1, 64] each) carried from frame to frame. The first session built
// in the process loads ONNX Runtime (onnx_runtime::shared_runtime).
//
// Threading: build_vad_session blocks while the model is read and optimised. A SileroVad belongs to the
// thread that built it (the voice processing thread) and runs single-threaded inside ONNX Runtime (one
// intra- and one inter-operator thread); it is neither shared nor locked.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "agent/speech/local_speech/voice_activity.hpp"
#include "onnx_runtime/ort_objects.hpp"
#include "speech_recognizer/transcribe_error.hpp"

namespace nuvel::runtime::local_speech {
namespace silero_vad {
class SileroVad;
}

// Builds the model from `model_file` with the threshold kept as given. Failures: Config "ONNX Runtime
// session builder: ..." (also when ONNX Runtime itself cannot be loaded), "ONNX Runtime optimization
// level: ...", "ONNX Runtime intra threads: ...", "ONNX Runtime inter threads: ..."; ModelNotFound with the
// path when the file does not exist; Inference "failed to load VAD model: ..." when it exists but does not
// load.
speech_recognizer::TranscribeResult<silero_vad::SileroVad> build_vad_session(
    const std::filesystem::path& model_file, float threshold);

namespace silero_vad {

inline constexpr std::size_t kFrameSamples = 480;
inline constexpr std::int64_t kModelSampleRate = 16000;
inline constexpr std::size_t kStateValues = 2 * 1 * 64;
// Frames of silence after which the model's state no longer changes from one to the next.
inline constexpr int kRestFrames = 100;

class SileroVad final : public local_speech::VoiceActivity {
 public:
  SileroVad(SileroVad&&) noexcept = default;
  SileroVad& operator=(SileroVad&&) noexcept = default;

  // The speech probability of one frame of exactly kFrameSamples samples, which updates the state. A frame
  // of another length fails with Audio "expected 480 samples, got <n>" and leaves the state untouched.
  speech_recognizer::TranscribeResult<float> process_frame(std::span<const float> frame);

  // True when the frame's probability is strictly above the threshold (a probability or threshold that is
  // not a number is no speech).
  speech_recognizer::TranscribeResult<bool> is_speech(std::span<const float> frame) override;
  // Speech above the threshold; weak above kConfirmedOnLevelThreshold where that is lower; else none (a
  // probability or threshold that is not a number is none). In a reverberant room the canceller leaves the
  // user's voice over the character's among what it leaves of the reverberation, and the model's probability
  // for it stood at 0.05 to 0.25 for the first 700 ms of a phrase the microphone already heard clearly over
  // the echo. Where the echo stage's level tests spoke for the user, the model's doubt is the canceller's
  // doing, not a sign of the character's voice. Not only on the frames the raw microphone test took: through
  // a real sound server a user over a loud stretch of the 0.8 s room, confirmed on their level at once, had
  // 0.05 to 0.19 from the model for 300 ms while the raw test passed only now and then, and a soft user over
  // a loud stretch of the 0.24 s room, whom the residual's tests heard, reached 0.18 on a frame of their
  // first word; both were heard only at their next word, 240 and 560 ms later. A user 10 dB under a loud
  // stretch fares worse: the check confirmed their first word on their level while the model gave it 0.01 to
  // 0.1, so they were heard 790 to 870 ms late or not at all. Over a hundred recorded runs of such rooms no
  // frame the check confirmed on level lay outside the user's speech, while the model's belief there told
  // little of a voice: a soft user's first word got 0.02 to 0.04, the canceller's output of the echo alone
  // 0.06 at the median, the noise of a noise room 0.03 to 0.045. What is left to the model there is telling a
  // sound from none, under the lowest tenth of what it gives the canceller's output.
  speech_recognizer::TranscribeResult<ConfirmedBelief> belief_confirmed_on_level(
      std::span<const float> frame) override;
  static constexpr float kConfirmedOnLevelThreshold = 0.01f;

  // Sets both state tensors to zeros.
  void reset() override;
  // The state after kRestFrames frames of digital silence from a fresh one, worked out on the first call
  // and kept; a frame that fails meanwhile leaves a fresh state instead.
  void rest() override;

  float threshold() const { return threshold_; }

 private:
  friend speech_recognizer::TranscribeResult<SileroVad> local_speech::build_vad_session(
      const std::filesystem::path&, float);
  SileroVad() = default;

  const onnx_runtime::Runtime* runtime_ = nullptr;
  onnx_runtime::Session session_;
  std::array<float, kStateValues> h_{};
  std::array<float, kStateValues> c_{};
  std::optional<std::pair<std::array<float, kStateValues>, std::array<float, kStateValues>>> rest_state_;
  std::array<std::int64_t, 1> sample_rate_{kModelSampleRate};
  float threshold_ = 0.0f;
  onnx_runtime::MemoryInfo memory_;
  std::vector<std::string> output_names_;
};

}  // namespace silero_vad
}  // namespace nuvel::runtime::local_speech
