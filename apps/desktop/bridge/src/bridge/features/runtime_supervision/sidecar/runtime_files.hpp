// The names of the staged runtime files on this platform, kept in one place: the runtime program and the
// ONNX Runtime library that must sit beside it.
#pragma once

namespace nuvel::desktop::sidecar {

inline constexpr const char* kRuntimeExecutableName = "nuvel-runtime";
inline constexpr const char* kOnnxRuntimeLibraryName = "libonnxruntime.so.1";

}  // namespace nuvel::desktop::sidecar
