/*
 * Runs the voice-activity session against a model loaded through ONNX Runtime and checks its build
 * errors, its decisions on synthesized speech and silence, its state between frames and its
 * threshold rule. Integer samples go through float_frames into model-sized frames, which are then
 * fed one by one to process_frame, is_speech or belief_confirmed_on_level. A session carries state
 * from frame to frame, so the order of calls is part of each expectation. Tests that compare
 * results therefore feed the same frames in the same order, from a fresh session, a reset one or
 * one in a known state.
 */
#include "agent/speech/local_speech/silero_vad.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "agent/speech/local_speech/sample_format.hpp"
#include "speech_test_support.hpp"
#include "testing/build_paths.hpp"

namespace nuvel::runtime::local_speech::silero_vad {
namespace {

using local_speech::build_vad_session;
using ::testing::StartsWith;

// Frames are cut back to back without overlap, and a tail shorter than one frame is dropped. With
// 480 samples to a frame, 1000 samples give two frames and lose the last 40; input shorter than a
// frame gives an empty list.
std::vector<std::vector<float>> float_frames(const std::vector<std::int16_t>& samples) {
  std::vector<std::vector<float>> frames;
  for (std::size_t i = 0; i + kFrameSamples <= samples.size(); i += kFrameSamples) {
    std::vector<float> f(kFrameSamples);
    for (std::size_t k = 0; k < kFrameSamples; ++k) f[k] = local_speech::sample_to_float(samples[i + k]);
    frames.push_back(std::move(f));
  }
  return frames;
}

// Feeding the frames moves the caller's session forward. A failed frame is recorded as -1, which
// no probability can equal, so the result still lines up with the input index by index.
std::vector<float> probabilities(SileroVad& vad, const std::vector<std::vector<float>>& frames) {
  std::vector<float> out;
  for (const auto& f : frames) {
    auto p = vad.process_frame(f);
    EXPECT_TRUE(p) << p.error().text();
    out.push_back(p ? *p : -1.0f);
  }
  return out;
}

class SileroVadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests may use dir()
    // without checking it.
    ASSERT_TRUE(speech_test::onnx_runtime_ready());
    auto created = testing::TempDir::create("nuvel-vad");
    ASSERT_TRUE(created);
    dir_.emplace(std::move(*created));
  }
  const testing::TempDir& dir() const { return *dir_; }

 private:
  // Empty until SetUp has created the directory; dir() dereferences it unchecked.
  std::optional<testing::TempDir> dir_;
};

// The two failures must stay distinguishable: a path with no file gives ModelNotFound and the full
// path, while a file that exists but cannot be loaded gives Inference. For the second only the
// start of the text is pinned.
TEST_F(SileroVadTest, BuildingNamesAMissingFileAndAFileThatIsNoModel) {
  const auto missing = dir() / "silero_vad_v4.onnx";
  auto absent = build_vad_session(missing, 0.3f);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().kind(), speech_recognizer::TranscribeError::Kind::ModelNotFound);
  EXPECT_EQ(absent.error().text(), "model not found: " + missing.string());

  const auto garbage = dir() / "garbage.onnx";
  std::ofstream(garbage) << "not a model";
  auto invalid = build_vad_session(garbage, 0.3f);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind(), speech_recognizer::TranscribeError::Kind::Inference);
  EXPECT_THAT(invalid.error().text(), StartsWith("inference error: failed to load VAD model: "));
}

TEST_F(SileroVadTest, TellsSpokenWordsFromSilence) {
  auto phrase = speech_test::spoken(dir(), "the quick brown fox jumps over the lazy dog");
  ASSERT_TRUE(phrase) << phrase.error().message;
  auto vad = build_vad_session(::nuvel::testing::build_paths::kSileroTestModel, 0.3f);
  ASSERT_TRUE(vad) << vad.error().text();

  int silent_as_speech = 0;
  // The length is a whole number of frames, so all 50 are judged and none is lost as a tail.
  for (const auto& f : float_frames(speech_test::silence(50 * kFrameSamples))) {
    auto decided = vad->is_speech(f);
    ASSERT_TRUE(decided);
    silent_as_speech += *decided ? 1 : 0;
  }
  EXPECT_EQ(silent_as_speech, 0);

  // Without this the phrase would start from the state left by 50 silent frames.
  vad->reset();
  const auto frames = float_frames(*phrase);
  int spoken_as_speech = 0;
  for (const auto& f : frames) {
    auto decided = vad->is_speech(f);
    ASSERT_TRUE(decided);
    spoken_as_speech += *decided ? 1 : 0;
  }
  // espeak-ng leaves short pauses between words; most frames of the phrase are still speech.
  EXPECT_GT(spoken_as_speech * 2, static_cast<int>(frames.size()))
      << spoken_as_speech << " of " << frames.size();
}

TEST_F(SileroVadTest, CarriesItsStateFromFrameToFrameUntilReset) {
  auto phrase = speech_test::spoken(dir(), "hello there");
  ASSERT_TRUE(phrase) << phrase.error().message;
  const auto frames = float_frames(*phrase);
  // The wrong-length frame below goes in at index 3, so there must be frames both before and after
  // it.
  ASSERT_GE(frames.size(), 10u);
  auto fresh = build_vad_session(::nuvel::testing::build_paths::kSileroTestModel, 0.3f);
  ASSERT_TRUE(fresh);
  const auto first_pass = probabilities(*fresh, frames);
  // Without a reset the second pass starts from the state the first left: its results differ.
  const auto carried = probabilities(*fresh, frames);
  EXPECT_NE(carried, first_pass);
  fresh->reset();
  // The comparison is exact, with no tolerance: from the same state, the same frames must give
  // identical floats.
  EXPECT_EQ(probabilities(*fresh, frames), first_pass);

  // A frame of the wrong length changes nothing.
  auto checked = build_vad_session(::nuvel::testing::build_paths::kSileroTestModel, 0.3f);
  ASSERT_TRUE(checked);
  std::vector<float> after_failure;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (i == 3) {
      // One sample short of the expected 480. Three frames have already been processed, so if the
      // refused call altered the state, the results from index 3 onward would differ from
      // first_pass.
      const std::vector<float> short_frame(479, 0.1f);
      auto refused = checked->process_frame(short_frame);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().text(), "audio error: expected 480 samples, got 479");
    }
    after_failure.push_back(*checked->process_frame(frames[i]));
  }
  EXPECT_EQ(after_failure, first_pass);
}

// Resting stands for running on silence: a phrase after rest() is heard as after a long silence.
TEST_F(SileroVadTest, RestingLeavesTheStateThatSilenceLeaves) {
  auto phrase = speech_test::spoken(dir(), "hello there");
  ASSERT_TRUE(phrase) << phrase.error().message;
  const auto frames = float_frames(*phrase);
  auto vad = build_vad_session(::nuvel::testing::build_paths::kSileroTestModel, 0.3f);
  ASSERT_TRUE(vad);
  const std::vector<std::vector<float>> silence(100, std::vector<float>(kFrameSamples, 0.0f));
  (void)probabilities(*vad, silence);
  // This is the reference: the phrase heard right after 100 silent frames.
  const auto after_silence = probabilities(*vad, frames);
  (void)probabilities(*vad, frames);  // somewhere else entirely
  // The phrase has just moved the state away from silence, so rest() has to bring it back by
  // itself for the next pass to match.
  vad->rest();
  const auto rested = probabilities(*vad, frames);
  ASSERT_EQ(rested.size(), after_silence.size());
  // Close agreement is enough here, unlike the exact match required after reset().
  for (std::size_t i = 0; i < rested.size(); ++i) EXPECT_NEAR(rested[i], after_silence[i], 1e-4) << i;
  vad->reset();
  EXPECT_NE(probabilities(*vad, frames), rested) << "a fresh state is another one";
}

TEST_F(SileroVadTest, SpeechIsStrictlyAboveTheThreshold) {
  auto phrase = speech_test::spoken(dir(), "hello");
  ASSERT_TRUE(phrase);
  const auto frames = float_frames(*phrase);
  auto probe = build_vad_session(::nuvel::testing::build_paths::kSileroTestModel, 0.3f);
  ASSERT_TRUE(probe);
  // The first frame's probability on a fresh session becomes the threshold of another fresh
  // session, which reproduces it exactly. The decision then compares p with p, and only a strict
  // comparison answers false.
  const float p = *probe->process_frame(frames[0]);
  ASSERT_GT(p, 0.0f);

  auto at_threshold = build_vad_session(::nuvel::testing::build_paths::kSileroTestModel, p);
  ASSERT_TRUE(at_threshold);
  EXPECT_EQ(at_threshold->threshold(), p);
  EXPECT_FALSE(*at_threshold->is_speech(frames[0]));

  auto zero = build_vad_session(::nuvel::testing::build_paths::kSileroTestModel, 0.0f);
  ASSERT_TRUE(zero);
  EXPECT_TRUE(*zero->is_speech(frames[0]));

  // Comparisons with NaN are false, so no probability counts as speech, and the confirmed belief
  // must be none as well.
  auto not_a_number = build_vad_session(::nuvel::testing::build_paths::kSileroTestModel,
                                        std::numeric_limits<float>::quiet_NaN());
  ASSERT_TRUE(not_a_number);
  EXPECT_FALSE(*not_a_number->is_speech(frames[0]));
  EXPECT_EQ(*not_a_number->belief_confirmed_on_level(frames[1]), ConfirmedBelief::none);
}

// Where the echo stage confirmed the user on their level the model's belief is speech above its threshold,
// weak above the lower of the threshold and kConfirmedOnLevelThreshold, and none under both.
TEST_F(SileroVadTest, SpeechConfirmedOnTheUsersLevelNeedsOnlyTheLowerThreshold) {
  auto phrase = speech_test::spoken(dir(), "hello there");
  ASSERT_TRUE(phrase);
  const auto frames = float_frames(*phrase);
  for (const float threshold : {1.0f, 0.3f, 0.005f}) {
    SCOPED_TRACE(threshold);
    // Two sessions fed the same frames in turn keep the same state: one gives the probabilities.
    auto probe = build_vad_session(::nuvel::testing::build_paths::kSileroTestModel, 0.3f);
    auto vad = build_vad_session(::nuvel::testing::build_paths::kSileroTestModel, threshold);
    ASSERT_TRUE(probe && vad);
    // When the threshold is at or below the constant, lower equals threshold and no probability
    // can fall between the two. The weak belief then cannot occur, which the last expectation
    // checks.
    const float lower = std::min(threshold, SileroVad::kConfirmedOnLevelThreshold);
    int weak = 0;
    for (const auto& f : frames) {
      const float p = *probe->process_frame(f);
      // The order matters: a probability above the threshold is usually above lower too, and must
      // be reported as speech, not weak.
      const ConfirmedBelief expected = p > threshold ? ConfirmedBelief::speech
                                       : p > lower   ? ConfirmedBelief::weak
                                                     : ConfirmedBelief::none;
      EXPECT_EQ(*vad->belief_confirmed_on_level(f), expected) << p;
      weak += expected == ConfirmedBelief::weak ? 1 : 0;
    }
    // Above kConfirmedOnLevelThreshold the phrase's weaker frames are weak; under it there are none.
    EXPECT_EQ(weak > 0, threshold > SileroVad::kConfirmedOnLevelThreshold);
  }
}

}  // namespace
}  // namespace nuvel::runtime::local_speech::silero_vad
