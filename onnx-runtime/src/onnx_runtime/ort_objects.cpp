/*
 * Turns ONNX Runtime's C calls into owned objects and Result values. The calls made through the
 * API table of a loaded Runtime go through one check, which turns a returned status into an Error,
 * and successful handles are wrapped with a deleter that points back to the same table. A typical
 * path prepares options, opens a session, lays tensors over caller buffers, runs the session and
 * reads its outputs in place. Tensors and views borrow memory instead of copying it, so a buffer
 * must outlive its tensor and a tensor must outlive its views.
 */
#include "onnx_runtime/ort_objects.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace nuvel::onnx_runtime {
namespace {

// Shared body of the tensor_over overloads. The caller supplies both T and the matching ONNX
// element type, and nothing here compares the two, so a new overload must pair them correctly.
template <class T>
Result<Value> make_tensor(const Runtime& runtime, const OrtMemoryInfo& memory, std::span<T> data,
                          std::span<const std::int64_t> shape, ONNXTensorElementDataType type) {
  // Starting from 1 makes an empty shape a scalar that needs one element. Shape {2, 3} needs 1 * 2
  // * 3 = 6, and a zero dimension needs an empty span.
  std::size_t expected = 1;
  for (const auto dimension : shape) {
    // Tested before the cast, which would turn -1 into a huge unsigned factor. A declared shape
    // can contain -1, so its open dimensions must be filled in before it is used here.
    if (dimension < 0) return fail(fmt::format("negative tensor dimension {}", dimension));
    expected *= static_cast<std::size_t>(dimension);
  }
  if (expected != data.size()) {
    return fail(fmt::format("tensor shape holds {} elements but {} were given", expected, data.size()));
  }
  OrtValue* value = nullptr;
  // The library takes the buffer's length in bytes, not elements: six floats are passed as 24.
  auto status =
      check(runtime, runtime.api().CreateTensorWithDataAsOrtValue(&memory, data.data(), data.size_bytes(),
                                                                  shape.data(), shape.size(), type, &value));
  if (!status) return status.error();
  return Value(value, {&runtime.api()});
}

using NameGetter = OrtStatus*(ORT_API_CALL*)(const OrtSession*, size_t, OrtAllocator*, char**);
using CountGetter = OrtStatus*(ORT_API_CALL*)(const OrtSession*, size_t*);

// Input and output names are fetched by the same steps, so the caller passes the matching pair of
// API functions. Position i in the result is the session's index i, which declared_input_shape
// relies on.
Result<std::vector<std::string>> names(const Runtime& runtime, const OrtSession& session,
                                       CountGetter count_of, NameGetter name_of) {
  const OrtApi& api = runtime.api();
  OrtAllocator* allocator = nullptr;
  if (auto s = check(runtime, api.GetAllocatorWithDefaultOptions(&allocator)); !s) return s.error();
  std::size_t count = 0;
  if (auto s = check(runtime, count_of(&session, &count)); !s) return s.error();
  std::vector<std::string> result;
  result.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    char* name = nullptr;
    if (auto s = check(runtime, name_of(&session, i, allocator, &name)); !s) return s.error();
    // The string is copied first because the library allocated the name and the next call frees
    // it.
    result.emplace_back(name);
    // Freeing with the default allocator cannot fail in a way that matters here.
    if (OrtStatus* freed = api.AllocatorFree(allocator, name)) api.ReleaseStatus(freed);
  }
  return result;
}

struct RawTensorView {
  const void* data = nullptr;
  std::size_t count = 0;
  std::vector<std::int64_t> shape;
};

// The elements of a tensor of `wanted` element type, read in place.
Result<RawTensorView> read_tensor(const Runtime& runtime, const OrtValue& value,
                                  ONNXTensorElementDataType wanted, std::string_view wanted_name) {
  const OrtApi& api = runtime.api();
  int is_tensor = 0;
  if (auto s = check(runtime, api.IsTensor(&value, &is_tensor)); !s) return s.error();
  if (is_tensor == 0) return fail("the value is not a tensor");
  OrtTensorTypeAndShapeInfo* info = nullptr;
  if (auto s = check(runtime, api.GetTensorTypeAndShape(&value, &info)); !s) return s.error();
  // Owned from here on, so that each early return below releases the info.
  std::unique_ptr<OrtTensorTypeAndShapeInfo, decltype(api.ReleaseTensorTypeAndShapeInfo)> owned(
      info, api.ReleaseTensorTypeAndShapeInfo);
  ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  if (auto s = check(runtime, api.GetTensorElementType(info, &type)); !s) return s.error();
  // This check is what makes the casts from void in the typed readers valid.
  if (type != wanted) {
    return fail(fmt::format("the tensor holds element type {}, not {}", static_cast<int>(type), wanted_name));
  }
  std::size_t rank = 0;
  if (auto s = check(runtime, api.GetDimensionsCount(info, &rank)); !s) return s.error();
  RawTensorView view;
  // GetDimensions writes into the caller's array, so the vector must already have rank entries.
  view.shape.resize(rank);
  if (auto s = check(runtime, api.GetDimensions(info, view.shape.data(), rank)); !s) return s.error();
  if (auto s = check(runtime, api.GetTensorShapeElementCount(info, &view.count)); !s) return s.error();
  void* data = nullptr;
  // GetTensorMutableData takes a non-const value although it only reads the pointer.
  if (auto s = check(runtime, api.GetTensorMutableData(const_cast<OrtValue*>(&value), &data)); !s)
    return s.error();
  // Points into the tensor's own storage, whereas the shape is a copy that stays valid without it.
  view.data = data;
  return view;
}

}  // namespace

// Takes over the status: callers must not release it or use it afterwards.
Result<void> check(const Runtime& runtime, OrtStatus* status) {
  if (status == nullptr) return {};
  // Copied before the release, because the message text belongs to the status.
  std::string message = runtime.api().GetErrorMessage(status);
  runtime.api().ReleaseStatus(status);
  return fail(std::move(message));
}

Result<SessionOptions> create_session_options(const Runtime& runtime) {
  OrtSessionOptions* options = nullptr;
  if (auto s = check(runtime, runtime.api().CreateSessionOptions(&options)); !s) return s.error();
  return SessionOptions(options, {&runtime.api()});
}

// The level is cast without a range check, so it must be a value of GraphOptimizationLevel.
Result<void> set_optimization_level(const Runtime& runtime, OrtSessionOptions& options, int level) {
  return check(runtime, runtime.api().SetSessionGraphOptimizationLevel(
                            &options, static_cast<GraphOptimizationLevel>(level)));
}

Result<void> set_intra_op_threads(const Runtime& runtime, OrtSessionOptions& options, int threads) {
  return check(runtime, runtime.api().SetIntraOpNumThreads(&options, threads));
}

Result<void> set_inter_op_threads(const Runtime& runtime, OrtSessionOptions& options, int threads) {
  return check(runtime, runtime.api().SetInterOpNumThreads(&options, threads));
}

// Goes through a function looked up when the library was loaded, not the API table, hence the null
// test before the call.
Result<void> append_cpu_provider(const Runtime& runtime, OrtSessionOptions& options, bool use_arena) {
  const auto append = runtime.append_cpu_provider();
  if (append == nullptr)
    return fail("the library does not export OrtSessionOptionsAppendExecutionProvider_CPU");
  return check(runtime, append(&options, use_arena ? 1 : 0));
}

Result<Session> create_session(const Runtime& runtime, const OrtSessionOptions& options,
                               const std::filesystem::path& model_file) {
  OrtSession* session = nullptr;
  auto s = check(runtime, runtime.api().CreateSession(runtime.env(), model_file.c_str(), &options, &session));
  if (!s) return s.error();
  return Session(session, {&runtime.api()});
}

Result<std::vector<std::string>> input_names(const Runtime& runtime, const OrtSession& session) {
  return names(runtime, session, runtime.api().SessionGetInputCount, runtime.api().SessionGetInputName);
}

Result<std::vector<std::string>> output_names(const Runtime& runtime, const OrtSession& session) {
  return names(runtime, session, runtime.api().SessionGetOutputCount, runtime.api().SessionGetOutputName);
}

Result<MemoryInfo> cpu_memory_info(const Runtime& runtime) {
  OrtMemoryInfo* info = nullptr;
  auto s = check(runtime, runtime.api().CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &info));
  if (!s) return s.error();
  return MemoryInfo(info, {&runtime.api()});
}

Result<Value> tensor_over(const Runtime& runtime, const OrtMemoryInfo& memory, std::span<float> data,
                          std::span<const std::int64_t> shape) {
  return make_tensor(runtime, memory, data, shape, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
}

Result<Value> tensor_over(const Runtime& runtime, const OrtMemoryInfo& memory, std::span<std::int32_t> data,
                          std::span<const std::int64_t> shape) {
  return make_tensor(runtime, memory, data, shape, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32);
}

Result<Value> tensor_over(const Runtime& runtime, const OrtMemoryInfo& memory, std::span<std::int64_t> data,
                          std::span<const std::int64_t> shape) {
  return make_tensor(runtime, memory, data, shape, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
}

// Names and values are matched by position, so input_names[i] labels inputs[i]. The input values
// stay owned by the caller.
Result<std::vector<Value>> run(const Runtime& runtime, OrtSession& session,
                               std::span<const std::string> input_names,
                               std::span<const OrtValue* const> inputs,
                               std::span<const std::string> output_names) {
  if (input_names.size() != inputs.size()) return fail("input names and values differ in number");
  // These arrays point into the caller's strings, which therefore have to stay unchanged until Run
  // returns.
  std::vector<const char*> in_names;
  for (const auto& name : input_names) in_names.push_back(name.c_str());
  std::vector<const char*> out_names;
  for (const auto& name : output_names) out_names.push_back(name.c_str());
  // Null entries ask ONNX Runtime to allocate the outputs itself.
  std::vector<OrtValue*> raw(output_names.size(), nullptr);
  auto s = check(runtime, runtime.api().Run(&session, nullptr, in_names.data(), inputs.data(), inputs.size(),
                                            out_names.data(), out_names.size(), raw.data()));
  std::vector<Value> outputs;
  outputs.reserve(raw.size());
  // Wrapped before the status is looked at, so that any output already produced by a failed run is
  // released too. Entries still null are harmless, as the deleter skips them.
  for (OrtValue* value : raw)
    outputs.emplace_back(value, OrtDeleter<OrtValue, detail::release_value>{&runtime.api()});
  if (!s) return s.error();
  return outputs;
}

Result<std::optional<std::vector<std::int64_t>>> declared_input_shape(const Runtime& runtime,
                                                                      const OrtSession& session,
                                                                      std::string_view name) {
  NUVEL_TRY(names, input_names(runtime, session));
  const auto found = std::find(names.begin(), names.end(), name);
  // An unknown name is a successful empty optional, distinct from an error.
  if (found == names.end()) return std::optional<std::vector<std::int64_t>>{};
  const OrtApi& api = runtime.api();
  OrtTypeInfo* type_info = nullptr;
  // The type query takes an index, and the position in names is that index: a match on the third
  // name gives 2.
  const auto index = static_cast<std::size_t>(found - names.begin());
  if (auto s = check(runtime, api.SessionGetInputTypeInfo(&session, index, &type_info)); !s) return s.error();
  std::unique_ptr<OrtTypeInfo, decltype(api.ReleaseTypeInfo)> owned(type_info, api.ReleaseTypeInfo);
  // A view into type_info, so it is not released separately and is valid only while owned lives.
  const OrtTensorTypeAndShapeInfo* tensor_info = nullptr;
  if (auto s = check(runtime, api.CastTypeInfoToTensorInfo(type_info, &tensor_info)); !s) return s.error();
  // The cast reports a non-tensor type, such as a sequence or map, by a null result and not by a
  // failed status.
  if (tensor_info == nullptr) return fail(fmt::format("input {} is not a tensor", name));
  std::size_t rank = 0;
  if (auto s = check(runtime, api.GetDimensionsCount(tensor_info, &rank)); !s) return s.error();
  std::vector<std::int64_t> shape(rank);
  if (auto s = check(runtime, api.GetDimensions(tensor_info, shape.data(), rank)); !s) return s.error();
  return std::optional<std::vector<std::int64_t>>(std::move(shape));
}

// The span in the result borrows from value, so value must be kept alive while the elements are
// read.
Result<FloatTensorView> read_float_tensor(const Runtime& runtime, const OrtValue& value) {
  NUVEL_TRY(view, read_tensor(runtime, value, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, "32-bit floats"));
  return FloatTensorView{std::span<const float>(static_cast<const float*>(view.data), view.count),
                         std::move(view.shape)};
}

Result<Int64TensorView> read_int64_tensor(const Runtime& runtime, const OrtValue& value) {
  NUVEL_TRY(view, read_tensor(runtime, value, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, "64-bit integers"));
  return Int64TensorView{
      std::span<const std::int64_t>(static_cast<const std::int64_t*>(view.data), view.count),
      std::move(view.shape)};
}

}  // namespace nuvel::onnx_runtime
