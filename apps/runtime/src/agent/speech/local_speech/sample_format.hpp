// The sample conversions of local speech: 16-bit samples to the floats that the echo canceller and the
// voice-activity model take (times 2^-15), floats back to 16 bits, and interleaved audio down to mono.
// Pure; any thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace nuvel::runtime::local_speech {

inline float sample_to_float(std::int16_t sample) { return static_cast<float>(sample) * (1.0f / 32768.0f); }

// Clamped to [-1, 1], times 32767, truncated toward zero: 1.5 gives 32767 and -1.0 gives -32767.
inline std::int16_t float_to_sample(float value) {
  const float scaled = std::clamp(std::clamp(value, -1.0f, 1.0f) * 32767.0f, -32768.0f, 32767.0f);
  return static_cast<std::int16_t>(scaled);
}

// Each group of max(channels, 1) consecutive samples becomes their integer sum divided by the group's
// size, truncating toward zero; a short last group is averaged over the samples it has.
inline std::vector<std::int16_t> downmix_to_mono(std::span<const std::int16_t> interleaved,
                                                 std::uint16_t channels) {
  const std::size_t group = std::max<std::size_t>(channels, 1);
  std::vector<std::int16_t> mono;
  mono.reserve((interleaved.size() + group - 1) / group);
  for (std::size_t start = 0; start < interleaved.size(); start += group) {
    const std::size_t count = std::min(group, interleaved.size() - start);
    std::int64_t sum = 0;
    for (std::size_t k = 0; k < count; ++k) sum += interleaved[start + k];
    mono.push_back(static_cast<std::int16_t>(sum / static_cast<std::int64_t>(count)));
  }
  return mono;
}

}  // namespace nuvel::runtime::local_speech
