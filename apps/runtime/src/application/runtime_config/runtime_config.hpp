// The handoff configuration the desktop writes before it starts the runtime (`runtime-config-v1.json`,
// named by NUVEL_RUNTIME_HANDOFF_PATH), and the part of the legacy `settings.json` that holds a stored vision
// choice. Loaded once by the controller, on the main thread, before `ready`; every failure is fatal and
// carries a coded text.
#pragma once

#include "desktop_records/local_state.hpp"
#include "runtime_protocol/runtime_control.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuvel::runtime::runtime_config {

inline constexpr std::string_view kHandoffPathVariable = "NUVEL_RUNTIME_HANDOFF_PATH";
// Both files are small; the cap only keeps a runaway file from being read whole.
inline constexpr std::size_t kMaxConfigFileBytes = 1024 * 1024;

// The record as the desktop writes it; the runtime reads it with the same table (members it does not know
// are skipped, a repeated member is refused).
using RuntimeConfigSnapshot = records::RuntimeConfigSnapshot;

struct StoredVisionSettings {
  bool enabled = false;
  runtime_control::VisionSource source = runtime_control::VisionSource::screen;
};

struct StoredDesktopSettings {
  StoredVisionSettings vision;
};

// Reads NUVEL_RUNTIME_HANDOFF_PATH and the file, checks every member in order and returns the snapshot with
// the backend base URL in its checked form, the device names trimmed (blank ones absent) and the speaker
// choice stored process-wide. An open microphone without the user's consent is turned into push-to-talk.
Result<RuntimeConfigSnapshot> load_handoff_config();

// The checks of load_handoff_config on bytes already read.
Result<RuntimeConfigSnapshot> parse_handoff_config(std::string_view bytes);

// "RUNTIME_CONFIG_INVALID: <member> must be one of a, b; got \"value\"" unless the value is one of the words.
Result<void> require_one_of(std::string_view member, std::string_view value,
                            const std::vector<std::string_view>& allowed);

// Trimmed of white space, or absent when absent or blank.
std::optional<std::string> non_blank(const std::optional<std::string>& text);

Result<StoredDesktopSettings> parse_stored_desktop_settings(std::string_view bytes);

}  // namespace nuvel::runtime::runtime_config

namespace nuvel::json {

template <>
struct RecordDef<runtime::runtime_config::StoredVisionSettings> {
  using R = runtime::runtime_config::StoredVisionSettings;
  static constexpr std::string_view name = "StoredVisionSettings";
  static constexpr bool strict = false;
  static constexpr auto fields =
      std::make_tuple(defaulted("enabled", &R::enabled, [] { return false; }),
                      defaulted("source", &R::source, [] { return runtime_control::VisionSource::screen; }));
};

template <>
struct RecordDef<runtime::runtime_config::StoredDesktopSettings> {
  using R = runtime::runtime_config::StoredDesktopSettings;
  static constexpr std::string_view name = "StoredDesktopSettings";
  static constexpr bool strict = false;
  static constexpr auto fields =
      std::make_tuple(defaulted("vision", &R::vision, [] { return runtime::runtime_config::StoredVisionSettings{}; }));
};

}  // namespace nuvel::json
