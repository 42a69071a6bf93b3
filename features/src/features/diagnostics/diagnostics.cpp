/*
 * Builds two JSON views of the runtime's health: a summary and an export bundle written to the
 * diagnostics folder. Both derive the same contract state from the runtime's status, its last
 * handoff and the stored settings, and both write it through the same helper. The bundle is put
 * together key by key from chosen fields, so a new field of a record written that way stays out
 * until a line is added for it. Nothing is kept between calls; folders, settings and evidence are
 * looked up or passed in each time.
 */
#include "features/diagnostics/diagnostics.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <boost/url.hpp>
#include <system_error>
#include <utility>

#include "features/identity/backend_url.hpp"
#include "features/settings/launcher_settings.hpp"
#include "support/app_dirs.hpp"
#include "support/private_file.hpp"
#include "support/time_format.hpp"
#include "support/unicode_case.hpp"

namespace nuvel::diagnostics {
namespace {

namespace fs = std::filesystem;

// Whether the path leads (links followed) to a file of that kind; a path that cannot be examined does not.
bool is_kind(const fs::path& path, bool want_folder) {
  struct stat info {};
  // stat follows links, so a link to a log folder counts as a folder, while a broken link counts
  // as neither kind.
  if (::stat(path.c_str(), &info) != 0) return false;
  return want_folder ? S_ISDIR(info.st_mode) : S_ISREG(info.st_mode);
}

bool reports_protocol_error(const records::RuntimeStatusSnapshot& status) {
  return status.last_error && status.last_error->starts_with(kProtocolErrorPrefix);
}

// Only the code of a coded runtime error leaves the machine: the text after it may name paths, devices
// or what the user said, and a text before the colon that is no code could too.
std::string runtime_error_issue(std::string_view last_error) {
  // Without a colon the whole text is taken as the code. "MIC_LOST: details" gives "Runtime
  // reported MIC_LOST.", while "Mic lost: details" gives the sentence without a code.
  const std::string_view code = last_error.substr(0, last_error.find(':'));
  // The test for empty is needed because all_of is true for an empty range, as with a text that
  // begins with the colon.
  const bool coded = !code.empty() && std::all_of(code.begin(), code.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
  if (!coded) return "Runtime reported an error without a code.";
  return "Runtime reported " + std::string(code) + ".";
}

// Writes null instead of leaving the value out. The caller has already written the key, which must
// be followed by exactly one value.
void optional_string(json::Writer& out, const std::optional<std::string>& value) {
  if (value) {
    out.string(*value);
  } else {
    out.null();
  }
}

void optional_bool(json::Writer& out, const std::optional<bool>& value) {
  if (value) {
    out.boolean(*value);
  } else {
    out.null();
  }
}

void string_list(json::Writer& out, const std::vector<std::string>& texts) {
  out.begin_array();
  for (const std::string& text : texts) out.string(text);
  out.end_array();
}

// Used by both the summary and the bundle, so a key added or renamed here changes both outputs.
void write_contract(json::Writer& out, const RuntimeContractState& contract) {
  out.begin_object();
  out.key("contractVersion");
  optional_string(out, contract.contract_version);
  out.key("launcherProtocolVersion");
  out.u64(contract.launcher_protocol_version);
  out.key("runtimeProtocolVersion");
  if (contract.runtime_protocol_version) {
    out.u64(*contract.runtime_protocol_version);
  } else {
    out.null();
  }
  out.key("protocolCompatible");
  optional_bool(out, contract.protocol_compatible);
  out.key("handoffState");
  optional_string(out, contract.handoff_state);
  out.key("handoffCode");
  optional_string(out, contract.handoff_code);
  out.key("handoffSource");
  optional_string(out, contract.handoff_source);
  out.key("handoffStale");
  optional_bool(out, contract.handoff_stale);
  out.key("crashLoopDetected");
  out.boolean(contract.crash_loop_detected);
  out.key("crashLoopExitCount");
  out.u64(contract.crash_loop_exit_count);
  out.key("repairRecommended");
  out.boolean(contract.repair_recommended);
  out.key("recommendation");
  optional_string(out, contract.recommendation);
  out.end_object();
}

void write_speech_model(json::Writer& out, const std::optional<records::SpeechModelStatus>& model) {
  out.begin_object();
  out.key("modelId");
  // Null stands for two cases: no model was looked at, or the model that was looked at has no id.
  // The "verified" key tells them apart, being null only in the first case.
  optional_string(out, model ? model->model_id : std::nullopt);
  out.key("revision");
  optional_string(out, model ? model->revision : std::nullopt);
  // A model that was not looked at is neither verified nor unverified, and has no state.
  out.key("verified");
  if (model) {
    out.boolean(model->verified);
  } else {
    out.null();
  }
  out.key("state");
  if (model) {
    out.string(json::enum_text(model->state));
  } else {
    out.null();
  }
  out.end_object();
}

}  // namespace

// The diagnostics folder lies under the local data folder and auth.json under the roaming one, so
// the two come from different environment variables. The first folder that cannot be determined
// ends the call with its error.
Result<DiagnosticsPaths> paths() {
  NUVEL_TRY(settings_folder, util::product_data_dir("APPDATA", "application data"));
  NUVEL_TRY(local_folder, util::product_data_dir("LOCALAPPDATA", "local application data"));
  NUVEL_TRY(logs, util::logs_dir());
  return DiagnosticsPaths{std::move(logs), local_folder / "diagnostics", settings_folder / "auth.json"};
}

// Fields that the evidence does not settle stay empty and are written as null, so "unknown"
// remains distinct from "no". Settings may be absent, in which case only the freshness of the
// handoff stays open.
RuntimeContractState runtime_contract(const RuntimeEvidence& runtime,
                                      const std::optional<records::LauncherSettings>& settings) {
  const records::RuntimeStatusSnapshot& status = runtime.status;
  RuntimeContractState contract;
  const bool protocol_error = reports_protocol_error(status);
  // A nonzero sequence means that events have arrived from the runtime, which is taken as proof
  // that it speaks this protocol version. At 0 the runtime's version stays unknown.
  if (status.event_sequence != 0) contract.runtime_protocol_version = kProtocolVersion;
  // A protocol error outranks arrived events. Sequence 12 without such an error gives true,
  // sequence 12 with one gives false, and sequence 0 without one leaves the answer empty.
  if (protocol_error) {
    contract.protocol_compatible = false;
  } else if (contract.runtime_protocol_version) {
    contract.protocol_compatible = true;
  }
  // A handoff of another schema version is treated like none at all: every handoff field and the
  // contract version stay empty.
  if (runtime.handoff && runtime.handoff->schema_version == 1) {
    const records::RuntimeConfigSnapshot& handoff = *runtime.handoff;
    contract.contract_version = std::string(kContractVersion);
    contract.handoff_state = "ready";
    contract.handoff_code = "RUNTIME_CONFIG_READY";
    if (settings) {
      std::optional<fs::path> model_dir;
      if (handoff.speech_model_dir) model_dir = fs::path(*handoff.speech_model_dir);
      // The configuration is built again from the current settings and compared with what was
      // handed over. The address, character and model folder are fed back from the handoff itself,
      // so the comparison is about what the settings contribute.
      const bool fresh = settings::launch_config(*settings, handoff.backend_base_url, handoff.character,
                                                 model_dir) == handoff;
      // The source is named only for a fresh handoff; a stale one leaves it empty and sets the
      // stale flag. Without settings neither is set.
      if (fresh) contract.handoff_source = "fresh";
      contract.handoff_stale = !fresh;
    }
  }
  contract.crash_loop_detected = status.crash_loop.detected;
  contract.crash_loop_exit_count = status.crash_loop.exit_count;
  // The crash loop's own advice comes first; reinstalling is suggested only when there is none and
  // the protocol failed.
  if (status.crash_loop.recommendation) {
    contract.recommendation = status.crash_loop.recommendation;
  } else if (protocol_error) {
    contract.recommendation = std::string(kReinstallAdvice);
  }
  // Derived from the advice, so the flag and the text cannot disagree.
  contract.repair_recommended = contract.recommendation.has_value();
  return contract;
}

// Fixed texts that describe the export; they filter nothing. What leaves the machine is decided by
// the keys that bundle_text writes, so a change there may need a change to these sentences.
std::vector<std::string> policy_notes() {
  return {"Diagnostics exports are allowlist-first and omit unknown files and fields.",
          "Only version, protocol, crash-loop, capture-count, speech-model state, and sanitized backend-host "
          "metadata are exported.",
          "Raw auth files, runtime env files, prompts, transcripts, screenshots, camera frames, audio, and "
          "self-test artifacts are never exported."};
}

// Goes into the summary, the bundle and the export result, so all three give the same list.
std::vector<std::string> excluded_items() {
  return {"auth tokens",
          "passwords",
          "raw transcripts",
          "full request payloads and prompts",
          "screenshots",
          "camera frames",
          "binary cache/download files"};
}

// Returned to the caller with the export result, not written into the bundle itself. It has to
// follow the sections of bundle_text.
std::vector<std::string> included_categories() {
  return {"launcher version/build metadata",
          "runtime lifecycle and protocol metadata",
          "runtime contract and crash-loop status",
          "local speech model identity and verification state",
          "capture device counts only",
          "voice WebSocket protocol metadata only",
          "sanitized backend host"};
}

// Unlike the bundle, this includes the complete runtime status through its codec and the full
// folder paths.
Result<std::string> DiagnosticsSummary::to_json_text() const {
  json::Writer out(json::Writer::Style::pretty);
  out.begin_object();
  out.key("runtime");
  json::Codec<records::RuntimeStatusSnapshot>::write(out, runtime);
  out.key("contract");
  write_contract(out, contract);
  out.key("logsDir");
  out.string(logs_dir);
  out.key("diagnosticsDir");
  out.string(diagnostics_dir);
  out.key("allowlistPolicy");
  string_list(out, allowlist_policy);
  out.key("excluded");
  string_list(out, excluded);
  out.key("schemaVersion");
  out.u64(schema_version);
  out.key("authFilePresent");
  out.boolean(auth_file_present);
  out.key("logsAvailable");
  out.boolean(logs_available);
  out.end_object();
  return out.take();
}

// A read failure is dropped here, and the summary then simply leaves the freshness of the handoff
// open. The export reads the settings itself because it wants to report the failure.
std::optional<records::LauncherSettings> stored_settings_or_none() {
  Result<records::LauncherSettingsSnapshot> snapshot = settings::load_settings();
  if (!snapshot) return std::nullopt;
  return std::move(snapshot->settings);
}

Result<DiagnosticsSummary> summarize(const RuntimeEvidence& runtime) {
  NUVEL_TRY(folders, paths());
  DiagnosticsSummary summary;
  summary.runtime = runtime.status;
  summary.contract = runtime_contract(runtime, stored_settings_or_none());
  summary.logs_dir = folders.logs_dir.string();
  summary.diagnostics_dir = folders.diagnostics_dir.string();
  // Only the presence of a regular file is tested; the file is not opened.
  summary.auth_file_present = is_kind(folders.auth_file, false);
  // True when the folder exists, even if it holds no logs yet.
  summary.logs_available = is_kind(folders.logs_dir, true);
  summary.allowlist_policy = policy_notes();
  summary.excluded = excluded_items();
  summary.schema_version = kSchemaVersion;
  return summary;
}

// Keeps the host alone: scheme, user, password, port, path and query are all dropped. An address
// without a scheme does not parse as a URI and gives nothing, which the bundle shows as null.
std::optional<std::string> backend_host(std::string_view address) {
  boost::system::result<boost::urls::url> parsed = boost::urls::parse_uri(address);
  if (!parsed) return std::nullopt;
  boost::urls::url url = std::move(*parsed);
  url.normalize();
  if (!url.has_authority() || url.encoded_host().empty()) return std::nullopt;
  return util::to_lower_ascii(url.encoded_host());
}

// The time, settings and issues are passed in, so the text does not depend on the clock or on
// stored files.
Result<std::string> bundle_text(const ExportEvidence& evidence,
                                const std::optional<records::LauncherSettings>& settings,
                                std::uint64_t created_at_ms, const std::vector<std::string>& issues) {
  const records::RuntimeStatusSnapshot& status = evidence.runtime.status;
  const RuntimeContractState contract = runtime_contract(evidence.runtime, settings);
  // Without a handoff the launcher's default endpoint is used, so the host in the bundle is then
  // not one the runtime was given.
  const std::string address = evidence.runtime.handoff ? evidence.runtime.handoff->backend_base_url
                                                       : std::string(identity::default_backend_endpoint());

  json::Writer out(json::Writer::Style::pretty);
  out.begin_object();
  out.key("schemaVersion");
  out.u64(kSchemaVersion);
  out.key("createdAtMs");
  out.u64(created_at_ms);
  out.key("launcher");
  out.begin_object();
  out.key("version");
  out.string(kLauncherVersion);
  out.key("buildId");
  // Always null; the key is kept so that readers find it in its place.
  out.null();
  out.end_object();
  out.key("runtime");
  out.begin_object();
  out.key("state");
  out.string(json::enum_text(status.state));
  out.key("phase");
  if (status.phase) {
    out.string(json::enum_text(*status.phase));
  } else {
    out.null();
  }
  out.key("protocolVersion");
  // The launcher's own version, written even if the runtime has sent nothing. Whether the runtime
  // is known to speak it is told by "runtimeProtocolVersion" in the contract section.
  out.u64(kProtocolVersion);
  out.key("eventSequence");
  out.u64(status.event_sequence);
  out.end_object();
  out.key("runtimeContract");
  write_contract(out, contract);
  out.key("speechModel");
  write_speech_model(out, evidence.speech_model);
  out.key("crashLoop");
  // Written through the record's codec, so this section follows that record and is not picked
  // field by field like the ones above.
  json::Codec<records::CrashLoopStatus>::write(out, status.crash_loop);
  // No display, camera or microphone is counted here, so no count is claimed.
  out.key("capture");
  out.begin_object();
  for (const char* key : {"displayCount", "cameraCount", "microphoneCount"}) {
    out.key(key);
    out.null();
  }
  out.end_object();
  out.key("backend");
  out.begin_object();
  out.key("host");
  optional_string(out, backend_host(address));
  out.end_object();
  out.key("issues");
  // The issues are written word for word, so the caller must have shortened them beforehand, as
  // export_bundle does for runtime errors.
  string_list(out, issues);
  out.key("allowlistPolicy");
  string_list(out, policy_notes());
  out.key("excluded");
  string_list(out, excluded_items());
  out.end_object();
  return out.take();
}

Result<DiagnosticsExportResult> export_bundle(const ExportEvidence& evidence) {
  // Folders come first, since without them there is nowhere to write. After that only three things
  // end the export early: creating the folder, encoding the text and writing the file.
  NUVEL_TRY(folders, paths());
  std::error_code error;
  fs::create_directories(folders.diagnostics_dir, error);
  if (error) return fail("Could not create diagnostics export directory: " + error.message());

  std::vector<std::string> issues;
  std::optional<records::LauncherSettings> settings;
  if (Result<records::LauncherSettingsSnapshot> read = settings::load_settings(); read) {
    settings = std::move(read->settings);
  } else {
    // Unreadable settings become an issue in the bundle instead of stopping the export, because
    // diagnostics are wanted most when something is broken.
    issues.push_back("Could not read launcher settings metadata: " + read.error().message);
  }
  // Only an error text with a colon is mentioned, and it goes through runtime_error_issue, which
  // cuts off everything after the code. Text without a colon adds no issue.
  if (const std::optional<std::string>& last_error = evidence.runtime.status.last_error;
      last_error && last_error->find(':') != std::string::npos)
    issues.push_back(runtime_error_issue(*last_error));
  // The evidence may bring its own clock; an empty function means the system time. The value is
  // read once, so the time inside the bundle and the one in the file name are equal.
  const std::uint64_t created_at_ms =
      evidence.now_unix_ms ? evidence.now_unix_ms() : util::saturate_u64(util::now_unix_ms());

  Result<std::string> text = bundle_text(evidence, settings, created_at_ms, issues);
  if (!text) return fail("Could not encode diagnostics bundle: " + text.error().message);
  // A time of 1000 gives "nuvel-diagnostics-1000.json". Two exports in the same millisecond share
  // one name.
  const fs::path file =
      folders.diagnostics_dir / ("nuvel-diagnostics-" + std::to_string(created_at_ms) + ".json");
  if (Result<void> written = private_file::write_atomic(file, *text, "diagnostics export"); !written)
    return written.error();

  DiagnosticsExportResult result;
  result.created_at_ms = created_at_ms;
  result.path = file.string();
  result.included = included_categories();
  result.excluded = excluded_items();
  const std::uintmax_t size = fs::file_size(file, error);
  // When the size cannot be read, file_size returns no usable number, so the length of the text
  // just written stands in for it.
  result.size_bytes = error ? text->size() : static_cast<std::uint64_t>(size);
  return result;
}

// Creates the folder if needed, so the returned path exists even before the first log is written.
// An existing folder is not an error.
Result<fs::path> prepare_logs_folder() {
  NUVEL_TRY(folders, paths());
  std::error_code error;
  fs::create_directories(folders.logs_dir, error);
  if (error) return fail("Could not create diagnostics logs directory: " + error.message());
  return folders.logs_dir;
}

}  // namespace nuvel::diagnostics
