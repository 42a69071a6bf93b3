// ONNX Runtime, loaded at first use from a shared library instead of being linked, so that one build runs
// with whichever release (1.24 or newer) is installed beside it. The library is found through
// ORT_DYLIB_PATH (default kDefaultLibraryName); a name without a folder is tried beside the executable
// first and then through the system's library search. It must export OrtGetApiBase, report a version of at
// least 1.24 and offer the C API of version 24, which is all this program calls. One environment (OrtEnv)
// is made with the library; ONNX Runtime's own messages go to the log target "onnxruntime" at the level
// named by ORT_LOG (default warning).
//
// Threading: shared_runtime may be called from any thread; the first successful load is kept for the life
// of the process (the library is never unloaded) and a failed one is tried again on the next call.
// load_runtime is the uncached load behind it. A Runtime is immutable and its API table may be used from
// any thread as ONNX Runtime allows (sessions may run concurrently; one OrtValue belongs to one user).
#pragma once

#include <onnxruntime_c_api.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace nuvel::onnx_runtime {

// The environment variable naming the library, and the name used when it is unset or empty.
inline constexpr std::string_view kLibraryPathVariable = "ORT_DYLIB_PATH";
inline constexpr std::string_view kDefaultLibraryName = "libonnxruntime.so.1";
inline constexpr std::string_view kLogLevelVariable = "ORT_LOG";
inline constexpr std::string_view kLogTarget = "onnxruntime";
// Set to "1" in every process that links this loader, before main: the library then keeps no device id
// or event cache and starts no uploader thread.
inline constexpr std::string_view kTelemetryOptOutVariable = "ORT_DISABLE_TELEMETRY";
inline constexpr std::uint32_t kRequiredApiVersion = 24;

struct LibraryVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  friend auto operator<=>(const LibraryVersion&, const LibraryVersion&) = default;
};
inline constexpr LibraryVersion kMinimumVersion{1, 24, 0};

// "1.30.0" and the like: two or three dot-separated decimal numbers, anything after a '-' or '+' ignored
// ("1.24.0-dev" is 1.24.0). Nothing for any other text.
std::optional<LibraryVersion> parse_library_version(std::string_view text);

// The files to try, in order, for the value of ORT_DYLIB_PATH (absent or empty: kDefaultLibraryName): a
// value with a '/' is taken as it stands; a bare file name is tried in `executable_dir` first and then as
// the bare name, which the system's library search resolves.
std::vector<std::string> library_candidates(std::optional<std::string_view> variable_value,
                                            const std::filesystem::path& executable_dir);

// ORT_LOG read as an ONNX Runtime severity: "verbose", "info", "warning" (or "warn"), "error", "fatal",
// trimmed, ASCII case ignored; anything else, and no value, is warning.
OrtLoggingLevel parse_log_level(std::optional<std::string_view> value);

class Runtime {
 public:
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  const OrtApi& api() const { return *api_; }
  OrtEnv* env() const { return env_; }
  const std::string& library_path() const { return library_path_; }
  const std::string& version_text() const { return version_text_; }

  // The CPU provider's registration function, which the library exports outside the API table; null when
  // this library does not have it.
  using AppendCpuProvider = OrtStatus* (*)(OrtSessionOptions*, int use_arena);
  AppendCpuProvider append_cpu_provider() const { return append_cpu_provider_; }

 private:
  friend Result<std::unique_ptr<Runtime>> load_runtime(const std::string& library, OrtLoggingLevel log_level);
  Runtime() = default;

  void* handle_ = nullptr;
  const OrtApi* api_ = nullptr;
  OrtEnv* env_ = nullptr;
  AppendCpuProvider append_cpu_provider_ = nullptr;
  std::string library_path_;
  std::string version_text_;
  bool keep_loaded_ = false;
};

// Loads `library` (a path, or a bare name for the system's search), checks its entry point, version and
// API, and makes its environment. Failures, in the order they are checked:
//   "ONNX Runtime library could not be loaded from <library>: <loader's message>"
//   "ONNX Runtime library <library> does not export OrtGetApiBase"
//   "ONNX Runtime library <library> reports an unreadable version <text>"
//   "ONNX Runtime library <library> is version <text>; version 1.24 or newer is required"
//   "ONNX Runtime library <library> (version <text>) does not offer API version 24"
//   "ONNX Runtime environment could not be created: <message>"
// A failed load unloads the library again.
Result<std::unique_ptr<Runtime>> load_runtime(const std::string& library, OrtLoggingLevel log_level);

// The process-wide runtime, loaded on first use from the candidates of ORT_DYLIB_PATH beside this
// executable, with ORT_LOG's level. The first candidate that loads wins; when none does, the error of the
// last candidate that was tried. A file that exists but fails the checks ends the search with its error,
// so that a wrong library is reported rather than passed over.
Result<const Runtime*> shared_runtime();

}  // namespace nuvel::onnx_runtime
