// The diagnostics of the settings page: the summary (the runtime as the supervisor sees it, the runtime
// contract, the local folders, whether logs exist, the export policy) and the export, a small allowlisted
// JSON report `nuvel-diagnostics-<ms>.json` in %LOCALAPPDATA%\Nuvel\diagnostics that holds versions,
// protocol and crash-loop state, the speech model's identity and the backend's host name, and never a
// raw file, a path, personal content or a secret.
//
// The calling job reads the supervisor (its status and the handoff file read back) and the speech model
// and hands the values in, so that nothing here reaches into the desktop. Whatever was not checked is
// written as unknown rather than claimed: the handoff counts as fresh only when it matches the stored
// settings, and device counts and the speech model's verification only as measured.
//
// Threading: no state is kept; any worker thread. The summary only looks at the file system; the export
// and the logs action create their folders and write or open what they must.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop_records/launcher_settings.hpp"
#include "desktop_records/local_state.hpp"
#include "desktop_records/model_forms.hpp"
#include "desktop_records/runtime_status.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace nuvel::diagnostics {

inline constexpr std::uint32_t kSchemaVersion = 4;
inline constexpr std::uint32_t kProtocolVersion = 3;
inline constexpr std::string_view kContractVersion = "1.0.0";
inline constexpr std::string_view kLauncherVersion = "2.0.0";
inline constexpr std::string_view kReinstallAdvice =
    "Reinstall Nuvel or rebuild the runtime package, then retry.";
inline constexpr std::string_view kProtocolErrorPrefix = "RUNTIME_PROTOCOL_ERROR:";

struct DiagnosticsPaths {
  std::filesystem::path logs_dir;         // %LOCALAPPDATA%\Nuvel\logs
  std::filesystem::path diagnostics_dir;  // %LOCALAPPDATA%\Nuvel\diagnostics
  std::filesystem::path auth_file;        // %APPDATA%\Nuvel\auth.json
};
// The folders' errors of the application folders; nothing is created.
Result<DiagnosticsPaths> paths();

// What the job read of the runtime supervision.
struct RuntimeEvidence {
  records::RuntimeStatusSnapshot status;
  // The handoff file read back; nothing when it cannot be located, read or parsed.
  std::optional<records::RuntimeConfigSnapshot> handoff;
};

struct RuntimeContractState {
  std::optional<std::string> contract_version;
  std::uint32_t launcher_protocol_version = kProtocolVersion;
  std::optional<std::uint32_t> runtime_protocol_version;
  std::optional<bool> protocol_compatible;
  std::optional<std::string> handoff_state;
  std::optional<std::string> handoff_code;
  std::optional<std::string> handoff_source;
  std::optional<bool> handoff_stale;
  bool crash_loop_detected = false;
  std::uint64_t crash_loop_exit_count = 0;
  bool repair_recommended = false;
  std::optional<std::string> recommendation;
};

// The contract state. The handoff is "ready" when it was read back as a record of the current format, and
// "fresh" (not stale) only when it still matches `settings`, the stored launcher settings; it is stale
// when it differs from them, and neither is claimed when the settings could not be read.
RuntimeContractState runtime_contract(const RuntimeEvidence& runtime,
                                      const std::optional<records::LauncherSettings>& settings);

std::vector<std::string> policy_notes();
std::vector<std::string> excluded_items();
std::vector<std::string> included_categories();

struct DiagnosticsSummary {
  records::RuntimeStatusSnapshot runtime;
  RuntimeContractState contract;
  std::string logs_dir;
  std::string diagnostics_dir;
  std::vector<std::string> allowlist_policy;
  std::vector<std::string> excluded;
  std::uint32_t schema_version = kSchemaVersion;
  bool auth_file_present = false;
  bool logs_available = false;

  // Pretty JSON with camelCase keys in the order of the fields.
  Result<std::string> to_json_text() const;
};

// The stored launcher settings, read without saving; nothing when they cannot be read.
std::optional<records::LauncherSettings> stored_settings_or_none();

Result<DiagnosticsSummary> summarize(const RuntimeEvidence& runtime);

struct DiagnosticsExportResult {
  std::uint64_t created_at_ms = 0;
  std::string path;
  std::vector<std::string> included;
  std::vector<std::string> excluded;
  std::uint64_t size_bytes = 0;
  bool exported = true;
};

// What an export reads besides the runtime; each value is what was measured, nothing where it was not.
struct ExportEvidence {
  RuntimeEvidence runtime;
  std::optional<records::SpeechModelStatus> speech_model;
  // The clock, milliseconds since the Unix epoch (util::now_unix_ms unless a test fixes it).
  std::function<std::uint64_t()> now_unix_ms;
};

// The export document's text (pretty JSON, keys in the export's order, no trailing line break), with the
// stored settings the handoff is compared with (nothing when they could not be read) and the issues met.
Result<std::string> bundle_text(const ExportEvidence& evidence,
                                const std::optional<records::LauncherSettings>& settings,
                                std::uint64_t created_at_ms, const std::vector<std::string>& issues);

// Writes one export. Errors: the folders' texts, "Could not create diagnostics export directory: ",
// "Could not encode diagnostics bundle: ", and the private-file writer's with "diagnostics export".
Result<DiagnosticsExportResult> export_bundle(const ExportEvidence& evidence);

// The host name of a backend address in the URL parser's normal form; nothing when it does not parse or
// names no host.
std::optional<std::string> backend_host(std::string_view address);

// Creates the logs folder when missing and returns it, for the opener to show. Errors: the folders'
// texts, "Could not create diagnostics logs directory: " + the system's text.
Result<std::filesystem::path> prepare_logs_folder();

}  // namespace nuvel::diagnostics
