/*
 * Turns the sources of one launch into the runtime's configuration file and reads that file back.
 * Writing goes from path to sources to record to text, and the first failure ends it before the
 * atomic writer is called. Reading folds every failure into an empty result.
 */
#include "bridge/features/runtime_supervision/sidecar/handoff_file.hpp"

#include <utility>

#include "features/settings/launcher_settings.hpp"
#include "support/app_dirs.hpp"
#include "support/file_read.hpp"
#include "support/json.hpp"
#include "support/private_file.hpp"
#include "support/utf8.hpp"

namespace nuvel::desktop::sidecar {
namespace {

// The file holds a few short texts; anything near this size is not ours.
constexpr std::size_t kMaxRuntimeConfigBytes = 1024 * 1024;

}  // namespace

std::optional<std::string> handoff_device(std::string_view stored_name) {
  return nuvel::settings::device_rule(stored_name);
}

records::RuntimeConfigSnapshot runtime_launch_settings(
    const records::LauncherSettings& settings, std::string backend_base_url, std::string character_id,
    const std::optional<std::filesystem::path>& model_dir) {
  return nuvel::settings::launch_config(settings, std::move(backend_base_url), std::move(character_id),
                                        model_dir);
}

std::string runtime_config_text(const records::RuntimeConfigSnapshot& config) {
  return json::write_pretty(config);
}

std::optional<std::filesystem::path> runtime_config_path() {
  auto folder = util::roaming_data_dir();
  if (!folder) return std::nullopt;
  // Writer and reader both take the path from here, so they cannot come to look in different
  // places.
  return *folder / "runtime" / kRuntimeConfigFileName;
}

Result<std::filesystem::path> write_runtime_config(const RuntimeConfigSources& sources) {
  // Resolved before any source is asked, so a missing data folder is reported first.
  const auto path = runtime_config_path();
  if (!path) return fail(kRuntimeConfigPathMissing);
  auto backend_base_url = sources.backend_base_url();
  if (!backend_base_url) return backend_base_url.error();
  // This value and the model folder have no error path: a missing model becomes an absent value in
  // the record and does not stop the launch.
  std::string character_id = sources.active_character_id();
  const auto model_dir = sources.speech_model_dir();
  const auto settings = sources.launcher_settings();
  if (!settings) return settings.error();
  const auto config =
      runtime_launch_settings(*settings, std::move(*backend_base_url), std::move(character_id), model_dir);
  // A JSON text must be UTF-8; a model folder's name need not be.
  const std::string text = runtime_config_text(config);
  // Checking the finished text covers all values at once, and does so before the previous file can
  // be replaced.
  if (!util::is_valid_utf8(text)) return fail("RUNTIME_CONFIG_WRITE_FAILED: a value is not valid UTF-8 text");
  if (auto written = private_file::write_atomic(*path, text, "runtime config"); !written)
    return fail("RUNTIME_CONFIG_WRITE_FAILED: " + written.error().message);
  return *path;
}

std::optional<records::RuntimeConfigSnapshot> read_runtime_config() {
  const auto path = runtime_config_path();
  if (!path) return std::nullopt;
  auto text = util::read_file_capped(*path, kMaxRuntimeConfigBytes);
  if (!text) return std::nullopt;
  auto config = records::read_runtime_config_snapshot(*text);
  if (!config) return std::nullopt;
  return std::move(*config);
}

}  // namespace nuvel::desktop::sidecar
