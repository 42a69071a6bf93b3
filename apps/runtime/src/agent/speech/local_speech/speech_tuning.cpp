/*
 * Turns environment text into the segmenter's settings and the voice-activity threshold. An unset
 * variable travels as nullopt and a malformed one as text into the same parsers, so both end at
 * the default and no error reaches the caller. The two parsers treat range differently: integers
 * are pulled to the nearest bound, while a threshold out of range is replaced by the default.
 */
#include "agent/speech/local_speech/speech_tuning.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <system_error>

#include "support/utf8.hpp"

namespace nuvel::runtime::local_speech {
namespace {

// The view points into the environment's own storage, so it must be used before that variable is
// changed. A variable set to nothing gives an empty view, not nullopt; the parsers then reject it
// as malformed.
std::optional<std::string_view> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

}  // namespace

// The default passes through the clamp as well, so the result is within the bounds whatever the
// caller gives. With a default of 2 and bounds 1 to 20, "+7" gives 7, "25" gives 20 and "-3" gives
// 2.
std::uint64_t parse_u64_clamped(std::optional<std::string_view> value, std::uint64_t default_value,
                                std::uint64_t minimum, std::uint64_t maximum) {
  std::uint64_t parsed = default_value;
  if (value && util::is_valid_utf8(*value)) {
    std::string_view digits = *value;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    const bool only_digits = !digits.empty() && std::all_of(digits.begin(), digits.end(),
                                                            [](char c) { return c >= '0' && c <= '9'; });
    std::uint64_t number = 0;
    if (only_digits) {
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
      // Digits too large for 64 bits make from_chars report an error, so they keep the default
      // instead of being clamped to the maximum.
      if (ec == std::errc() && end == digits.data() + digits.size()) parsed = number;
    }
  }
  return std::clamp(parsed, minimum, maximum);
}

std::uint64_t env_u64_clamped(const char* name, std::uint64_t default_value, std::uint64_t minimum,
                              std::uint64_t maximum) {
  return parse_u64_clamped(env_value(name), default_value, minimum, maximum);
}

float parse_silero_threshold(std::optional<std::string_view> value) {
  if (!value || !util::is_valid_utf8(*value)) return kDefaultSileroThreshold;
  std::string_view text = *value;
  // from_chars takes a leading minus but no plus.
  if (text.size() > 1 && text.front() == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  float number = 0.0f;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  // The end check refuses trailing text: "0.5x" parses as 0.5 but stops at the x, so the default
  // is returned.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return kDefaultSileroThreshold;
  // from_chars accepts "nan" and "inf". NaN would slip through both range comparisons, which are
  // false for it, so the finiteness test is needed.
  if (!std::isfinite(number) || number < 0.0f || number > 1.0f) return kDefaultSileroThreshold;
  return number;
}

SpeechTuning read_speech_tuning() {
  SpeechTuning tuning;
  tuning.onset_frames = env_u64_clamped("NUVEL_SPEECH_ONSET_FRAMES", 2, 1, 20);
  tuning.preroll_frames = env_u64_clamped("NUVEL_SPEECH_PREROLL_FRAMES", 15, 0, 100);
  tuning.hangover_frames = env_u64_clamped("NUVEL_SPEECH_HANGOVER_FRAMES", 12, 1, 100);
  // At 16 kHz a millisecond is 16 samples, so the default 250 ms becomes 4000 samples.
  tuning.min_samples = env_u64_clamped("NUVEL_SPEECH_MIN_MS", 250, 30, 2000) * 16;
  tuning.max_samples = env_u64_clamped("NUVEL_SPEECH_MAX_SECONDS", 30, 1, 30) * kSampleRate;
  tuning.speaker_tail = std::chrono::milliseconds(env_u64_clamped("NUVEL_SPEAKER_TAIL_MS", 150, 0, 2000));
  return tuning;
}

float read_silero_threshold() { return parse_silero_threshold(env_value("NUVEL_SILERO_THRESHOLD")); }

}  // namespace nuvel::runtime::local_speech
