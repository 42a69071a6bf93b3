/*
 * Turns a model folder, a base name and a quantization into a file path, and opens a path as an
 * ONNX Runtime session. The first step only warns when the wanted variant is absent; the second is
 * the one that refuses a missing file.
 */
#include "speech_recognizer/onnx_session/session.hpp"

#include <fmt/format.h>

#include <system_error>

#include "support/log.hpp"

namespace nuvel::speech_recognizer {

std::string_view quantization_suffix(Quantization quantization) {
  switch (quantization) {
    case Quantization::none:
      return "";
    case Quantization::fp16:
      return "fp16";
    case Quantization::int8:
      return "int8";
    case Quantization::int4:
      return "int4";
  }
  // Reached only by a value outside the enumerators, since every named one returns from the
  // switch.
  return "";
}

namespace onnx_session {

std::filesystem::path resolve_model_file(const std::filesystem::path& folder, std::string_view base_name,
                                         Quantization quantization) {
  const std::string plain_name = fmt::format("{}.onnx", base_name);
  // The empty suffix would otherwise give a name with a double dot, such as "encoder-model..onnx".
  if (quantization == Quantization::none) return folder / plain_name;
  const std::string_view suffix = quantization_suffix(quantization);
  const auto candidate = folder / fmt::format("{}.{}.onnx", base_name, suffix);
  // With an error code the query does not throw; a failed query counts as absent and takes the
  // fallback.
  std::error_code ec;
  if (std::filesystem::exists(candidate, ec)) return candidate;
  logging::log_warn(kLogTarget, fmt::format("{} model not found at {}; falling back to {}", suffix,
                                            candidate.string(), plain_name));
  return folder / plain_name;
}

Result<onnx_runtime::Session> create_session(const std::filesystem::path& model_file) {
  NUVEL_TRY(runtime, onnx_runtime::shared_runtime());
  NUVEL_TRY(options, onnx_runtime::create_session_options(*runtime));
  // A failure here ends the call, whereas a missing CPU provider below is only logged.
  if (auto level = onnx_runtime::set_optimization_level(*runtime, *options, kGraphOptimizationLevel);
      !level) {
    return level.error();
  }
  if (auto cpu = onnx_runtime::append_cpu_provider(*runtime, *options, false); !cpu) {
    logging::log_debug(kLogTarget,
                       "CPU execution provider not registered; using the default: " + cpu.error().message);
  }
  std::error_code ec;
  if (!std::filesystem::exists(model_file, ec)) {
    return fail(fmt::format("File at `{}` does not exist", model_file.string()));
  }
  return onnx_runtime::create_session(*runtime, *options, model_file);
}

}  // namespace onnx_session
}  // namespace nuvel::speech_recognizer
