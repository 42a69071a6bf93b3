// The launcher settings as the desktop keeps them: `launcher-settings.json` in the application data folder,
// its defaults and checks, the one-time import of the older `overlay.env` and `settings.json` (read only,
// never written or removed), the writer, a process-wide copy of the last settings read or saved, and the
// two views derived from them: the runtime's launch configuration and the speaker of spoken replies.
//
// Threading: every operation may run on any worker thread, several at once. The settings cache is the only
// shared state; one lock guards it, held only to copy the settings in or out (a holder that failed leaves
// it usable). The file is not locked: each write replaces it whole through the private-file writer, so a
// reader sees the old or the new file and of two overlapping saves the later one wins. All file
// operations block on the file system.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "desktop_records/launcher_settings.hpp"
#include "desktop_records/local_state.hpp"
#include "support/result.hpp"

namespace nuvel::settings {

inline constexpr std::string_view kSystemDefaultDevice = "System default";
inline constexpr std::size_t kMaxLanguageChars = 16;
inline constexpr std::size_t kMaxDeviceNameChars = 96;
inline constexpr std::size_t kMaxLayoutIdentifierChars = 64;
inline constexpr std::size_t kMaxLayoutPreferences = 128;
inline constexpr double kMinSplitRatio = 0.28;
inline constexpr double kMaxSplitRatio = 0.72;
// These files hold a few hundred bytes; the cap only keeps a runaway file from being read whole.
inline constexpr std::size_t kMaxSettingsFileBytes = 16 * 1024 * 1024;

inline constexpr std::string_view kSplitRatioMessage =
    "The split layout position must stay between 28% and 72%.";

// The settings used while nothing is stored: language "en", the system's devices, the divider at 0.52,
// confirmations asked for, the dark theme.
records::LauncherSettings default_settings();

struct SettingsPaths {
  std::filesystem::path launcher_settings;  // launcher-settings.json
  std::filesystem::path overlay_env;        // overlay.env, older settings
  std::filesystem::path legacy_settings;    // settings.json, the older desktop settings
};
// The three files in %APPDATA%\Nuvel, or "Could not resolve application data for Nuvel".
Result<SettingsPaths> settings_paths();

// label + " cannot exceed " + max + " characters." past `max_chars` Unicode scalar values, else
// label + " cannot contain control characters." for a control character.
Result<void> limit_text(std::string_view label, std::string_view text, std::size_t max_chars);
// The checks in their order; the first failure's message.
Result<void> validate(const records::LauncherSettings& settings);

// KEY=VALUE lines: blank lines and "#" comments skipped, a leading "export " dropped, key and value trimmed,
// one pair of matching single or double quotes around the value removed, nothing else interpreted; a later
// line wins over an earlier one with the same key.
std::map<std::string, std::string> parse_env_file(std::string_view text);
// "1", "true", "yes", "on" / "0", "false", "no", "off" (trimmed, ASCII letter case ignored); else nothing.
std::optional<bool> parse_legacy_bool(std::string_view text);
// "off"/"none", "screen", "camera" (trimmed, ASCII letter case ignored); else nothing.
std::optional<records::VisionMode> parse_vision_source(std::string_view text);
// The trimmed name, or "System default" for a blank one.
std::string legacy_device(std::string_view text);
// The text between double quotes with `"` and `\` escaped, tab, carriage return and line feed as \t, \r,
// \n and other control characters as \u{hex}, for the issue texts that name a value from a file.
std::string quoted_text(std::string_view text);

// The settings read: launcher-settings.json when it exists, else the defaults with the older files
// imported (and, with `save`, written to launcher-settings.json at once). Checked, then kept in the
// settings cache. Imported values that fail a check are left out with an issue rather than written.
Result<records::LauncherSettingsSnapshot> read_settings_file(bool save);
Result<records::LauncherSettingsSnapshot> load_settings();
// A read that saves an import, after which a stored visual context other than off is stored as off.
Result<records::LauncherSettingsSnapshot> load_and_migrate();
// Checks and writes the settings; the snapshot has no issues. Nothing is written when a check fails.
Result<records::LauncherSettingsSnapshot> save_settings(const records::LauncherSettings& settings);
// The stored settings with a new divider position, saved.
Result<records::LauncherSettingsSnapshot> persist_split_ratio(double ratio);
// The stored settings with the open-microphone consent given, saved; nothing else changes, and nothing
// the runtime reads does, so no runtime needs a restart for it.
Result<records::LauncherSettingsSnapshot> record_open_mic_consent();
// Creates and secures the folder, then replaces the file whole with the pretty stored form.
Result<void> write_settings_file(const std::filesystem::path& path,
                                 const records::LauncherSettings& settings);
// The settings cache: the last settings read and checked, or saved.
void remember_settings(const records::LauncherSettings& settings);

// A device name as the runtime and the player take it: trimmed; nothing (the system's device) for a blank
// name or "System default" in any ASCII letter case.
std::optional<std::string> device_rule(std::string_view stored_name);
// The launch configuration of the given settings.
records::RuntimeConfigSnapshot launch_config(const records::LauncherSettings& settings,
                                             std::string backend_base_url, std::string character_id,
                                             const std::optional<std::filesystem::path>& speech_model_dir);
// The same from the stored settings (read without saving).
Result<records::RuntimeConfigSnapshot> runtime_launch_settings(
    std::string backend_base_url, std::string character_id,
    const std::optional<std::filesystem::path>& speech_model_dir);
// The speaker of the cached settings (read from the file when the cache is empty); nothing for the
// system's default device.
Result<std::optional<std::string>> playback_speaker();

}  // namespace nuvel::settings
