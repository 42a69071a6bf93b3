// The segmenter with the real voice-activity model on speech that espeak-ng makes.
#include <gtest/gtest.h>

#include "agent/speech/local_speech/sample_format.hpp"
#include "agent/speech/local_speech/segmenter.hpp"
#include "agent/speech/local_speech/silero_vad.hpp"
#include "speech_test_support.hpp"
#include "testing/build_paths.hpp"

namespace nuvel::runtime::local_speech {
namespace {

using namespace std::chrono_literals;
using Samples = std::vector<std::int16_t>;

class SpokenSegmentation : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(speech_test::onnx_runtime_ready());
    auto dir = testing::TempDir::create("nuvel-segment");
    ASSERT_TRUE(dir);
    auto phrase = speech_test::spoken(*dir, "please open the calendar for tomorrow morning");
    ASSERT_TRUE(phrase) << phrase.error().message;
    // One second of silence on each side, cut into whole frames.
    input_ = speech_test::concat({speech_test::silence(16000), *phrase, speech_test::silence(16000)});
    input_.resize(input_.size() / kFrameSamples * kFrameSamples);
    auto vad = build_vad_session(::nuvel::testing::build_paths::kSileroTestModel, 0.3f);
    ASSERT_TRUE(vad) << vad.error().text();
    vad_.emplace(std::move(*vad));
  }

  Samples frame_at(std::size_t index) const {
    const auto first = input_.begin() + static_cast<std::ptrdiff_t>(index * kFrameSamples);
    return Samples(first, first + kFrameSamples);
  }
  std::size_t frame_count() const { return input_.size() / kFrameSamples; }

  Samples input_;
  std::optional<silero_vad::SileroVad> vad_;
};

TEST_F(SpokenSegmentation, APhraseWithSilenceAroundBecomesOneUtteranceWithItsPreroll) {
  // The model's own decisions, frame by frame, tell where the onset and the end must be: the leading silence
  // lies under the floor, so the model is not asked about it and hears the phrase from the state a long
  // silence leaves it in.
  std::vector<bool> speech;
  vad_->rest();
  bool sound = false;
  for (std::size_t i = 0; i < frame_count(); ++i) {
    std::array<float, kFrameSamples> floats{};
    const Samples f = frame_at(i);
    std::transform(f.begin(), f.end(), floats.begin(), sample_to_float);
    double energy = 0;
    for (const float v : floats) energy += static_cast<double>(v) * v;
    sound = sound || energy / kFrameSamples >= kVoiceActivityFloor;
    speech.push_back(sound && *vad_->is_speech(floats));
  }
  vad_->reset();
  std::size_t onset = 0;
  while (onset + 1 < speech.size() && !(speech[onset] && speech[onset + 1])) ++onset;
  ++onset;  // the second speech frame opens the utterance
  std::size_t close = onset + 1;
  for (std::size_t silent = 0; close < speech.size(); ++close) {
    silent = speech[close] ? 0 : silent + 1;
    if (silent == 12) break;
  }
  ASSERT_LT(close, speech.size()) << "the phrase must end in silence";
  ASSERT_GE(onset, 14u) << "the phrase must start after a full pre-roll";

  Segmenter segmenter = Segmenter::create(SpeechTuning{}, true);
  auto [sender, receiver] = util::make_channel<LocalSpeechEvent>(64);
  GenerationCounter generation{0};
  std::vector<FinishedUtterance> utterances;
  std::optional<std::size_t> started_at;
  for (std::size_t i = 0; i < frame_count(); ++i) {
    if (auto u = process_vad_frame(segmenter, speech_input::Audio{frame_at(i)}, *vad_, sender, generation)) {
      utterances.push_back(std::move(*u));
    }
    while (auto event = receiver.try_receive()) {
      if (std::holds_alternative<local_speech_event::SpeechStarted>(*event)) {
        EXPECT_FALSE(started_at) << "a second onset at frame " << i;
        started_at = i;
      }
    }
  }
  ASSERT_EQ(utterances.size(), 1u);
  EXPECT_EQ(started_at, onset);
  const auto first = input_.begin() + static_cast<std::ptrdiff_t>((onset - 14) * kFrameSamples);
  const auto last = input_.begin() + static_cast<std::ptrdiff_t>((close + 1) * kFrameSamples);
  EXPECT_EQ(utterances[0].samples, Samples(first, last));
  EXPECT_EQ(utterances[0].trailing_silence, 360ms);
  EXPECT_EQ(generation.load(), 1u);
}

TEST_F(SpokenSegmentation, SpeechThatOverlapsTheSpeakerTailIsTreatedAsEcho) {
  Segmenter segmenter = Segmenter::create(SpeechTuning{}, true);
  auto now = SteadyClock::time_point() + 1h;
  segmenter.now = [&now] { return now; };
  auto [sender, receiver] = util::make_channel<LocalSpeechEvent>(64);
  GenerationCounter generation{0};
  const auto heard_at = now;
  EXPECT_FALSE(
      process_vad_frame(segmenter, speech_input::Phase{TurnPhase::Idle, true}, *vad_, sender, generation));

  // The whole phrase while the tail lasts: dropped, and nothing starts.
  now = heard_at + 100ms;
  for (const auto& batch : speech_test::batches(input_, 320)) {
    EXPECT_FALSE(process_vad_frame(segmenter, speech_input::Audio{batch}, *vad_, sender, generation));
  }
  EXPECT_FALSE(receiver.try_receive());
  EXPECT_EQ(generation.load(), 0u);

  // The same phrase once the tail is over is the user speaking.
  now = heard_at + 150ms;
  int utterances = 0;
  for (const auto& batch : speech_test::batches(input_, 320)) {
    if (process_vad_frame(segmenter, speech_input::Audio{batch}, *vad_, sender, generation)) ++utterances;
  }
  EXPECT_EQ(utterances, 1);
  auto event = receiver.try_receive();
  ASSERT_TRUE(event);
  EXPECT_TRUE(std::holds_alternative<local_speech_event::SpeechStarted>(*event));
}

}  // namespace
}  // namespace nuvel::runtime::local_speech
