/*
 * Runs a recurrent voice-activity model through ONNX Runtime, one fixed-length frame of audio at a
 * time. build_vad_session prepares the SileroVad; process_frame then feeds the model the frame
 * together with h_ and c_, and stores the states it gives back for the next frame. Frames must
 * therefore come in the order of the audio, and each call of is_speech or
 * belief_confirmed_on_level moves the state on, so a frame belongs to one of them, not both. reset
 * and rest replace the state between stretches of audio. Failures come back as a TranscribeError.
 */
#include "agent/speech/local_speech/silero_vad.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <system_error>

namespace nuvel::runtime::local_speech {
namespace {

using speech_recognizer::TranscribeError;
using speech_recognizer::TranscribeResult;

constexpr std::int64_t kFrameShape[] = {1, static_cast<std::int64_t>(silero_vad::kFrameSamples)};
// 2 x 1 x 64 makes 128 floats, which h_ and c_ must hold because the state tensors are laid
// directly over them.
constexpr std::int64_t kStateShape[] = {2, 1, 64};
constexpr std::int64_t kSampleRateShape[] = {1};
const std::string kInputNames[] = {"input", "sr", "h", "c"};

std::string shape_text(std::span<const std::int64_t> shape) {
  return fmt::format("[{}]", fmt::join(shape, ", "));
}

}  // namespace

// Failures before the session is created are config errors, later ones model_not_found or
// inference. The SileroVad is filled in only after every step has succeeded, so a caller gets a
// complete one or an error.
TranscribeResult<silero_vad::SileroVad> build_vad_session(const std::filesystem::path& model_file,
                                                          float threshold) {
  // The first ONNX Runtime call of the process loads the library, so its failure is this step's.
  auto runtime = onnx_runtime::shared_runtime();
  if (!runtime) return TranscribeError::config("ONNX Runtime session builder: " + runtime.error().message);
  const onnx_runtime::Runtime& ort = **runtime;
  auto options = onnx_runtime::create_session_options(ort);
  if (!options) return TranscribeError::config("ONNX Runtime session builder: " + options.error().message);
  if (auto r = onnx_runtime::set_optimization_level(ort, **options, 3); !r) {
    return TranscribeError::config("ONNX Runtime optimization level: " + r.error().message);
  }
  if (auto r = onnx_runtime::set_intra_op_threads(ort, **options, 1); !r) {
    return TranscribeError::config("ONNX Runtime intra threads: " + r.error().message);
  }
  if (auto r = onnx_runtime::set_inter_op_threads(ort, **options, 1); !r) {
    return TranscribeError::config("ONNX Runtime inter threads: " + r.error().message);
  }
  auto session = onnx_runtime::create_session(ort, **options, model_file);
  if (!session) {
    std::error_code ec;
    // The file is looked for only after loading failed, to tell a missing model from one that does
    // not load. With the error code, exists returns false instead of throwing when the path cannot
    // be examined.
    if (!std::filesystem::exists(model_file, ec))
      return TranscribeError::model_not_found(model_file.string());
    return TranscribeError::inference("failed to load VAD model: " + session.error().message);
  }
  auto outputs = onnx_runtime::output_names(ort, **session);
  if (!outputs) return TranscribeError::inference("failed to load VAD model: " + outputs.error().message);
  auto memory = onnx_runtime::cpu_memory_info(ort);
  if (!memory) return TranscribeError::inference("failed to load VAD model: " + memory.error().message);

  silero_vad::SileroVad vad;
  // Only the address of the shared runtime is kept, so the runtime must outlive the SileroVad.
  vad.runtime_ = &ort;
  vad.session_ = std::move(*session);
  vad.output_names_ = std::move(*outputs);
  vad.memory_ = std::move(*memory);
  vad.threshold_ = threshold;
  return vad;
}

namespace silero_vad {

TranscribeResult<float> SileroVad::process_frame(std::span<const float> frame) {
  if (frame.size() != kFrameSamples) {
    return TranscribeError::audio(fmt::format("expected {} samples, got {}", kFrameSamples, frame.size()));
  }
  const onnx_runtime::Runtime& ort = *runtime_;
  // The tensors borrow the frame and the state; ONNX Runtime only reads its inputs.
  std::span<float> samples(const_cast<float*>(frame.data()), frame.size());
  auto input = onnx_runtime::tensor_over(ort, *memory_, samples, kFrameShape);
  if (!input) return TranscribeError::inference("tensor input: " + input.error().message);
  auto sr = onnx_runtime::tensor_over(ort, *memory_, std::span<std::int64_t>(sample_rate_), kSampleRateShape);
  if (!sr) return TranscribeError::inference("tensor sr: " + sr.error().message);
  // This tensor and the next lie over the live state, so h_ and c_ may change only after the run
  // has returned.
  auto h = onnx_runtime::tensor_over(ort, *memory_, std::span<float>(h_), kStateShape);
  if (!h) return TranscribeError::inference("tensor h: " + h.error().message);
  auto c = onnx_runtime::tensor_over(ort, *memory_, std::span<float>(c_), kStateShape);
  if (!c) return TranscribeError::inference("tensor c: " + c.error().message);

  // The order must match kInputNames, since names and values are paired by position.
  const OrtValue* inputs[] = {input->get(), sr->get(), h->get(), c->get()};
  auto outputs = onnx_runtime::run(ort, *session_, kInputNames, inputs, output_names_);
  if (!outputs) return TranscribeError::inference(outputs.error().message);

  auto output_named = [&](std::string_view name) -> const OrtValue* {
    // Results come in the order of output_names_, so the position of a name there is the position
    // of its tensor.
    const auto it = std::find(output_names_.begin(), output_names_.end(), name);
    if (it == output_names_.end()) return nullptr;
    return (*outputs)[static_cast<std::size_t>(it - output_names_.begin())].get();
  };
  // Each state output replaces its state as soon as it has been read, so a later failure of the same frame
  // leaves the states that were already taken.
  auto take_state = [&](std::string_view name,
                        std::array<float, kStateValues>& state) -> TranscribeResult<void> {
    const OrtValue* value = output_named(name);
    if (value == nullptr) return TranscribeError::inference(fmt::format("missing output: {}", name));
    auto view = onnx_runtime::read_float_tensor(ort, *value);
    if (!view) return TranscribeError::inference(fmt::format("extract {}: {}", name, view.error().message));
    // The count guards the copy below, which would otherwise write past the end of the state array
    // or leave part of it old.
    if (view->elements.size() != kStateValues) {
      return TranscribeError::inference(
          fmt::format("reshape {}: {} elements of shape {} do not make [2, 1, 64]", name,
                      view->elements.size(), shape_text(view->shape)));
    }
    std::copy(view->elements.begin(), view->elements.end(), state.begin());
    return {};
  };
  if (auto r = take_state("hn", h_); !r) return r.error();
  if (auto r = take_state("cn", c_); !r) return r.error();

  const OrtValue* probability = output_named("output");
  if (probability == nullptr) return TranscribeError::inference("missing output: output");
  auto view = onnx_runtime::read_float_tensor(ort, *probability);
  if (!view) return TranscribeError::inference("extract output: " + view.error().message);
  // At least one row and one column are needed for [0, 0] to exist; that value is the first
  // element.
  if (view->shape.size() != 2 || view->shape[0] < 1 || view->shape[1] < 1 || view->elements.empty()) {
    return TranscribeError::inference(fmt::format(
        "output has shape {}; the model must give a probability at [0, 0]", shape_text(view->shape)));
  }
  return view->elements[0];
}

// Comparisons with NaN are false, so a probability or threshold that is not a number is no speech.
TranscribeResult<bool> SileroVad::is_speech(std::span<const float> frame) {
  auto probability = process_frame(frame);
  if (!probability) return probability.error();
  // A probability exactly at the threshold is not speech.
  return *probability > threshold_;
}

TranscribeResult<ConfirmedBelief> SileroVad::belief_confirmed_on_level(std::span<const float> frame) {
  auto probability = process_frame(frame);
  if (!probability) return probability.error();
  if (*probability > threshold_) return ConfirmedBelief::speech;
  // std::min keeps a threshold that is not a number, which then holds no speech as above.
  if (*probability > std::min(threshold_, kConfirmedOnLevelThreshold)) return ConfirmedBelief::weak;
  return ConfirmedBelief::none;
}

// Leaves rest_state_ alone, since the state after silence does not depend on what was heard
// before.
void SileroVad::reset() {
  h_.fill(0.0f);
  c_.fill(0.0f);
}

void SileroVad::rest() {
  if (!rest_state_) {
    // Starting from zeros keeps earlier audio out of the state that is stored for all later calls.
    reset();
    const std::array<float, kFrameSamples> silence{};
    for (int i = 0; i < kRestFrames; ++i) {
      // The probability is ignored; the call is made for its effect on h_ and c_. On failure the
      // state goes back to zeros and rest_state_ stays empty, so the next rest tries again.
      if (!process_frame(silence)) {
        reset();
        return;
      }
    }
    rest_state_.emplace(h_, c_);
  }
  // Later calls come straight here and copy the stored pair, without running the model.
  h_ = rest_state_->first;
  c_ = rest_state_->second;
}

}  // namespace silero_vad
}  // namespace nuvel::runtime::local_speech
