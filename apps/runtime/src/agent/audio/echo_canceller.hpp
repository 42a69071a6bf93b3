// The echo canceller of the open microphone: it learns from the far-end frames (what the speaker plays)
// and removes their echo from the microphone frames, followed by gain control and noise suppression. Both
// streams are mono at 16,000 Hz in 10 ms frames of 160 float samples in [-1, 1].
//
// The implementation is Debian's webrtc-audio-processing 0.3: its classic canceller (extended filter, the
// delay reported by the caller), noise suppression and high-pass filter, then its adaptive digital gain
// control in a second instance, so that the residual before the gain can be told. It predates the
// AEC3 design: the caller's measured delay stands in for AEC3's delay estimator, and the level-change flag
// of a capture frame has nothing to act on.
//
// Threading: one instance belongs to one thread (the voice processing thread) and is not shared; every
// call is non-blocking CPU work. A reset is a drop followed by a new create.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "support/result.hpp"

namespace nuvel::runtime::audio {

inline constexpr std::uint32_t kEchoSampleRate = 16000;
inline constexpr std::size_t kEchoFrameSamples = 160;

class EchoCanceller {
 public:
  virtual ~EchoCanceller() = default;

  // One far-end frame.
  virtual Result<void> handle_render_frame(std::span<const float, kEchoFrameSamples> far_end) = 0;

  // One microphone frame in, the cleaned frame out; `level_changed` tells that the capture level changed.
  virtual Result<void> process_capture_frame(std::span<const float, kEchoFrameSamples> near_end,
                                             bool level_changed,
                                             std::span<float, kEchoFrameSamples> cleaned) = 0;

  // The latest capture frame with the echo taken out but before gain control, which lifts a quiet
  // microphone's residual by a gain of its own choosing; null where the cleaned frame is that already.
  virtual const std::array<float, kEchoFrameSamples>* residual() const { return nullptr; }

  // How far (ms) the echo lags behind the far-end frames handed over, as the caller measured it.
  virtual void set_echo_delay_ms(int /*delay_ms*/) {}
};

using EchoCancellerFactory = std::function<Result<std::unique_ptr<EchoCanceller>>()>;

// The webrtc-audio-processing canceller with capture and render at 16,000 Hz, one channel each. Errors
// name the step and the library's error code.
Result<std::unique_ptr<EchoCanceller>> create_echo_canceller();

}  // namespace nuvel::runtime::audio
