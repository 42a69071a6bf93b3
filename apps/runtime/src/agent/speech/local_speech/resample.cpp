/*
 * Converts one block of samples between rates in exact integer arithmetic, by weighted averaging
 * on the way down and linear interpolation on the way up. Positions are measured in units in which
 * both sample periods are whole numbers, so no rounding error builds up along a block.
 */
#include "agent/speech/local_speech/resample.hpp"

#include <algorithm>

namespace nuvel::runtime::local_speech {
namespace {

// A 64-bit length times a 32-bit rate can need 96 bits.
__extension__ using i128 = __int128;

std::int16_t clamp_i16(i128 value) {
  return static_cast<std::int16_t>(std::clamp<i128>(value, INT16_MIN, INT16_MAX));
}

}  // namespace

std::vector<std::int16_t> resample_i16(std::span<const std::int16_t> samples, std::uint32_t source_rate,
                                       std::uint32_t target_rate) {
  const i128 n = static_cast<i128>(samples.size());
  const i128 f = source_rate;
  const i128 t = target_rate;
  if (n == 0 || f == 0 || t == 0) return {};
  if (f == t) return {samples.begin(), samples.end()};

  // Adding half the divisor rounds the length to the nearest whole sample.
  const i128 m = (n * t + f / 2) / f;
  std::vector<std::int16_t> out;
  out.reserve(static_cast<std::size_t>(m));
  if (f > t) {
    // Output sample i spans [i F, (i + 1) F) and input sample j spans [j T, (j + 1) T), in units of
    // 1 / (F T) seconds, so every bound is an integer.
    for (i128 i = 0; i < m; ++i) {
      const i128 out_begin = i * f;
      const i128 out_end = (i + 1) * f;
      const i128 first = out_begin / t;
      const i128 last = std::min(n, (out_end + t - 1) / t);
      i128 weighted = 0;
      i128 covered = 0;
      // From 44100 to 16000 Hz, output 0 spans 44100 units: inputs 0 and 1 weigh 16000 each and
      // input 2 the remaining 12100.
      for (i128 j = first; j < last; ++j) {
        const i128 overlap = std::min(out_end, (j + 1) * t) - std::max(out_begin, j * t);
        if (overlap <= 0) continue;
        weighted += static_cast<i128>(samples[static_cast<std::size_t>(j)]) * overlap;
        covered += overlap;
      }
      // Dividing by the covered span, not by f, keeps a last sample that reaches past the input
      // from being pulled toward zero.
      out.push_back(covered == 0 ? 0 : clamp_i16(weighted / covered));
    }
  } else {
    for (i128 i = 0; i < m; ++i) {
      const i128 p = i * f;
      const i128 j = p / t;
      // From 8000 to 16000 Hz, output 1 has p = 8000, j = 0 and r = 8000, halfway between inputs 0
      // and 1.
      const i128 r = p - j * t;
      const i128 a = samples[static_cast<std::size_t>(std::min(j, n - 1))];
      const i128 b = samples[static_cast<std::size_t>(std::min(j + 1, n - 1))];
      out.push_back(clamp_i16((a * (t - r) + b * r) / t));
    }
  }
  return out;
}

}  // namespace nuvel::runtime::local_speech
