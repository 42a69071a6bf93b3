/*
 * Pins exact integer results of the resampler, the 16-bit and float sample conversions and the
 * mono downmix, on inputs small enough to work out by hand. Several expected values hold only with
 * truncation toward zero, so a change of rounding shows up as a difference of one.
 */
#include "agent/speech/local_speech/resample.hpp"

#include <gtest/gtest.h>

#include <numeric>

#include "agent/speech/local_speech/sample_format.hpp"

namespace nuvel::runtime::local_speech {
namespace {

using Samples = std::vector<std::int16_t>;

TEST(ResampleI16, ConvertsByAreaAverageDownAndLinearInterpolationUp) {
  struct Case {
    const char* name;
    Samples input;
    std::uint32_t from;
    std::uint32_t to;
    Samples expected;
  };
  // Going from 3 to 2, an output spans 1.5 inputs: (100 + 0.5 * 200) / 1.5 = 133.3, kept as 133.
  // Output length rounds to nearest: one sample at 48 kHz is a third of an output and gives none,
  // two are two thirds and give one, averaged over the two present.
  const Case cases[] = {
      {"48 kHz to 16 kHz averages three inputs", {3, 6, 9, 12, 15, 18}, 48000, 16000, {6, 15}},
      {"a third of an input sample is weighted by its overlap", {100, 200, 300}, 3, 2, {133, 266}},
      {"negative averages truncate toward zero", {-100, -200, -300}, 3, 2, {-133, -266}},
      {"upsampling repeats the last sample past the end", {0, 100}, 8000, 16000, {0, 50, 100, 100}},
      {"one sample at 48 kHz gives nothing", {7}, 48000, 16000, {}},
      {"two samples at 48 kHz give one", {10, 20}, 48000, 16000, {15}},
      {"equal rates copy", {1, -2, 3}, 16000, 16000, {1, -2, 3}},
      {"no input", {}, 48000, 16000, {}},
      {"a zero source rate gives nothing", {1, 2}, 0, 16000, {}},
      {"a zero target rate gives nothing", {1, 2}, 16000, 0, {}},
      {"extremes stay in range",
       {32767, 32767, 32767, -32768, -32768, -32768},
       48000,
       16000,
       {32767, -32768}},
  };
  for (const auto& c : cases) EXPECT_EQ(resample_i16(c.input, c.from, c.to), c.expected) << c.name;
}

TEST(ResampleI16, TurnsTwentyMillisecondBatchesIntoThreeHundredTwentySamples) {
  Samples batch_48k(960);
  // On a ramp, output n averages to 3n + 1, so a window shifted by one input changes the value.
  std::iota(batch_48k.begin(), batch_48k.end(), 0);
  const auto from_48k = resample_i16(batch_48k, 48000, 16000);
  // Stops the test here on a short result, before index 319 is read.
  ASSERT_EQ(from_48k.size(), 320u);
  EXPECT_EQ(from_48k[0], 1);      // (0 + 1 + 2) / 3
  EXPECT_EQ(from_48k[319], 958);  // (957 + 958 + 959) / 3
  EXPECT_EQ(resample_i16(Samples(882, 5), 44100, 16000), Samples(320, 5));
  // 220 * 16000 / 22050 is 159.6, so the count must round up.
  EXPECT_EQ(resample_i16(Samples(220, -9), 22050, 16000).size(), 160u);
}

TEST(SampleFormat, ConvertsBetweenSixteenBitsAndFloats) {
  // The scales differ: 32768 going to float, 32767 coming back, so -32768 returns as -32767.
  EXPECT_EQ(sample_to_float(16384), 0.5f);
  EXPECT_EQ(sample_to_float(-32768), -1.0f);
  EXPECT_EQ(float_to_sample(1.5f), 32767);
  EXPECT_EQ(float_to_sample(1.0f), 32767);
  EXPECT_EQ(float_to_sample(-1.0f), -32767);
  EXPECT_EQ(float_to_sample(-7.0f), -32767);
  EXPECT_EQ(float_to_sample(0.5f), 16383);  // 16383.5 truncated
  EXPECT_EQ(float_to_sample(-0.5f), -16383);
}

TEST(SampleFormat, DownmixesInterleavedFramesTowardZero) {
  EXPECT_EQ(downmix_to_mono(Samples{1000, -3}, 2), Samples{498});
  // -1.5 becomes -1, where an arithmetic shift would give -2.
  EXPECT_EQ(downmix_to_mono(Samples{-3, 0}, 2), Samples{-1});
  EXPECT_EQ(downmix_to_mono(Samples{10, 20, 7}, 2), (Samples{15, 7}));  // a short last group
  EXPECT_EQ(downmix_to_mono(Samples{4, 5}, 0), (Samples{4, 5}));        // no channels counts as one
  // The sum, 65534, needs an accumulator wider than 16 bits.
  EXPECT_EQ(downmix_to_mono(Samples{32767, 32767}, 2), Samples{32767});
}

}  // namespace
}  // namespace nuvel::runtime::local_speech
