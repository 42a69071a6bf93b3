// The user's launcher settings in their three JSON forms: the `settings` member of `launcher-settings.json`
// (root `StoredLauncherSettings`), the object the settings page assembles (read with
// `LauncherSettings::from_value`), and the `LauncherSettingsSnapshot` value handed to the settings model.
// Only JSON types are checked here; value bounds and the format number are the settings store's.
//
// Threading: plain values and stateless readers and writers; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "desktop_records/shared_enums.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace nuvel::records {

struct LauncherSettings {
  std::string language;
  MicMode mic_mode = MicMode::push_to_talk;
  bool open_mic_consent_accepted = false;
  std::string mic_device;
  std::string speaker_device;
  VisionMode vision_mode = VisionMode::off;
  // The user's switch to skip action confirmations. A file that does not say so must not waive them.
  bool skip_all_permissions = false;
  bool start_overlay_on_open = false;
  PhysicsQuality physics_quality = PhysicsQuality::balanced;
  Appearance appearance = Appearance::dark;
  ScreenLayout screen_layout = ScreenLayout::companion_focus;
  std::map<std::string, ScreenLayout> layout_by_character;
  bool remember_layout_per_character = true;
  bool open_with_selected_layout = true;
  bool show_character_controls = true;
  double split_ratio = 0.52;
  bool onboarding_layout_complete = false;

  // Reads the object (or array form) assembled from the settings page's properties.
  static Result<LauncherSettings> from_value(json::Value value);
  // The written form: all seventeen keys in declaration order.
  void serialize(json::Writer& out) const;

  friend bool operator==(const LauncherSettings&, const LauncherSettings&) = default;
};

// The root object of `launcher-settings.json`.
struct StoredLauncherSettings {
  std::uint16_t schema_version = 0;
  LauncherSettings settings;

  friend bool operator==(const StoredLauncherSettings&, const StoredLauncherSettings&) = default;
};

// The settings as the user interface receives them; a JSON-value form only, never read back.
struct LauncherSettingsSnapshot {
  std::uint16_t schema_version = 0;
  LauncherSettings settings;
  std::string settings_path;
  std::vector<std::string> issues;

  json::Value to_json_value() const;
};

// Reads the whole text of `launcher-settings.json`.
Result<StoredLauncherSettings> read_stored_launcher_settings(std::string_view text);
// The file's text, or an error when a value could not be read back (a split ratio that is not finite).
Result<std::string> write_stored_launcher_settings(const StoredLauncherSettings& stored);

}  // namespace nuvel::records

namespace nuvel::json {

template <>
struct RecordDef<records::LauncherSettings> {
  using R = records::LauncherSettings;
  static constexpr std::string_view name = "LauncherSettings";
  static constexpr bool strict = false;
  static constexpr auto fields = std::make_tuple(
      required("language", &R::language), required("micMode", &R::mic_mode),
      defaulted("openMicConsentAccepted", &R::open_mic_consent_accepted, [] { return false; }),
      required("micDevice", &R::mic_device), required("speakerDevice", &R::speaker_device),
      required("visionMode", &R::vision_mode),
      defaulted("skipAllPermissions", &R::skip_all_permissions, [] { return false; }),
      required("startOverlayOnOpen", &R::start_overlay_on_open),
      required("physicsQuality", &R::physics_quality),
      defaulted("appearance", &R::appearance, [] { return records::Appearance::dark; }),
      defaulted("screenLayout", &R::screen_layout, [] { return records::ScreenLayout::companion_focus; }),
      defaulted("layoutByCharacter", &R::layout_by_character,
                [] { return std::map<std::string, records::ScreenLayout>{}; }),
      defaulted("rememberLayoutPerCharacter", &R::remember_layout_per_character, [] { return true; }),
      defaulted("openWithSelectedLayout", &R::open_with_selected_layout, [] { return true; }),
      defaulted("showCharacterControls", &R::show_character_controls, [] { return true; }),
      defaulted("splitRatio", &R::split_ratio, [] { return 0.52; }),
      defaulted("onboardingLayoutComplete", &R::onboarding_layout_complete, [] { return false; }));
};

template <>
struct RecordDef<records::StoredLauncherSettings> {
  using R = records::StoredLauncherSettings;
  static constexpr std::string_view name = "StoredLauncherSettings";
  static constexpr bool strict = false;
  static constexpr auto fields =
      std::make_tuple(required("schemaVersion", &R::schema_version), required("settings", &R::settings));
};

template <>
struct RecordDef<records::LauncherSettingsSnapshot> {
  using R = records::LauncherSettingsSnapshot;
  static constexpr std::string_view name = "LauncherSettingsSnapshot";
  static constexpr bool strict = false;
  static constexpr auto fields =
      std::make_tuple(required("schemaVersion", &R::schema_version), required("settings", &R::settings),
                      required("settingsPath", &R::settings_path), required("issues", &R::issues));
};

}  // namespace nuvel::json
