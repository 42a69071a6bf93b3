/*
 * Checks the echo canceller from both sides: speech played through a simulated room must nearly
 * vanish from the microphone signal, and the user's speech must survive when nothing plays. Spoken
 * samples go through a synthetic echo, then frame by frame through the canceller, and energies
 * before and after are compared in decibels. The canceller adapts as it runs, so each signal is
 * fed twice and measured over its second pass, and the two checks use separate instances.
 */
#include "agent/audio/echo_canceller.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "agent/speech/local_speech/sample_format.hpp"
#include "speech_test_support.hpp"

namespace nuvel::runtime::audio {
namespace {

using Samples = std::vector<std::int16_t>;

// Runs the canceller over whole 10 ms frames: for each, the far-end frame and then the microphone frame.
Samples cancel(EchoCanceller& canceller, const Samples& far_end, const Samples& microphone) {
  Samples cleaned;
  std::array<float, kEchoFrameSamples> far{};
  std::array<float, kEchoFrameSamples> near{};
  std::array<float, kEchoFrameSamples> out{};
  // A last piece shorter than a frame is dropped, so the result can be shorter than the microphone
  // signal.
  for (std::size_t start = 0; start + kEchoFrameSamples <= microphone.size(); start += kEchoFrameSamples) {
    for (std::size_t i = 0; i < kEchoFrameSamples; ++i) {
      // A far end shorter than the microphone signal is continued with silence.
      far[i] = local_speech::sample_to_float(start + i < far_end.size() ? far_end[start + i] : 0);
      near[i] = local_speech::sample_to_float(microphone[start + i]);
    }
    EXPECT_TRUE(canceller.handle_render_frame(far));
    auto processed = canceller.process_capture_frame(near, false, out);
    EXPECT_TRUE(processed) << processed.error().message;
    for (const float x : out) cleaned.push_back(local_speech::float_to_sample(x));
  }
  return cleaned;
}

// What the microphone hears of the speaker: the played signal 40 ms later at half level, with a weaker
// reflection 5 ms after that.
Samples room_echo(const Samples& played) {
  // Delays in samples: at 16 samples per millisecond, 640 is 40 ms and 720 is 45 ms.
  constexpr std::size_t kDirect = 640;
  constexpr std::size_t kReflection = 720;
  Samples heard(played.size(), 0);
  for (std::size_t i = 0; i < played.size(); ++i) {
    double value = 0.0;
    if (i >= kDirect) value += 0.5 * played[i - kDirect];
    if (i >= kReflection) value += 0.2 * played[i - kReflection];
    // The gains add up to 0.7, so a full-scale input peaks near 22938 and the clamp acts only if
    // they are raised past 1.
    heard[i] = static_cast<std::int16_t>(std::clamp(value, -32768.0, 32767.0));
  }
  return heard;
}

// For ratios of energy, not amplitude: a ratio of 100 gives 20 dB.
double decibels(double ratio) { return 10.0 * std::log10(ratio); }

TEST(EchoCanceller, AttenuatesTheSpeakersEchoAndKeepsTheUsersVoice) {
  auto dir = testing::TempDir::create("nuvel-echo");
  ASSERT_TRUE(dir);
  auto reply =
      speech_test::spoken(*dir,
                          "I am the character speaking through the loudspeaker, and you should not hear me "
                          "again in the microphone. This sentence goes on for a while.",
                          "reply");
  ASSERT_TRUE(reply) << reply.error().message;
  auto user = speech_test::spoken(*dir, "this is the user talking to the character", "user");
  ASSERT_TRUE(user) << user.error().message;

  // The reply twice: the canceller adapts during the first pass; the second is measured.
  const Samples played = speech_test::concat({*reply, *reply});
  const Samples heard = room_echo(played);
  auto canceller = create_echo_canceller();
  ASSERT_TRUE(canceller) << canceller.error().message;
  const Samples cleaned = cancel(**canceller, played, heard);
  ASSERT_EQ(cleaned.size(), heard.size() / kEchoFrameSamples * kEchoFrameSamples);

  // Both spans skip the first pass and take their length from the cleaned signal, so they cover
  // the same samples despite the dropped tail.
  const std::span<const std::int16_t> heard_second(heard.data() + reply->size(),
                                                   cleaned.size() - reply->size());
  const std::span<const std::int16_t> cleaned_second(cleaned.data() + reply->size(),
                                                     cleaned.size() - reply->size());
  // The floor of 1.0 keeps a completely silent result from dividing by zero.
  const double attenuation =
      decibels(speech_test::energy(heard_second) / std::max(1.0, speech_test::energy(cleaned_second)));
  std::cout << "echo attenuation after adaptation: " << attenuation << " dB\n";
  RecordProperty("echo_attenuation_db", std::to_string(attenuation));
  EXPECT_GT(attenuation, 20.0);

  // With nothing playing, the user's own voice comes through (gain control may lift it).
  auto fresh = create_echo_canceller();
  ASSERT_TRUE(fresh);
  const Samples voice = speech_test::concat({*user, *user});
  const Samples passed = cancel(**fresh, Samples(voice.size(), 0), voice);
  const std::span<const std::int16_t> voice_second(voice.data() + user->size(), passed.size() - user->size());
  const std::span<const std::int16_t> passed_second(passed.data() + user->size(),
                                                    passed.size() - user->size());
  const double kept = decibels(speech_test::energy(passed_second) / speech_test::energy(voice_second));
  std::cout << "user's voice level change: " << kept << " dB\n";
  // A loss of 6 dB leaves about a quarter of the energy; a silent result would give minus infinity
  // and fail.
  EXPECT_GT(kept, -6.0);
}

}  // namespace
}  // namespace nuvel::runtime::audio
