#include "bridge/features/runtime_supervision/sidecar/handoff_file.hpp"

#include <utility>

#include "support/app_dirs.hpp"
#include "support/file_read.hpp"
#include "support/json.hpp"
#include "support/private_file.hpp"
#include "support/unicode_case.hpp"
#include "support/utf8.hpp"

namespace nuvel::sidecar {
namespace {

// The file holds a few short texts; anything near this size is not ours.
constexpr std::size_t kMaxRuntimeConfigBytes = 1024 * 1024;

std::string vision_source_word(records::VisionMode mode) {
  switch (mode) {
    case records::VisionMode::screen:
      return "screen";
    case records::VisionMode::camera:
      return "camera";
    case records::VisionMode::off:
      break;
  }
  return "off";
}

std::string render_quality_word(records::PhysicsQuality quality) {
  switch (quality) {
    case records::PhysicsQuality::high:
      return "high";
    case records::PhysicsQuality::battery_saver:
      return "low";
    case records::PhysicsQuality::balanced:
      break;
  }
  return "normal";
}

}  // namespace

std::optional<std::string> handoff_device(std::string_view stored_name) {
  const std::string_view trimmed = util::trim_unicode_whitespace(stored_name);
  if (trimmed.empty() || util::to_lower_ascii(trimmed) == "system default") return std::nullopt;
  return std::string(trimmed);
}

records::RuntimeConfigSnapshot runtime_launch_settings(
    const records::LauncherSettings& settings, std::string backend_base_url, std::string character_id,
    const std::optional<std::filesystem::path>& model_dir) {
  records::RuntimeConfigSnapshot config;
  config.schema_version = 1;
  config.backend_base_url = std::move(backend_base_url);
  config.character = std::move(character_id);
  config.language = settings.language;
  config.vision_source = vision_source_word(settings.vision_mode);
  config.mic_device = handoff_device(settings.mic_device);
  config.speaker_device = handoff_device(settings.speaker_device);
  config.mic_mode = settings.mic_mode == records::MicMode::open_mic ? "open_mic" : "push_to_talk";
  config.open_mic_consent_accepted = settings.open_mic_consent_accepted;
  if (model_dir) config.speech_model_dir = model_dir->string();
  config.vision_default_on = settings.vision_mode != records::VisionMode::off;
  config.overlay_render_quality = render_quality_word(settings.physics_quality);
  config.skip_all_permissions = settings.skip_all_permissions;
  return config;
}

std::string runtime_config_text(const records::RuntimeConfigSnapshot& config) {
  return json::write_pretty(config);
}

std::optional<std::filesystem::path> runtime_config_path() {
  auto folder = util::roaming_data_dir();
  if (!folder) return std::nullopt;
  return *folder / "runtime" / kRuntimeConfigFileName;
}

Result<std::filesystem::path> write_runtime_config(const RuntimeConfigSources& sources) {
  const auto path = runtime_config_path();
  if (!path) return fail(kRuntimeConfigPathMissing);
  auto backend_base_url = sources.backend_base_url();
  if (!backend_base_url) return backend_base_url.error();
  std::string character_id = sources.active_character_id();
  const auto model_dir = sources.speech_model_dir();
  const auto settings = sources.launcher_settings();
  if (!settings) return settings.error();
  const auto config =
      runtime_launch_settings(*settings, std::move(*backend_base_url), std::move(character_id), model_dir);
  // A JSON text must be UTF-8; a model folder's name need not be.
  const std::string text = runtime_config_text(config);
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

}  // namespace nuvel::sidecar
