// Which file of a model to load, and how the recogniser's ONNX Runtime sessions are made. The first
// session created in the process loads ONNX Runtime itself (onnx_runtime::shared_runtime).
//
// Threading: both functions may be called from any thread; create_session blocks while the library loads
// and the model is read and optimised. A session belongs to the thread that uses it.
#pragma once

#include <filesystem>
#include <string_view>

#include "onnx_runtime/ort_objects.hpp"
#include "support/result.hpp"

namespace nuvel::speech_recognizer {

// The model file variant, in this order with values 0 to 3.
enum class Quantization { none = 0, fp16 = 1, int8 = 2, int4 = 3 };

// "fp16", "int8", "int4"; empty for none.
std::string_view quantization_suffix(Quantization quantization);

namespace onnx_session {

inline constexpr std::string_view kLogTarget = "speech_recognizer";
// The layout optimisation level of ONNX Runtime's scale (extended is 2, all is 99).
inline constexpr int kGraphOptimizationLevel = 3;

// folder/<base>.onnx for none. Otherwise folder/<base>.<suffix>.onnx when that file exists, and else, after
// the warning "<suffix> model not found at <candidate>; falling back to <base>.onnx", folder/<base>.onnx
// without checking that it exists. Never fails.
std::filesystem::path resolve_model_file(const std::filesystem::path& folder, std::string_view base_name,
                                         Quantization quantization);

// A session of the file with the layout optimisation level and the CPU provider without its memory arena
// (a provider that cannot be registered leaves ONNX Runtime's default). A file that does not exist fails
// before ONNX Runtime is asked, with "File at `<path>` does not exist". Other failures carry ONNX Runtime's
// message, or the library loader's when ONNX Runtime cannot be loaded.
Result<onnx_runtime::Session> create_session(const std::filesystem::path& model_file);

}  // namespace onnx_session
}  // namespace nuvel::speech_recognizer
