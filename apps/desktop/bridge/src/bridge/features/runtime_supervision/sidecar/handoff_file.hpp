// The handoff file: the launch configuration of one runtime start, written as `runtime-config-v1.json` in
// the "runtime" folder of the application data folder just before the child is created, and named to the
// child in NUVEL_RUNTIME_HANDOFF_PATH. Every launch replaces the file of the previous one; the supervisor
// removes it when the child it started ends. The desktop reads it back for display only.
//
// Threading: the writer runs under the supervisor's state lock (so two launches never write at once); the
// read-back takes no lock and may see the current launch's file, the previous one's, or none.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "desktop_records/launcher_settings.hpp"
#include "desktop_records/local_state.hpp"
#include "support/result.hpp"

namespace nuvel::desktop::sidecar {

inline constexpr const char* kRuntimeConfigFileName = "runtime-config-v1.json";
inline constexpr const char* kRuntimeConfigPathMissing =
    "RUNTIME_CONFIG_MISSING: could not resolve runtime config path";

// Where the values of one launch come from, asked in this order (the session first, so that a signed-out
// user gets the session's own text and no file is written).
struct RuntimeConfigSources {
  // The backend base URL of the signed-in session, or the session's error text.
  std::function<Result<std::string>()> backend_base_url;
  // The active character's id; never fails.
  std::function<std::string()> active_character_id;
  // The folder of the installed local speech model; nothing when no complete model is installed.
  std::function<std::optional<std::filesystem::path>()> speech_model_dir;
  // The stored launcher settings, or the settings loader's error text.
  std::function<Result<records::LauncherSettings>()> launcher_settings;
};

// A device name as the runtime takes it: trimmed of Unicode white space; nothing for an empty name or for
// "System default" in any ASCII letter case (the runtime then uses the system's device).
std::optional<std::string> handoff_device(std::string_view stored_name);

// The record of one launch from its values.
records::RuntimeConfigSnapshot runtime_launch_settings(const records::LauncherSettings& settings,
                                                       std::string backend_base_url, std::string character_id,
                                                       const std::optional<std::filesystem::path>& model_dir);

// The file's text: the thirteen keys in order, two spaces of indent, null for absent values, no line break
// after the closing brace.
std::string runtime_config_text(const records::RuntimeConfigSnapshot& config);

// %APPDATA%/Nuvel/runtime/runtime-config-v1.json; nothing when the application data folder is not set.
std::optional<std::filesystem::path> runtime_config_path();

// Writes the file of one launch through the owner-only atomic writer and returns its path. Errors: the
// path text above, the session's or the settings loader's text unchanged, or "RUNTIME_CONFIG_WRITE_FAILED: "
// + the writer's text. A failure leaves the previous file as it was.
Result<std::filesystem::path> write_runtime_config(const RuntimeConfigSources& sources);

// The file as it is now, for display; nothing when there is no path, no file, or no readable record.
std::optional<records::RuntimeConfigSnapshot> read_runtime_config();

}  // namespace nuvel::desktop::sidecar
