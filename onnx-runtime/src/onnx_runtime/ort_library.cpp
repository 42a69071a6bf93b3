#include "onnx_runtime/ort_library.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "support/leak_check.hpp"
#include "support/log.hpp"
#include "support/unicode_case.hpp"

namespace nuvel::onnx_runtime {
namespace {

std::string_view trim_ascii(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

std::optional<std::uint32_t> parse_component(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

void ORT_API_CALL forward_log(void* /*param*/, OrtLoggingLevel severity, const char* category,
                              const char* /*logid*/, const char* /*code_location*/, const char* message) {
  logging::LogLevel level = logging::LogLevel::error;
  switch (severity) {
    case ORT_LOGGING_LEVEL_VERBOSE:
      level = logging::LogLevel::debug;
      break;
    case ORT_LOGGING_LEVEL_INFO:
      level = logging::LogLevel::info;
      break;
    case ORT_LOGGING_LEVEL_WARNING:
      level = logging::LogLevel::warn;
      break;
    default:
      break;
  }
  if (!logging::level_enabled(level)) return;
  logging::log(level, kLogTarget, fmt::format("[{}] {}", category ? category : "", message ? message : ""));
}

// The library's Linux and macOS builds report usage to their maker's collector from an uploader thread of
// their own, with a device id and an event cache kept under the home folder; nothing is to leave the
// machine that way. That thread also outlives the library's statics: woken while the process exits, it
// reads memory they freed. The library reads its opt-out once, when its environment is first made, and
// then starts no uploader at all. It is set before main, while no other thread can be reading the
// environment that setenv changes.
struct LibraryTelemetryOptOut {
  LibraryTelemetryOptOut() { (void)::setenv(std::string(kTelemetryOptOutVariable).c_str(), "1", 1); }
};
const LibraryTelemetryOptOut library_telemetry_opt_out;

std::filesystem::path executable_dir() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return self.parent_path();
}

}  // namespace

std::optional<LibraryVersion> parse_library_version(std::string_view text) {
  const auto suffix = text.find_first_of("-+");
  if (suffix != std::string_view::npos) text = text.substr(0, suffix);
  std::vector<std::string_view> parts;
  while (true) {
    const auto dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  if (parts.size() < 2 || parts.size() > 3) return std::nullopt;
  LibraryVersion version;
  const auto major = parse_component(parts[0]);
  const auto minor = parse_component(parts[1]);
  if (!major || !minor) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  if (parts.size() == 3) {
    const auto patch = parse_component(parts[2]);
    if (!patch) return std::nullopt;
    version.patch = *patch;
  }
  return version;
}

std::vector<std::string> library_candidates(std::optional<std::string_view> variable_value,
                                            const std::filesystem::path& executable_dir) {
  std::string name(variable_value && !variable_value->empty() ? *variable_value : kDefaultLibraryName);
  if (name.find('/') != std::string::npos) return {name};
  std::vector<std::string> candidates;
  if (!executable_dir.empty()) candidates.push_back((executable_dir / name).string());
  candidates.push_back(name);
  return candidates;
}

OrtLoggingLevel parse_log_level(std::optional<std::string_view> value) {
  if (!value) return ORT_LOGGING_LEVEL_WARNING;
  const std::string word = util::to_lower_ascii(trim_ascii(*value));
  if (word == "verbose") return ORT_LOGGING_LEVEL_VERBOSE;
  if (word == "info") return ORT_LOGGING_LEVEL_INFO;
  if (word == "error") return ORT_LOGGING_LEVEL_ERROR;
  if (word == "fatal") return ORT_LOGGING_LEVEL_FATAL;
  return ORT_LOGGING_LEVEL_WARNING;
}

Runtime::~Runtime() {
  if (env_ != nullptr) api_->ReleaseEnv(env_);
  // A library that passed every check stays mapped: ONNX Runtime keeps process-wide state and threads
  // that do not survive being unloaded.
  if (handle_ != nullptr && !keep_loaded_) ::dlclose(handle_);
}

Result<std::unique_ptr<Runtime>> load_runtime(const std::string& library, OrtLoggingLevel log_level) {
  std::unique_ptr<Runtime> runtime(new Runtime());
  runtime->library_path_ = library;
  ::dlerror();
  runtime->handle_ = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (runtime->handle_ == nullptr) {
    const char* why = ::dlerror();
    return fail(fmt::format("ONNX Runtime library could not be loaded from {}: {}", library,
                            why ? why : "unknown error"));
  }
  using GetApiBase = const OrtApiBase* (*)();
  auto* get_api_base = reinterpret_cast<GetApiBase>(::dlsym(runtime->handle_, "OrtGetApiBase"));
  const OrtApiBase* base = get_api_base ? get_api_base() : nullptr;
  if (base == nullptr) {
    return fail(fmt::format("ONNX Runtime library {} does not export OrtGetApiBase", library));
  }
  const char* version = base->GetVersionString ? base->GetVersionString() : nullptr;
  runtime->version_text_ = version ? version : "";
  const auto parsed = parse_library_version(runtime->version_text_);
  if (!parsed) {
    return fail(fmt::format("ONNX Runtime library {} reports an unreadable version {}", library,
                            runtime->version_text_));
  }
  if (*parsed < kMinimumVersion) {
    return fail(fmt::format("ONNX Runtime library {} is version {}; version {}.{} or newer is required",
                            library, runtime->version_text_, kMinimumVersion.major, kMinimumVersion.minor));
  }
  runtime->api_ = base->GetApi ? base->GetApi(kRequiredApiVersion) : nullptr;
  if (runtime->api_ == nullptr) {
    return fail(fmt::format("ONNX Runtime library {} (version {}) does not offer API version {}", library,
                            runtime->version_text_, kRequiredApiVersion));
  }
  OrtStatus* status = nullptr;
  {
#ifdef NUVEL_LEAK_CHECKED
    // ONNX Runtime keeps a small allocation of its environment for the life of the process, even after the
    // environment is released; the leak checker of sanitizer builds is not to report it as ours.
    __lsan::ScopedDisabler library_allocations;
#endif
    status =
        runtime->api_->CreateEnvWithCustomLogger(forward_log, nullptr, log_level, "nuvel", &runtime->env_);
  }
  if (status != nullptr) {
    std::string message = runtime->api_->GetErrorMessage(status);
    runtime->api_->ReleaseStatus(status);
    runtime->env_ = nullptr;
    return fail("ONNX Runtime environment could not be created: " + message);
  }
  // The Windows build reports through the system's event tracing instead, which only this call turns off.
  if (OrtStatus* telemetry = runtime->api_->DisableTelemetryEvents(runtime->env_); telemetry != nullptr) {
    logging::log_info(kLogTarget, std::string("usage reporting could not be turned off: ") +
                                      runtime->api_->GetErrorMessage(telemetry));
    runtime->api_->ReleaseStatus(telemetry);
  }
  runtime->append_cpu_provider_ = reinterpret_cast<Runtime::AppendCpuProvider>(
      ::dlsym(runtime->handle_, "OrtSessionOptionsAppendExecutionProvider_CPU"));
  runtime->keep_loaded_ = true;
  logging::log_info(kLogTarget,
                    fmt::format("ONNX Runtime {} loaded from {}", runtime->version_text_, library));
  return runtime;
}

Result<const Runtime*> shared_runtime() {
  static std::mutex mutex;
  static std::unique_ptr<Runtime> loaded;
  std::lock_guard lock(mutex);
  if (loaded) return loaded.get();

  const char* variable = std::getenv(std::string(kLibraryPathVariable).c_str());
  const char* log_variable = std::getenv(std::string(kLogLevelVariable).c_str());
  const auto log_level =
      parse_log_level(log_variable ? std::optional<std::string_view>(log_variable) : std::nullopt);
  const auto candidates = library_candidates(
      variable ? std::optional<std::string_view>(variable) : std::nullopt, executable_dir());
  Error last_error;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const bool is_last = i + 1 == candidates.size();
    const bool has_folder = candidates[i].find('/') != std::string::npos;
    std::error_code ec;
    if (!is_last && has_folder && !std::filesystem::exists(candidates[i], ec)) continue;
    auto result = load_runtime(candidates[i], log_level);
    if (result) {
      loaded = std::move(*result);
      return loaded.get();
    }
    last_error = result.error();
    break;
  }
  return last_error;
}

}  // namespace nuvel::onnx_runtime
