// Fitting a captured JPEG to the backend's image limit before it rides on a user turn: a frame within the
// limit passes untouched (and undecoded); a larger one is decoded once and re-encoded along a fixed ladder
// of smaller sizes and lower qualities until one fits.
//
// Pure apart from its log line; safe from any thread. The voice session runs it on the agent thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "support/result.hpp"

namespace nuvel::runtime::vision {

// One JPEG frame with its size in pixels.
struct VisionFrame {
  std::string jpeg;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct FitStep {
  float scale;
  int quality;
};

inline constexpr std::array<FitStep, 7> kFitLadder = {
    {{0.92f, 70}, {0.82f, 65}, {0.72f, 60}, {0.62f, 55}, {0.52f, 50}, {0.42f, 45}, {0.32f, 40}}};

// The frame, unchanged when its JPEG is within the effective limit of `configured_limit` (0 gives 1,572,864
// bytes, anything above 4,194,304 is cut to it), else re-encoded at the first ladder step that fits, each
// step resized from the decoded input. Errors: "vision frame exceeded <limit> bytes and could not be
// resized: <error>", "vision JPEG resize encode failed: <error>", and "local_image_cap_exceeded: <size>
// bytes exceeds local limit of <limit> bytes; vision frame could not fit after resizing".
Result<VisionFrame> fit_frame_to_backend_limit(VisionFrame frame, std::uint64_t configured_limit);

}  // namespace nuvel::runtime::vision
