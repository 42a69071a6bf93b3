// WAV files for tests of what plays or uploads speech: 16-bit PCM of the samples a case gives, and the tones
// that make a reply loud enough to move a meter. Pure helpers for test code; any thread.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

namespace nuvel::testing {

// A 16-bit PCM WAV file of `samples` (interleaved). `declared_data_bytes` writes another length into the
// headers than the samples have, for the cases of a damaged or truncated file.
inline std::string wav_bytes(std::uint32_t rate, std::uint16_t channels,
                             const std::vector<std::int16_t>& samples,
                             std::optional<std::uint32_t> declared_data_bytes = std::nullopt) {
  std::string out;
  auto u32 = [&out](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  auto u16 = [&out](std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
  };
  const auto data_bytes = declared_data_bytes.value_or(static_cast<std::uint32_t>(samples.size() * 2));
  out += "RIFF";
  u32(36 + data_bytes);
  out += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(channels);
  u32(rate);
  u32(rate * channels * 2);
  u16(static_cast<std::uint16_t>(channels * 2));
  u16(16);
  out += "data";
  u32(data_bytes);
  for (std::int16_t s : samples) u16(static_cast<std::uint16_t>(s));
  return out;
}

// `count` samples of a 440 Hz sine at `amplitude` (0..1 of full scale).
inline std::vector<std::int16_t> tone(std::size_t count, double amplitude, std::uint32_t rate = 24000) {
  std::vector<std::int16_t> out(count);
  for (std::size_t i = 0; i < count; ++i)
    out[i] = static_cast<std::int16_t>(
        amplitude * 32767.0 * std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(i) / rate));
  return out;
}

// A mono 24 kHz WAV file of `milliseconds` of a tone at `amplitude`.
inline std::string tone_wav(std::uint32_t milliseconds, double amplitude) {
  return wav_bytes(24000, 1, tone(std::size_t{24} * milliseconds, amplitude));
}

}  // namespace nuvel::testing
