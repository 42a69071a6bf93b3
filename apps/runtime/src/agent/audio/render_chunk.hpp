// The far-end reference: what the speaker actually played, handed from the playback thread to the voice
// processing thread so that the echo canceller can take the character's own voice out of the microphone.
// A plain value; the channel that carries it is the only hand-off between the two threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "support/channel.hpp"

namespace nuvel::runtime::audio {

// Interleaved samples exactly as played, with their rate and channel count, and when the first of them
// leaves the speaker (from the sound server's timing; absent when it gave none).
struct RenderChunk {
  std::vector<std::int16_t> samples;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::optional<std::chrono::steady_clock::time_point> heard_at = std::nullopt;
  // Whether the samples carry the level the sound server reported playing them at (the speaker's volume
  // control, `level`), rather than the level they were handed over at.
  bool level_reported = false;
  double level = 1.0;
};

// The session's reference channel holds this many chunks (two seconds); the playback side drops chunks
// when it is full. More than the voice thread's queue of microphone batches holds (1.28 s) and the
// reference's lead over the microphone: a thread that falls behind finds the reference for every batch it
// kept, rather than a far end fallen silent under the echo.
inline constexpr std::size_t kRenderReferenceCapacity = 200;

}  // namespace nuvel::runtime::audio
