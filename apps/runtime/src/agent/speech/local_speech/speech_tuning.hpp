// The tuning of local speech, read from the runtime's environment once per start of the service: the
// segmenter's settings and the voice-activity threshold. Malformed values fall back to their defaults;
// integers out of range are clamped. Pure parsing plus getenv; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "agent/speech/local_speech/speech_records.hpp"

namespace nuvel::runtime::local_speech {

inline constexpr float kDefaultSileroThreshold = 0.3f;

// An unsigned decimal integer (an optional leading "+", then digits only, at most the largest u64) clamped
// to [minimum, maximum]; anything else, an absent value and text that is not UTF-8 give the default.
std::uint64_t parse_u64_clamped(std::optional<std::string_view> value, std::uint64_t default_value,
                                std::uint64_t minimum, std::uint64_t maximum);

// parse_u64_clamped of the environment variable `name`.
std::uint64_t env_u64_clamped(const char* name, std::uint64_t default_value, std::uint64_t minimum,
                              std::uint64_t maximum);

// A 32-bit float in decimal or exponent notation (an optional sign, no spaces) between 0 and 1 inclusive.
// Anything else gives kDefaultSileroThreshold: text that is no number, infinities and NaN, and values below
// 0 or above 1. Such a value is a mistake, and taking it (or clamping it to 0 or 1) would make detection
// take every sound for speech or none.
float parse_silero_threshold(std::optional<std::string_view> value);

// The settings from NUVEL_SPEECH_ONSET_FRAMES (2, 1 to 20), NUVEL_SPEECH_PREROLL_FRAMES (15, 0 to 100),
// NUVEL_SPEECH_HANGOVER_FRAMES (12, 1 to 100), NUVEL_SPEECH_MIN_MS (250, 30 to 2000; × 16 samples),
// NUVEL_SPEECH_MAX_SECONDS (30, 1 to 30; × 16000 samples) and NUVEL_SPEAKER_TAIL_MS (150, 0 to 2000).
SpeechTuning read_speech_tuning();

// parse_silero_threshold of NUVEL_SILERO_THRESHOLD.
float read_silero_threshold();

}  // namespace nuvel::runtime::local_speech
