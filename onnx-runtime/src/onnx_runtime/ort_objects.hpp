// Owned ONNX Runtime objects and the few calls that the models of this program make, each returning its
// result or an Error whose message is ONNX Runtime's own. Nothing here throws.
//
// Threading: every object belongs to its creator; a session may be run from one thread at a time here
// (the callers each own theirs). Tensors made over caller memory borrow it: the memory must outlive the
// tensor and is not copied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "onnx_runtime/ort_library.hpp"
#include "support/result.hpp"

namespace nuvel::onnx_runtime {

template <class T, void (*Release)(const OrtApi&, T*)>
struct OrtDeleter {
  const OrtApi* api = nullptr;
  void operator()(T* object) const {
    if (object != nullptr) Release(*api, object);
  }
};

namespace detail {
inline void release_session(const OrtApi& api, OrtSession* p) { api.ReleaseSession(p); }
inline void release_options(const OrtApi& api, OrtSessionOptions* p) { api.ReleaseSessionOptions(p); }
inline void release_value(const OrtApi& api, OrtValue* p) { api.ReleaseValue(p); }
inline void release_memory_info(const OrtApi& api, OrtMemoryInfo* p) { api.ReleaseMemoryInfo(p); }
}  // namespace detail

using Session = std::unique_ptr<OrtSession, OrtDeleter<OrtSession, detail::release_session>>;
using SessionOptions =
    std::unique_ptr<OrtSessionOptions, OrtDeleter<OrtSessionOptions, detail::release_options>>;
using Value = std::unique_ptr<OrtValue, OrtDeleter<OrtValue, detail::release_value>>;
using MemoryInfo = std::unique_ptr<OrtMemoryInfo, OrtDeleter<OrtMemoryInfo, detail::release_memory_info>>;

// Nothing for a null status; otherwise its message, and the status is released.
Result<void> check(const Runtime& runtime, OrtStatus* status);

Result<SessionOptions> create_session_options(const Runtime& runtime);
Result<void> set_optimization_level(const Runtime& runtime, OrtSessionOptions& options, int level);
Result<void> set_intra_op_threads(const Runtime& runtime, OrtSessionOptions& options, int threads);
Result<void> set_inter_op_threads(const Runtime& runtime, OrtSessionOptions& options, int threads);
// Registers the CPU provider, with or without its memory arena; an error when the library lacks it.
Result<void> append_cpu_provider(const Runtime& runtime, OrtSessionOptions& options, bool use_arena);

Result<Session> create_session(const Runtime& runtime, const OrtSessionOptions& options,
                               const std::filesystem::path& model_file);

// The declared input and output names of a session, in declaration order.
Result<std::vector<std::string>> input_names(const Runtime& runtime, const OrtSession& session);
Result<std::vector<std::string>> output_names(const Runtime& runtime, const OrtSession& session);

// The declared shape of the session's input `name` (a dimension without a fixed size is -1). Nothing when
// the session has no input of that name; an error when the input is not a tensor.
Result<std::optional<std::vector<std::int64_t>>> declared_input_shape(const Runtime& runtime,
                                                                      const OrtSession& session,
                                                                      std::string_view name);

// The CPU memory description that tensors over caller memory use.
Result<MemoryInfo> cpu_memory_info(const Runtime& runtime);

// A tensor of `shape` over `data`, which must hold exactly the product of the shape's dimensions.
Result<Value> tensor_over(const Runtime& runtime, const OrtMemoryInfo& memory, std::span<float> data,
                          std::span<const std::int64_t> shape);
Result<Value> tensor_over(const Runtime& runtime, const OrtMemoryInfo& memory, std::span<std::int32_t> data,
                          std::span<const std::int64_t> shape);
Result<Value> tensor_over(const Runtime& runtime, const OrtMemoryInfo& memory, std::span<std::int64_t> data,
                          std::span<const std::int64_t> shape);

// Runs the session with the named inputs and returns the named outputs in the same order.
Result<std::vector<Value>> run(const Runtime& runtime, OrtSession& session,
                               std::span<const std::string> input_names,
                               std::span<const OrtValue* const> inputs,
                               std::span<const std::string> output_names);

// A 32-bit float tensor read in place: its elements in row-major order and its shape. It borrows the
// value's memory. An error when the value is not a tensor of 32-bit floats.
struct FloatTensorView {
  std::span<const float> elements;
  std::vector<std::int64_t> shape;
};
Result<FloatTensorView> read_float_tensor(const Runtime& runtime, const OrtValue& value);

// The same for a tensor of 64-bit integers.
struct Int64TensorView {
  std::span<const std::int64_t> elements;
  std::vector<std::int64_t> shape;
};
Result<Int64TensorView> read_int64_tensor(const Runtime& runtime, const OrtValue& value);

}  // namespace nuvel::onnx_runtime
