/*
 * Checks the pieces that loading a model rests on: the error texts, the choice between a quantized
 * model file and the plain one, the variant names and the creation of an ONNX Runtime session. The
 * file lookups run on empty files in a temporary folder with a log capture installed, while the
 * session case needs the real test library and a real model.
 */
#include "speech_recognizer/onnx_session/session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>

#include "speech_recognizer/transcribe_error.hpp"
#include "support/log.hpp"
#include "testing/build_paths.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_dir.hpp"

namespace nuvel::speech_recognizer {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Creates or overwrites the file. The temporary stream closes before the function returns, so the
// content is there for the next call.
void touch(const std::filesystem::path& path, std::string_view content = "") {
  std::ofstream(path, std::ios::binary) << content;
}

TEST(TranscribeError, FormatsEachKindWithItsPrefix) {
  EXPECT_EQ(TranscribeError::model_not_found("/m/silero_vad_v4.onnx").text(),
            "model not found: /m/silero_vad_v4.onnx");
  EXPECT_EQ(TranscribeError::inference("boom").text(), "inference error: boom");
  EXPECT_EQ(TranscribeError::audio("expected 480 samples, got 479").text(),
            "audio error: expected 480 samples, got 479");
  EXPECT_EQ(TranscribeError::config("x").text(), "config error: x");
  // Io and Other carry their message bare, so the kind cannot be told from the text.
  EXPECT_EQ(TranscribeError::io("Missing <blk> token in vocabulary").text(),
            "Missing <blk> token in vocabulary");
  EXPECT_EQ(TranscribeError::other("something else").text(), "something else");
}

TEST(ResolveModelFile, PrefersTheVariantAndFallsBackWithOneWarning) {
  auto dir = testing::TempDir::create();
  ASSERT_TRUE(dir);
  // Each model exists in one form only: the encoder plain, the decoder as int8. One lookup must
  // therefore fall back and the other must not.
  touch(*dir / "encoder-model.onnx");
  touch(*dir / "decoder_joint-model.int8.onnx");
  auto sink = std::make_shared<nuvel::testing::LogCapture>();
  logging::install_logger(sink, logging::LogLevel::debug);

  EXPECT_EQ(onnx_session::resolve_model_file(dir->path(), "decoder_joint-model", Quantization::int8),
            *dir / "decoder_joint-model.int8.onnx");
  EXPECT_EQ(onnx_session::resolve_model_file(dir->path(), "encoder-model", Quantization::int8),
            *dir / "encoder-model.onnx");
  // none takes the plain name without looking at the disk.
  EXPECT_EQ(onnx_session::resolve_model_file(dir->path(), "missing-model", Quantization::none),
            *dir / "missing-model.onnx");
  // Neither file exists, yet the plain path is returned: the lookup itself reports no error, and a
  // missing file shows up when the session is created.
  EXPECT_EQ(onnx_session::resolve_model_file(dir->path(), "missing-model", Quantization::fp16),
            *dir / "missing-model.onnx");

  // The global logger is reset before the last check, so the capture does not outlive this test.
  logging::install_logger(nullptr, logging::LogLevel::off);
  // Four lookups give two warnings: the variant that was found and the request for none log
  // nothing.
  EXPECT_THAT(sink->level_lines(),
              ElementsAre("WARN int8 model not found at " + (*dir / "encoder-model.int8.onnx").string() +
                              "; falling back to encoder-model.onnx",
                          "WARN fp16 model not found at " + (*dir / "missing-model.fp16.onnx").string() +
                              "; falling back to missing-model.onnx"));
}

TEST(QuantizationSuffix, NamesTheVariants) {
  EXPECT_EQ(quantization_suffix(Quantization::none), "");
  EXPECT_EQ(quantization_suffix(Quantization::fp16), "fp16");
  EXPECT_EQ(quantization_suffix(Quantization::int8), "int8");
  EXPECT_EQ(quantization_suffix(Quantization::int4), "int4");
  // The number is pinned besides the name, so reordering the enumerators fails here.
  EXPECT_EQ(static_cast<int>(Quantization::int4), 3);
}

TEST(CreateSession, LoadsAModelAndNamesWhatIsWrongOtherwise) {
  // A missing prerequisite fails the test with a hint instead of skipping it.
  ASSERT_TRUE(std::filesystem::exists(::nuvel::testing::build_paths::kOrtTestLibrary))
      << "ONNX Runtime library " << ::nuvel::testing::build_paths::kOrtTestLibrary
      << " is missing: run scripts/setup.sh";
  ASSERT_TRUE(std::filesystem::exists(::nuvel::testing::build_paths::kSileroTestModel))
      << "model " << ::nuvel::testing::build_paths::kSileroTestModel << " is missing: run scripts/setup.sh";
  ASSERT_EQ(::setenv("ORT_DYLIB_PATH", ::nuvel::testing::build_paths::kOrtTestLibrary, 1), 0);
  auto dir = testing::TempDir::create();
  ASSERT_TRUE(dir);

  // A good model comes first: it shows that the library works, so the failures below come from the
  // files.
  auto session = onnx_session::create_session(::nuvel::testing::build_paths::kSileroTestModel);
  ASSERT_TRUE(session) << session.error().message;

  const auto missing = *dir / "encoder-model.onnx";
  auto absent = onnx_session::create_session(missing);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message, "File at `" + missing.string() + "` does not exist");

  // This file exists, so it gets past the error above and fails for its content. Only its name is
  // looked for in the message.
  touch(*dir / "not-a-model.onnx", "this is not a model");
  auto garbage = onnx_session::create_session(*dir / "not-a-model.onnx");
  ASSERT_FALSE(garbage);
  EXPECT_THAT(garbage.error().message, HasSubstr("not-a-model.onnx"));
}

}  // namespace
}  // namespace nuvel::speech_recognizer
