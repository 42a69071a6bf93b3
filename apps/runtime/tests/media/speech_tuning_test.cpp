/*
 * Checks how speech settings are read from text. Two table tests call the parsers directly with
 * absent, malformed and extreme values. The last test goes through the process environment, which
 * the whole process shares, so it must set, read and then unset its variables before it can check
 * the defaults.
 */
#include "agent/speech/local_speech/speech_tuning.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

namespace nuvel::runtime::local_speech {
namespace {

// A number outside the range is pulled to the nearer limit, while text that is not a plain decimal
// gives the default: "0" becomes 1, but "-5" becomes 2. The largest 64-bit value still parses and
// clamps to 20; one more overflows and counts as malformed.
TEST(ParseU64Clamped, TakesPlainDecimalsAndClampsThem) {
  struct Case {
    std::optional<std::string_view> value;
    std::uint64_t expected;
  };
  // The onset frames: default 2, range 1 to 20.
  const Case cases[] = {
      {std::nullopt, 2},
      {"0", 1},
      {"+5", 5},
      {"20", 20},
      {"21", 20},
      {" 5", 2},
      {"5 ", 2},
      {"-5", 2},
      {"5.0", 2},
      {"", 2},
      {"+", 2},
      {"18446744073709551616", 2},
      {"18446744073709551615", 20},
      {"\xff", 2},
      {"0x5", 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_u64_clamped(c.value, 2, 1, 20), c.expected) << (c.value ? *c.value : "<absent>");
  }
}

// Nothing is clamped here: 1.5 gives 0.3, not 1. Both ends, 0 and 1, are accepted, and 1e39 is too
// large for a float.
TEST(ParseSileroThreshold, FallsBackToTheDefaultForAnythingThatIsNotAProbability) {
  struct Case {
    std::optional<std::string_view> value;
    float expected;
  };
  const Case cases[] = {
      {std::nullopt, 0.3f},
      {"0.5", 0.5f},
      {"5e-1", 0.5f},
      {"+0.25", 0.25f},
      {"0", 0.0f},
      {"1", 1.0f},
      {"word", 0.3f},
      {" 0.5", 0.3f},
      {"0.5 ", 0.3f},
      {"", 0.3f},
      // Out of range or not finite: the default, not a threshold that would switch detection off.
      {"1.5", 0.3f},
      {"-0.2", 0.3f},
      {"nan", 0.3f},
      {"NaN", 0.3f},
      {"inf", 0.3f},
      {"-inf", 0.3f},
      {"1e39", 0.3f},
      {"+-0.5", 0.3f},
      {"\xff", 0.3f},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_silero_threshold(c.value), c.expected) << (c.value ? *c.value : "<absent>");
  }
}

TEST(ReadSpeechTuning, ReadsEachVariableWithItsRangeAndUnit) {
  struct Variable {
    const char* name;
    const char* value;
  };
  // Several values lie outside their range on purpose: 101 frames, 10 ms and 60 s must come back
  // as 100, 30 ms and 30 s.
  const Variable variables[] = {
      {"NUVEL_SPEECH_ONSET_FRAMES", "+5"},     {"NUVEL_SPEECH_PREROLL_FRAMES", "0"},
      {"NUVEL_SPEECH_HANGOVER_FRAMES", "101"}, {"NUVEL_SPEECH_MIN_MS", "10"},
      {"NUVEL_SPEECH_MAX_SECONDS", "60"},      {"NUVEL_SPEAKER_TAIL_MS", "1500"},
      {"NUVEL_SILERO_THRESHOLD", "1.5"},
  };
  for (const auto& v : variables) ASSERT_EQ(::setenv(v.name, v.value, 1), 0);
  const SpeechTuning tuning = read_speech_tuning();
  EXPECT_EQ(tuning.onset_frames, 5u);
  EXPECT_EQ(tuning.preroll_frames, 0u);
  EXPECT_EQ(tuning.hangover_frames, 100u);
  // Durations become sample counts at 16 samples per millisecond, so 30 ms is 480.
  EXPECT_EQ(tuning.min_samples, 480u);      // 30 ms
  EXPECT_EQ(tuning.max_samples, 480'000u);  // 30 s
  EXPECT_EQ(tuning.speaker_tail, std::chrono::milliseconds(1500));
  EXPECT_EQ(read_silero_threshold(), 0.3f);
  for (const auto& v : variables) ::unsetenv(v.name);

  const SpeechTuning defaults = read_speech_tuning();
  EXPECT_EQ(defaults.onset_frames, 2u);
  EXPECT_EQ(defaults.preroll_frames, 15u);
  EXPECT_EQ(defaults.hangover_frames, 12u);
  // 250 ms at the same rate.
  EXPECT_EQ(defaults.min_samples, 4'000u);
  EXPECT_EQ(defaults.max_samples, 480'000u);
  EXPECT_EQ(defaults.speaker_tail, std::chrono::milliseconds(150));
  EXPECT_EQ(read_silero_threshold(), 0.3f);

  // An explicit zero is kept, not replaced by the 150 ms default.
  ASSERT_EQ(::setenv("NUVEL_SPEAKER_TAIL_MS", "0", 1), 0);
  EXPECT_EQ(read_speech_tuning().speaker_tail, std::chrono::nanoseconds(0));
  ::unsetenv("NUVEL_SPEAKER_TAIL_MS");
}

}  // namespace
}  // namespace nuvel::runtime::local_speech
