/*
 * Turns a waveform into text by chaining three ONNX sessions: the preprocessor makes features, the
 * encoder turns them into frames, and the decoder-joint network is run repeatedly to pick tokens
 * from those frames. load_model fills a ParakeetModel with the sessions, vocabulary, runtime and
 * memory description that run_pipeline then needs. transcribe pads the samples, calls run_pipeline
 * and shapes its first result into segments and text. Decoder state and the last token live only
 * inside decode_row, so nothing carries over from one row or utterance to the next. Errors from
 * the ONNX Runtime wrappers are converted to TranscribeError on the way out.
 */
#include "speech_recognizer/parakeet/parakeet.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <limits>

#include "speech_recognizer/tokens.hpp"
#include "support/log.hpp"

namespace nuvel::speech_recognizer {
namespace {

namespace ort = onnx_runtime;

// A decoder state far larger than any real model's (2 × 640 values) is a broken model, refused before it
// is allocated.
constexpr std::int64_t kMaxStateValues = std::int64_t{1} << 24;

TranscribeError inference(const Error& error) { return TranscribeError::inference(error.message); }

std::string shape_text(std::span<const std::int64_t> shape) {
  return fmt::format("[{}]", fmt::join(shape, ", "));
}

// The outputs of one run, looked up by name.
class RunOutputs {
 public:
  RunOutputs(std::vector<std::string> names, std::vector<ort::Value> values)
      : names_(std::move(names)), values_(std::move(values)) {}

  // Pairs names_[i] with values_[i] by position, and a name whose value is empty counts as
  // missing. The pointer returned points into this object, so it must not be used after the
  // RunOutputs is gone.
  TranscribeResult<ort::Value*> find(std::string_view name) {
    for (std::size_t i = 0; i < names_.size(); ++i) {
      if (names_[i] == name && values_[i]) return &values_[i];
    }
    return TranscribeError::inference(fmt::format("Missing output: {}", name));
  }

 private:
  std::vector<std::string> names_;
  std::vector<ort::Value> values_;
};

// Runs the session with the named inputs, fetching every output it declares.
TranscribeResult<RunOutputs> run_all(const ort::Runtime& runtime, OrtSession& session,
                                     std::span<const std::string> input_names,
                                     std::span<const OrtValue* const> inputs) {
  // The same list of names is used for the request and for the lookup, which keeps each value
  // beside its own name.
  auto names = ort::output_names(runtime, session);
  if (!names) return inference(names.error());
  auto values = ort::run(runtime, session, input_names, inputs, *names);
  if (!values) return inference(values.error());
  return RunOutputs(std::move(*names), std::move(*values));
}

// The zeros of one decoder state: [first declared dimension, 1, third declared dimension].
struct DecoderState {
  std::vector<float> zeros;
  std::array<std::int64_t, 3> shape{};
};

// Builds the all-zero state that a row starts from, sized by what the model itself declares for
// the input, with the batch dimension set to 1.
TranscribeResult<DecoderState> initial_state(const ort::Runtime& runtime, const OrtSession& session,
                                             std::string_view name) {
  auto declared = ort::declared_input_shape(runtime, session, name);
  // Two different failures: the query itself failed here, while on the next line it succeeded but
  // found no input of that name.
  if (!declared) return TranscribeError::inference(fmt::format("Failed to get tensor shape for {}", name));
  if (!*declared) return TranscribeError::inference(fmt::format("Missing input: {}", name));
  // The size test below divides the limit instead of multiplying the dimensions, so huge declared
  // sizes cannot overflow; the checks for positive values come first and rule out division by
  // zero. With a width of 640 up to 26214 rows pass, and a [2, batch, 640] state becomes 1280
  // zeros.
  const std::vector<std::int64_t>& dims = **declared;
  // Only the batch dimension may be left open: the state's own sizes have to be known to make it.
  if (dims.size() != 3 || dims[0] <= 0 || dims[2] <= 0 || dims[0] > kMaxStateValues / dims[2]) {
    return TranscribeError::inference(
        fmt::format("{} declares shape {}; expected [rows, batch, width] with fixed rows and width", name,
                    shape_text(dims)));
  }
  DecoderState state;
  state.shape = {dims[0], 1, dims[2]};
  state.zeros.assign(static_cast<std::size_t>(dims[0] * dims[2]), 0.0f);
  return state;
}

// Parallel lists: frames[i] is the encoder frame at which ids[i] was emitted. Frame numbers never
// decrease, and one may repeat when a frame yields several tokens.
struct RowTokens {
  std::vector<std::int32_t> ids;
  std::vector<std::size_t> frames;
};

// Greedy decoding of one row: `frames` holds `count` contiguous frames of `dimension` values.
TranscribeResult<RowTokens> decode_row(const ort::Runtime& runtime, OrtSession& decoder_joint,
                                       const OrtMemoryInfo& memory, std::span<const float> frames,
                                       std::size_t dimension, std::size_t count, std::size_t vocabulary_size,
                                       std::int32_t blank_id) {
  // Made afresh for every row. Both are declared before the tensors laid over their zeros, so the
  // buffers are destroyed after them.
  NUVEL_TRY(state_1, initial_state(runtime, decoder_joint, "input_states_1"));
  NUVEL_TRY(state_2, initial_state(runtime, decoder_joint, "input_states_2"));
  auto first_1 = ort::tensor_over(runtime, memory, std::span<float>(state_1.zeros), state_1.shape);
  if (!first_1) return inference(first_1.error());
  auto first_2 = ort::tensor_over(runtime, memory, std::span<float>(state_2.zeros), state_2.shape);
  if (!first_2) return inference(first_2.error());
  // Holds the state fed to the next step: zeros at first, then the network's own outputs, replaced
  // only when a token is emitted.
  ort::Value states[2] = {std::move(*first_1), std::move(*first_2)};

  static const std::array<std::string, 5> kInputNames = {"encoder_outputs", "targets", "target_length",
                                                         "input_states_1", "input_states_2"};
  const std::array<std::int64_t, 3> frame_shape = {1, static_cast<std::int64_t>(dimension), 1};
  const std::array<std::int64_t, 2> targets_shape = {1, 1};
  const std::array<std::int64_t, 1> length_shape = {1};
  std::vector<float> frame(dimension);
  std::array<std::int32_t, 1> targets{};
  std::array<std::int32_t, 1> target_length{};

  RowTokens row;
  std::size_t t = 0;
  std::size_t emitted_here = 0;
  // Each pass either moves to the next frame or emits a token, and emissions are capped per frame,
  // so the loop ends after at most MAX_SYMBOLS_PER_FRAME passes per frame: 3 frames take at most
  // 30 runs.
  while (t < count) {
    std::copy_n(frames.begin() + static_cast<std::ptrdiff_t>(t * dimension), dimension, frame.begin());
    // The network is conditioned on the last emitted token; before there is one, the blank stands
    // in for it.
    targets[0] = row.ids.empty() ? blank_id : row.ids.back();
    target_length[0] = 1;
    auto frame_value = ort::tensor_over(runtime, memory, std::span<float>(frame), frame_shape);
    if (!frame_value) return inference(frame_value.error());
    auto targets_value = ort::tensor_over(runtime, memory, std::span<std::int32_t>(targets), targets_shape);
    if (!targets_value) return inference(targets_value.error());
    auto length_value =
        ort::tensor_over(runtime, memory, std::span<std::int32_t>(target_length), length_shape);
    if (!length_value) return inference(length_value.error());
    const std::array<const OrtValue*, 5> inputs = {frame_value->get(), targets_value->get(),
                                                   length_value->get(), states[0].get(), states[1].get()};
    NUVEL_TRY(outputs, run_all(runtime, decoder_joint, kInputNames, inputs));
    NUVEL_TRY(logits_value, outputs.find("outputs"));
    NUVEL_TRY(next_1, outputs.find("output_states_1"));
    NUVEL_TRY(next_2, outputs.find("output_states_2"));
    auto logits = ort::read_float_tensor(runtime, **logits_value);
    if (!logits) return inference(logits.error());
    // Guards the division by the batch size further down.
    if (logits->shape.empty() || logits->shape[0] <= 0) {
      return TranscribeError::inference(
          fmt::format("joint outputs have shape {}; expected a batch axis", shape_text(logits->shape)));
    }
    // Both new states are checked on every step, even when a blank is then chosen and they are
    // dropped, so a malformed state is reported at once and not only after the first token.
    for (ort::Value* next : {next_1, next_2}) {
      auto state = ort::read_float_tensor(runtime, **next);
      if (!state) return inference(state.error());
      if (state->shape.size() != 3) {
        const std::string_view name = next == next_1 ? "output_states_1" : "output_states_2";
        return TranscribeError::inference(
            fmt::format("{} has shape {}; expected three dimensions", name, shape_text(state->shape)));
      }
    }
    // The first batch row; past the vocabulary come the duration scores, which play no part here.
    const std::size_t row_values = logits->elements.size() / static_cast<std::size_t>(logits->shape[0]);
    // With a row of 12 values and a vocabulary of 9, only the first 9 are compared. A row shorter
    // than the vocabulary is taken whole.
    const std::span<const float> scores = logits->elements.subspan(0, std::min(row_values, vocabulary_size));
    // The blank is the answer when there are no scores at all. Otherwise k == 0 replaces it before
    // any comparison, so scores is never indexed with a blank id that may lie past its end. Scores
    // of 0.1, 0.7, 0.7 select 0, then 1, then 2.
    std::int32_t chosen = blank_id;
    for (std::size_t k = 0; k < scores.size(); ++k) {
      // >= so that the highest index wins a tie.
      if (k == 0 || scores[k] >= scores[static_cast<std::size_t>(chosen)])
        chosen = static_cast<std::int32_t>(k);
    }
    // On a token, the state advances but t stays, so the same frame is asked again with the new
    // context. On a blank, the old state and last token are kept and only the frame changes. The
    // states are moved out here because outputs, which owns them, ends with this pass.
    if (chosen != blank_id) {
      states[0] = std::move(*next_1);
      states[1] = std::move(*next_2);
      row.ids.push_back(chosen);
      row.frames.push_back(t);
      // The cap stops a network that never answers blank from holding the loop on one frame. The
      // tenth token is still kept, along with its state.
      if (++emitted_here == MAX_SYMBOLS_PER_FRAME) {
        ++t;
        emitted_here = 0;
      }
    } else {
      ++t;
      emitted_here = 0;
    }
  }
  return row;
}

}  // namespace

namespace parakeet {

TranscribeResult<ParakeetModel> load_model(const std::filesystem::path& folder, Quantization quantization) {
  const auto encoder_path = onnx_session::resolve_model_file(folder, kEncoderBaseName, quantization);
  const auto decoder_path = onnx_session::resolve_model_file(folder, kDecoderJointBaseName, quantization);
  // The quantization is not applied to the preprocessor, which has a single fixed file name.
  const auto preprocessor_path = folder / kPreprocessorFileName;
  // Filled step by step; an early return destroys whatever has been loaded so far, so a caller
  // never receives a partly loaded model.
  ParakeetModel model;
  auto encoder = onnx_session::create_session(encoder_path);
  if (!encoder) return inference(encoder.error());
  model.encoder_ = std::move(*encoder);
  auto decoder_joint = onnx_session::create_session(decoder_path);
  if (!decoder_joint) return inference(decoder_joint.error());
  model.decoder_joint_ = std::move(*decoder_joint);
  auto preprocessor = onnx_session::create_session(preprocessor_path);
  if (!preprocessor) return inference(preprocessor.error());
  model.preprocessor_ = std::move(*preprocessor);

  auto vocabulary = load_vocabulary(folder / kVocabularyFileName);
  if (!vocabulary) return TranscribeError::io(vocabulary.error().message);
  // Decoding cannot work without a blank: it is both the first target and the signal to move to
  // the next frame.
  if (!vocabulary->blank_id) return TranscribeError::io("Missing <blk> token in vocabulary");
  model.vocabulary_ = std::move(vocabulary->tokens);
  // Ids are bounded far below 2^31 when the vocabulary is read.
  model.blank_id_ = static_cast<std::int32_t>(*vocabulary->blank_id);

  // The sessions above have loaded the library; these cannot fail for want of it.
  auto runtime = ort::shared_runtime();
  if (!runtime) return inference(runtime.error());
  // A plain pointer to the shared runtime, which the model does not own.
  model.runtime_ = *runtime;
  auto memory = ort::cpu_memory_info(*model.runtime_);
  if (!memory) return inference(memory.error());
  model.memory_ = std::move(*memory);

  logging::log_info(onnx_session::kLogTarget, fmt::format("Loaded vocabulary with {} tokens, blank_idx={}",
                                                          model.vocabulary_.size(), model.blank_id_));
  return model;
}

TranscribeResult<std::vector<PipelineOutput>> run_pipeline(ParakeetModel& model, std::span<float> waveform,
                                                           std::span<std::int64_t> lengths) {
  const ort::Runtime& runtime = *model.runtime_;
  const OrtMemoryInfo& memory = *model.memory_;

  // The batch axis is fixed at 1, so the whole span is taken as a single utterance.
  const std::array<std::int64_t, 2> waveform_shape = {1, static_cast<std::int64_t>(waveform.size())};
  const std::array<std::int64_t, 1> lengths_shape = {static_cast<std::int64_t>(lengths.size())};
  auto waveform_value = ort::tensor_over(runtime, memory, waveform, waveform_shape);
  if (!waveform_value) return inference(waveform_value.error());
  auto lengths_value = ort::tensor_over(runtime, memory, lengths, lengths_shape);
  if (!lengths_value) return inference(lengths_value.error());
  static const std::array<std::string, 2> kPreprocessorInputs = {"waveforms", "waveforms_lens"};
  const std::array<const OrtValue*, 2> preprocessor_inputs = {waveform_value->get(), lengths_value->get()};
  NUVEL_TRY(features, run_all(runtime, *model.preprocessor_, kPreprocessorInputs, preprocessor_inputs));
  NUVEL_TRY(features_value, features.find("features"));
  NUVEL_TRY(features_lens_value, features.find("features_lens"));
  // The features go to the encoder as they are; reading them only checks their element types.
  if (auto f = ort::read_float_tensor(runtime, **features_value); !f) return inference(f.error());
  if (auto l = ort::read_int64_tensor(runtime, **features_lens_value); !l) return inference(l.error());

  static const std::array<std::string, 2> kEncoderInputs = {"audio_signal", "length"};
  // These pointers refer to values owned by features, which therefore has to stay alive until the
  // encoder run has returned.
  const std::array<const OrtValue*, 2> encoder_inputs = {features_value->get(), features_lens_value->get()};
  NUVEL_TRY(encoded, run_all(runtime, *model.encoder_, kEncoderInputs, encoder_inputs));
  NUVEL_TRY(outputs_value, encoded.find("outputs"));
  NUVEL_TRY(encoded_lengths_value, encoded.find("encoded_lengths"));
  auto outputs = ort::read_float_tensor(runtime, **outputs_value);
  if (!outputs) return inference(outputs.error());
  auto encoded_lengths = ort::read_int64_tensor(runtime, **encoded_lengths_value);
  if (!encoded_lengths) return inference(encoded_lengths.error());
  // The three dimensions are read by index next, so their number has to be settled first.
  if (outputs->shape.size() != 3) {
    return TranscribeError::inference(fmt::format(
        "encoder outputs have shape {}; expected [batch, dimension, frames]", shape_text(outputs->shape)));
  }
  const auto rows = static_cast<std::size_t>(outputs->shape[0]);
  const auto dimension = static_cast<std::size_t>(outputs->shape[1]);
  const auto frames = static_cast<std::size_t>(outputs->shape[2]);

  std::vector<PipelineOutput> results;
  // Taking the smaller count keeps both the row slice and the length lookup in range when the two
  // outputs disagree; rows without a length are not decoded.
  const std::size_t pairs = std::min(rows, encoded_lengths->elements.size());
  // One buffer serves all rows: they share a size, and each pass overwrites every element.
  std::vector<float> by_frame(frames * dimension);
  for (std::size_t b = 0; b < pairs; ++b) {
    // [D, T] to [T, D], so that each frame is one contiguous vector.
    const std::span<const float> row = outputs->elements.subspan(b * dimension * frames, dimension * frames);
    // For D = 2 and T = 3, the row a0 a1 a2 b0 b1 b2 becomes a0 b0 a1 b1 a2 b2: b0 moves from
    // row[3] to by_frame[1]. Frame t then starts at t * dimension, which is where decode_row
    // copies it from.
    for (std::size_t d = 0; d < dimension; ++d) {
      for (std::size_t t = 0; t < frames; ++t) by_frame[t * dimension + d] = row[d * frames + t];
    }
    // A length past the tensor would read beyond the last frame.
    const std::int64_t length = encoded_lengths->elements[b];
    // The sign is tested before the cast, since -1 as an unsigned value would be huge and select
    // every frame. A length of 130 with 125 frames gives 125.
    const std::size_t count = length <= 0 ? 0 : std::min(static_cast<std::size_t>(length), frames);
    // A failure in one row ends the whole call, and the results of earlier rows are discarded. A
    // count of 0 is no failure: it gives empty token lists, and the row still adds a result.
    NUVEL_TRY(tokens, decode_row(runtime, *model.decoder_joint_, memory, by_frame, dimension, count,
                                 model.vocabulary_.size(), model.blank_id_));
    results.push_back(build_pipeline_output(model.vocabulary_, tokens.ids, tokens.frames));
  }
  return results;
}

TranscribeResult<TranscriptionResult> transcribe(ParakeetModel& model, std::span<const float> samples,
                                                 const std::optional<TranscribeOptions>& options) {
  // The vector starts as zeros and the samples are copied in after the leading part, so 16000
  // samples make a waveform of 20000 values. Empty input still gives 4000 zeros to run on.
  std::vector<float> waveform(kLeadingSilenceSamples + samples.size(), 0.0f);
  std::copy(samples.begin(), samples.end(), waveform.begin() + kLeadingSilenceSamples);
  // The length given to the model includes the leading silence; the bare sample count would cut
  // the end off the utterance.
  std::array<std::int64_t, 1> lengths = {static_cast<std::int64_t>(waveform.size())};
  NUVEL_TRY(outputs, run_pipeline(model, waveform, lengths));
  if (outputs.empty()) return TranscribeError::inference("No transcription result returned");
  PipelineOutput& first = outputs.front();
  TranscriptionResult result;
  // Missing options and options without a granularity are passed on alike, as nullopt. The
  // segments are built while first is still whole, because the next line moves its text away.
  result.segments = build_segments(first, options ? options->granularity : std::nullopt);
  result.text = std::move(first.text);
  return result;
}

}  // namespace parakeet
}  // namespace nuvel::speech_recognizer
