// The sample-rate converter of local speech: microphone batches to 16 kHz and the far-end reference to the
// echo canceller's rate. Each call converts one block on its own, with no state carried between calls, so
// batches are converted independently. Pure; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace nuvel::runtime::local_speech {

// Mono samples from `source_rate` to `target_rate`. The output has (N × T + ⌊F / 2⌋) / F samples (F the
// source rate, T the target rate, N the input length); nothing when any of them is 0, a copy when the
// rates are equal. Downsampling averages the input samples that overlap each output sample's time span,
// weighted by the overlap (a box filter); upsampling interpolates linearly between neighbours, repeating
// the last sample past the end. Results are truncated toward zero and clamped to 16 bits.
std::vector<std::int16_t> resample_i16(std::span<const std::int16_t> samples, std::uint32_t source_rate,
                                       std::uint32_t target_rate);

}  // namespace nuvel::runtime::local_speech
