// The local speech recogniser: a transducer model exported as three ONNX models (the log-mel feature
// extractor "nemo128.onnx", the encoder and the decoder with its joint network) and a vocabulary. load_model
// reads a model folder once; transcribe turns one utterance of 16 kHz mono samples (floats on a full scale
// of ±1) into its transcript with timed segments by greedy decoding, one frame at a time.
//
// Threading: load_model and transcribe block (file I/O, model loading, inference). A ParakeetModel belongs
// to the thread that loaded it and is used by it alone, one utterance at a time; ONNX Runtime may use its
// own threads inside a run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "onnx_runtime/ort_objects.hpp"
#include "speech_recognizer/token_text.hpp"
#include "speech_recognizer/onnx_session/session.hpp"
#include "speech_recognizer/transcribe_error.hpp"

namespace nuvel::speech_recognizer {

inline constexpr std::string_view kEncoderBaseName = "encoder-model";
inline constexpr std::string_view kDecoderJointBaseName = "decoder_joint-model";
inline constexpr std::string_view kPreprocessorFileName = "nemo128.onnx";
inline constexpr std::string_view kVocabularyFileName = "vocab.txt";

// 0.25 s of silence put before every utterance.
inline constexpr std::size_t kLeadingSilenceSamples = 4000;
// Non-blank tokens the decoder may emit at one encoder frame before it moves on.
inline constexpr std::size_t MAX_SYMBOLS_PER_FRAME = 10;

struct TranscribeOptions {
  std::optional<TimestampGranularity> granularity;  // absent: token
};

class ParakeetModel;

namespace parakeet {

// Loads the encoder and the decoder-joint network (the quantised files, falling back to the plain ones),
// the feature extractor and the vocabulary, in that order. Failures: Inference with ONNX Runtime's message
// (or "File at `<path>` does not exist"); Io for the vocabulary ("Missing <blk> token in vocabulary" when it
// names no blank). Logs "Loaded vocabulary with <n> tokens, blank_idx=<id>".
TranscribeResult<ParakeetModel> load_model(const std::filesystem::path& folder, Quantization quantization);

// Runs the three models on a waveform [1, N] with its length [1] and decodes every batch row greedily.
// Failures are Inference errors: ONNX Runtime's message, "Missing output: <name>", "Missing input:
// input_states_1" (or 2), "Failed to get tensor shape for input_states_1" (or 2), a decoder state input
// whose declared shape is not [fixed, any, fixed], an encoder output that is not three-dimensional, and a
// new decoder state that is not three-dimensional. An encoded length beyond the row's frames decodes the
// frames there are.
TranscribeResult<std::vector<PipelineOutput>> run_pipeline(ParakeetModel& model, std::span<float> waveform,
                                                           std::span<std::int64_t> lengths);

// The transcript of one utterance: 4000 zeros, then the samples, through run_pipeline; the first row's text
// with its segments. "No transcription result returned" (Inference) when there is no row.
TranscribeResult<TranscriptionResult> transcribe(ParakeetModel& model, std::span<const float> samples,
                                                 const std::optional<TranscribeOptions>& options);

}  // namespace parakeet

class ParakeetModel {
 public:
  ParakeetModel(ParakeetModel&&) noexcept = default;
  ParakeetModel& operator=(ParakeetModel&&) noexcept = default;

  std::size_t vocabulary_size() const { return vocabulary_.size(); }
  std::int32_t blank_id() const { return blank_id_; }
  const std::vector<std::string>& vocabulary() const { return vocabulary_; }

 private:
  friend TranscribeResult<ParakeetModel> parakeet::load_model(const std::filesystem::path&, Quantization);
  friend TranscribeResult<std::vector<PipelineOutput>> parakeet::run_pipeline(ParakeetModel&,
                                                                              std::span<float>,
                                                                              std::span<std::int64_t>);
  ParakeetModel() = default;

  const onnx_runtime::Runtime* runtime_ = nullptr;
  onnx_runtime::Session encoder_;
  onnx_runtime::Session decoder_joint_;
  onnx_runtime::Session preprocessor_;
  std::vector<std::string> vocabulary_;
  std::int32_t blank_id_ = 0;
  onnx_runtime::MemoryInfo memory_;
};

}  // namespace nuvel::speech_recognizer
