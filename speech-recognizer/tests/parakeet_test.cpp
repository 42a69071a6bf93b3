/*
 * Runs the recogniser end to end on small fixture models whose utterances spell out which token
 * each frame picks. The Recognizer fixture points ONNX Runtime at the test library and makes a
 * temporary folder; a test then fills the folder through load(), or by hand where loading itself
 * is under test. The cases cover the text, times and segments, the decoding loop's rules, models
 * with broken inputs or outputs, and the fallbacks and errors of loading.
 */
#include "speech_recognizer/parakeet/parakeet.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "support/log.hpp"
#include "testing/build_paths.hpp"
#include "testing/log_capture.hpp"
#include "testing/recognizer_fixtures.hpp"
#include "testing/temp_dir.hpp"

namespace nuvel::speech_recognizer {
namespace {

namespace fixtures = testing::recognizer;
using fixtures::Frame;
using fixtures::kBlank;
using ::testing::ElementsAre;
using ::testing::FloatEq;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Gives each test its own folder and model. SetUp leaves model_ empty, so a test must call load()
// successfully before using it.
class Recognizer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(::nuvel::testing::build_paths::kOrtTestLibrary))
        << ::nuvel::testing::build_paths::kOrtTestLibrary << " is missing: run scripts/setup.sh";
    // Set before any model is loaded, since loading is what needs the library.
    ASSERT_EQ(::setenv("ORT_DYLIB_PATH", ::nuvel::testing::build_paths::kOrtTestLibrary, 1), 0);
    auto dir = testing::TempDir::create();
    ASSERT_TRUE(dir);
    dir_.emplace(std::move(*dir));
  }

  // Loads the standard models with the variant's files over them into model_.
  ::testing::AssertionResult load(const std::string& variant = "") {
    // Failures come back as an AssertionResult, so ASSERT_TRUE(load()) prints the message and
    // stops the test before model_ is dereferenced.
    auto assembled = fixtures::assemble_model_folder(dir_->path(), variant);
    if (!assembled) return ::testing::AssertionFailure() << assembled.error().message;
    auto model = parakeet::load_model(dir_->path(), Quantization::int8);
    if (!model) return ::testing::AssertionFailure() << model.error().text();
    model_.emplace(std::move(*model));
    return ::testing::AssertionSuccess();
  }

  // Declared before model_ and so destroyed after it: the model goes first, then the folder it was
  // loaded from.
  std::optional<testing::TempDir> dir_;
  std::optional<ParakeetModel> model_;
};

// Hello at frame 0, a blank frame, ", world" at frame 2, "." at frame 3.
std::vector<std::int16_t> hello_world() {
  // The Frame numbers run one ahead of the frame indices: Frame(3) is index 2, at 0.16 s. It picks
  // two tokens, so both carry the same time.
  return fixtures::utterance(
      {Frame(1).picks({0}), Frame(2), Frame(3).picks({1, 2}), Frame(4).picks({3}), Frame(5)});
}

TEST_F(Recognizer, DecodesAKnownUtteranceToTextTimesAndSegments) {
  ASSERT_TRUE(load());
  ParakeetModel& model = *model_;
  EXPECT_EQ(model.vocabulary_size(), fixtures::kVocabulary);
  EXPECT_EQ(model.blank_id(), kBlank);
  const auto samples = fixtures::as_floats(hello_world());

  // Without options the segments come one per token.
  auto tokens = parakeet::transcribe(model, samples, std::nullopt);
  ASSERT_TRUE(tokens) << tokens.error().text();
  EXPECT_EQ(tokens->text, "Hello, world.");
  // Frames 0, 2, 2 and 3 are 0, 0.16, 0.16 and 0.24 s; each token ends where the next begins, the last
  // 0.05 s later, and every time moves back by the 0.25 s of leading silence.
  ASSERT_EQ(tokens->segments.size(), 4u);
  // A token segment keeps its leading space, which only the transcript loses. It spans 0 to 0.16 s
  // before the shift, so both ends are held at 0.
  EXPECT_EQ(tokens->segments[0], (TranscriptionSegment{" Hello", 0.0f, 0.0f}));
  EXPECT_EQ(tokens->segments[1].text, ",");
  EXPECT_EQ(tokens->segments[1].start, 0.0f);
  EXPECT_EQ(tokens->segments[3].text, ".");
  // The sum is 0.04 s, but 32-bit rounding makes an exact comparison unsuitable.
  EXPECT_THAT(tokens->segments[3].end, FloatEq(0.24f + 0.05f - 0.25f));

  TranscribeOptions words{TimestampGranularity::word};
  auto by_word = parakeet::transcribe(model, samples, words);
  ASSERT_TRUE(by_word);
  // Four tokens make two words, because "," and "." have no leading space and join the word before
  // them.
  ASSERT_EQ(by_word->segments.size(), 2u);
  EXPECT_EQ(by_word->segments[0].text, "Hello,");
  EXPECT_EQ(by_word->segments[1].text, "world.");
  EXPECT_THAT(by_word->segments[1].end, FloatEq(0.04f));
}

TEST_F(Recognizer, StopsAtTenTokensAFrameAndMovesOn) {
  ASSERT_TRUE(load());
  ParakeetModel& model = *model_;
  // Steps 0 to 9 pick How and none picks a blank, so only the limit of ten tokens can end this
  // frame.
  Frame busy(1);
  for (std::size_t step = 0; step < 10; ++step) busy.pick(step, 4);
  busy.pick(10, 0);  // an eleventh step at this frame would pick Hello
  const auto samples = fixtures::as_floats(fixtures::utterance({busy, Frame(2).picks({5})}));
  auto result = parakeet::transcribe(model, samples, std::nullopt);
  ASSERT_TRUE(result) << result.error().text();
  // Hello is absent, so the eleventh step did not run, and "are" shows that decoding went on with
  // the next frame.
  EXPECT_EQ(result->text, "How How How How How How How How How How are");
  ASSERT_EQ(result->segments.size(), 11u);
  // The tenth How still belongs to frame 0.
  EXPECT_EQ(result->segments[9].start, 0.0f);
  EXPECT_EQ(result->segments[10].text, " are");
}

TEST_F(Recognizer, FeedsTheBlankFirstAndThenTheLastTokenAcrossFrames) {
  ASSERT_TRUE(load());
  ParakeetModel& model = *model_;
  const auto samples = fixtures::as_floats(
      fixtures::utterance({Frame(1).echo(0), Frame(2).picks({4}), Frame(3), Frame(4).echo(0), Frame(5)}));
  // The first echo adds no text, since the blank is what is fed at the start. The one in Frame(4)
  // repeats the How of Frame(2), so the blank of Frame(3) did not replace the last token.
  auto result = parakeet::transcribe(model, samples, std::nullopt);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->text, "How How");
}

TEST_F(Recognizer, ATieGoesToTheHigherId) {
  ASSERT_TRUE(load());
  ParakeetModel& model = *model_;
  Frame tie(1);
  // Ids 2 and 5 score alike in the same step, and 5 must win.
  tie.pick(0, 2).pick(0, 5);  // world and are tie: are
  Frame against_blank(2);
  // The blank has the highest id, 7, so it wins a tie with any other token and Hello adds nothing.
  against_blank.pick(0, 0).pick(0, kBlank);  // Hello ties with the blank: blank
  const auto samples = fixtures::as_floats(fixtures::utterance({tie, against_blank}));
  auto result = parakeet::transcribe(model, samples, std::nullopt);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->text, "are");
}

TEST_F(Recognizer, NoSamplesRunOnTheLeadingSilenceAlone) {
  ASSERT_TRUE(load());
  ParakeetModel& model = *model_;
  // Empty input is a success with no text, not an error.
  auto result = parakeet::transcribe(model, {}, std::nullopt);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->text, "");
  EXPECT_THAT(result->segments, IsEmpty());
}

TEST_F(Recognizer, AnEncodedLengthPastTheFramesDecodesTheFramesThereAre) {
  ASSERT_TRUE(load("long_lengths"));
  ParakeetModel& model = *model_;
  auto result = parakeet::transcribe(model, fixtures::as_floats(hello_world()), std::nullopt);
  ASSERT_TRUE(result) << result.error().text();
  // The same text as with correct lengths: decoding is bounded by the frames present, not by the
  // length the encoder reports.
  EXPECT_EQ(result->text, "Hello, world.");
}

// One defective model: the files laid over the standard ones and the full error text expected,
// prefix included.
struct BrokenModelCase {
  const char* variant;
  std::string error;
  bool empty_utterance;  // the error comes before any decoding step
};

class BrokenModels : public Recognizer, public ::testing::WithParamInterface<BrokenModelCase> {};

TEST_P(BrokenModels, FailWithAnInferenceError) {
  const BrokenModelCase& c = GetParam();
  // Loading has to succeed, as these defects are reported only by transcribe.
  ASSERT_TRUE(load(c.variant));
  ParakeetModel& model = *model_;
  // Where the error precedes decoding, the leading silence is enough to reach it. The
  // flat_state_out error concerns a decoder output, so that case runs real speech.
  const auto samples = c.empty_utterance ? std::vector<float>{} : fixtures::as_floats(hello_world());
  auto result = parakeet::transcribe(model, samples, std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), TranscribeError::Kind::Inference);
  EXPECT_EQ(result.error().text(), c.error);
}

// The variant doubles as the test's name, so it may hold only letters, digits and underscores, as
// GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenModels,
    ::testing::Values(
        BrokenModelCase{"renamed_features", "inference error: Missing output: features", true},
        BrokenModelCase{"no_state_2", "inference error: Missing input: input_states_2", true},
        BrokenModelCase{"dynamic_state",
                        "inference error: input_states_1 declares shape [-1, 1, 3]; expected [rows, batch, "
                        "width] with fixed rows and width",
                        true},
        BrokenModelCase{
            "short_state",
            "inference error: input_states_1 declares shape [2, 1]; expected [rows, batch, width] "
            "with fixed rows and width",
            true},
        BrokenModelCase{"flat_state_out",
                        "inference error: output_states_1 has shape [6]; expected three dimensions", false}),
    [](const auto& info) { return std::string(info.param.variant); });

TEST_F(Recognizer, LoadingFallsBackToThePlainFilesWithAWarningEach) {
  ASSERT_TRUE(fixtures::assemble_model_folder(dir_->path()));
  const auto& dir = dir_->path();
  // After the renames only the plain names exist, with unchanged contents, so loading can still
  // succeed.
  std::filesystem::rename(dir / "encoder-model.int8.onnx", dir / "encoder-model.onnx");
  std::filesystem::rename(dir / "decoder_joint-model.int8.onnx", dir / "decoder_joint-model.onnx");
  // ONNX Runtime's own lines are not ours to pin.
  auto sink = std::make_shared<nuvel::testing::LogCapture>(std::string(onnx_session::kLogTarget));
  // The info level lets both the warnings and the vocabulary line through.
  logging::install_logger(sink, logging::LogLevel::info);
  auto model = parakeet::load_model(dir, Quantization::int8);
  // Removed before the assertions, because a failing ASSERT returns at once and would leave the
  // sink installed for later tests.
  logging::install_logger(nullptr, logging::LogLevel::off);
  ASSERT_TRUE(model) << model.error().text();
  // Pins the order too: encoder, decoder, then vocabulary, whose ids 0 to 7 make eight tokens.
  EXPECT_THAT(sink->level_lines(),
              ElementsAre("WARN int8 model not found at " + (dir / "encoder-model.int8.onnx").string() +
                              "; falling back to encoder-model.onnx",
                          "WARN int8 model not found at " + (dir / "decoder_joint-model.int8.onnx").string() +
                              "; falling back to decoder_joint-model.onnx",
                          "INFO Loaded vocabulary with 8 tokens, blank_idx=7"));
}

TEST_F(Recognizer, LoadingNamesWhatIsMissing) {
  const auto& dir = dir_->path();
  // The folder is still empty. The error names the plain file, since the fallback has already
  // replaced the int8 name.
  auto none = parakeet::load_model(dir, Quantization::int8);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(),
            "inference error: File at `" + (dir / "encoder-model.onnx").string() + "` does not exist");

  ASSERT_TRUE(fixtures::assemble_model_folder(dir));
  // The temporary stream closes at the end of the statement, so the text is on disk before
  // load_model reads it. The model files stay intact, leaving the vocabulary as the only cause.
  std::ofstream(dir / "vocab.txt", std::ios::trunc) << "a 0\nb 1\n";
  auto no_blank = parakeet::load_model(dir, Quantization::int8);
  ASSERT_FALSE(no_blank);
  EXPECT_EQ(no_blank.error().kind(), TranscribeError::Kind::Io);
  EXPECT_EQ(no_blank.error().text(), "Missing <blk> token in vocabulary");

  // 99999999999 fits in 64 bits, so it parses as an id and meets the limit of 1048575; a number
  // past 64 bits would be skipped as unreadable. The <blk> line rules out the missing-blank error.
  std::ofstream(dir / "vocab.txt", std::ios::trunc) << "<blk> 0\nhuge 99999999999\n";
  auto huge = parakeet::load_model(dir, Quantization::int8);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().kind(), TranscribeError::Kind::Io);
  EXPECT_THAT(huge.error().text(), HasSubstr("above the limit"));

  std::filesystem::remove(dir / "vocab.txt");
  auto no_vocabulary = parakeet::load_model(dir, Quantization::int8);
  ASSERT_FALSE(no_vocabulary);
  // An Io error is the system's bare text, without a prefix.
  EXPECT_EQ(no_vocabulary.error().text(), "No such file or directory");
}

}  // namespace
}  // namespace nuvel::speech_recognizer
