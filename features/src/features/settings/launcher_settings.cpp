/*
 * Reads, checks, imports and writes the launcher settings, and turns them into the configuration
 * for a runtime launch. Reads go through read_settings_file, which parses the stored file or, when
 * there is none, builds settings from defaults and two older files. Saves go through
 * save_settings, which checks, writes and then caches. Both paths run validate before
 * remember_settings, so the process-wide cache holds checked settings. playback_speaker answers
 * from that cache and reads the file only while the cache is empty.
 */
#include "features/settings/launcher_settings.hpp"

#include <cmath>
#include <mutex>
#include <utility>
#include <vector>

#include "support/app_dirs.hpp"
#include "support/file_read.hpp"
#include "support/json.hpp"
#include "support/private_file.hpp"
#include "support/unicode_case.hpp"
#include "support/utf8.hpp"

namespace nuvel::settings {
namespace {

namespace fs = std::filesystem;
using records::LauncherSettings;
using records::LauncherSettingsSnapshot;

constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

// Guards the value behind cached_settings. It is not recursive, so code holding it must not call
// remember_settings or read_settings_file, which lock it again.
std::mutex cache_mutex;
// The returned reference may be used only while cache_mutex is held. Empty means that no settings
// have been read or saved yet in this process.
std::optional<LauncherSettings>& cached_settings() {
  static std::optional<LauncherSettings> cached;
  return cached;
}

// The whole file as UTF-8 text, nothing when it does not exist, or the system's text.
Result<std::optional<std::string>> read_utf8_file(const fs::path& path) {
  NUVEL_TRY(bytes, util::read_file_if_present(path, kMaxSettingsFileBytes));
  // A missing file skips this check and stays an empty optional. An existing file of zero bytes
  // yields an empty string instead, which callers treat as present.
  if (bytes && !util::is_valid_utf8(*bytes)) return fail(std::string(kNotUtf8));
  return bytes;
}

std::string path_text(const fs::path& path) { return path.string(); }

LauncherSettingsSnapshot build_snapshot(LauncherSettings settings, const fs::path& path,
                                        std::vector<std::string> issues) {
  return LauncherSettingsSnapshot{1, std::move(settings), path_text(path), std::move(issues)};
}

// An imported text value is taken only when it passes the check the stored settings must pass, so that a
// bad older file leaves a remark instead of a launcher-settings.json that no later read accepts.
bool take_checked(std::string& field, std::string value, std::string_view key, std::string_view label,
                  std::size_t max_chars, std::vector<std::string>& issues) {
  // On refusal the field keeps the value it had, normally the default, and the remark quotes the
  // refused text with its control characters escaped.
  if (Result<void> checked = limit_text(label, value, max_chars); !checked) {
    issues.push_back("Ignored invalid legacy " + std::string(key) + " value " + quoted_text(value) + ": " +
                     checked.error().message);
    return false;
  }
  field = std::move(value);
  return true;
}

// Applies the keys it knows and ignores the rest. A bad value does not stop the import: each
// setting is handled on its own, and a refused text or microphone mode adds a remark to issues.
void apply_overlay_env(const std::map<std::string, std::string>& pairs, LauncherSettings& settings,
                       std::vector<std::string>& issues) {
  // A null pointer means the key is absent, which differs from a key with an empty value. The
  // pointers lead into pairs, which stays unchanged here.
  auto find = [&](std::string_view key) -> const std::string* {
    auto it = pairs.find(std::string(key));
    return it == pairs.end() ? nullptr : &it->second;
  };
  if (const std::string* language = find("ZO_RUDA_LANGUAGE")) {
    std::string trimmed = util::trimmed_string(*language);
    // A blank language keeps the default, because validate refuses blank ones and would make the
    // whole read fail.
    if (!trimmed.empty())
      (void)take_checked(settings.language, std::move(trimmed), "ZO_RUDA_LANGUAGE", "Language",
                         kMaxLanguageChars, issues);  // a refused value leaves a remark, not a failure
  }
  if (const std::string* mode = find("MIC_MODE")) {
    const std::string word = util::to_lower_ascii(util::trim_unicode_whitespace(*mode));
    if (word == "push_to_talk") {
      settings.mic_mode = records::MicMode::push_to_talk;
    } else if (word == "open_mic") {
      settings.mic_mode = records::MicMode::open_mic;
    } else {
      // The mode set before stays in force. The remark quotes the raw text, not the trimmed and
      // lower-cased word.
      issues.push_back("Ignored invalid legacy MIC_MODE value " + quoted_text(*mode) + ".");
    }
  }
  const std::string* consent = find("OPEN_MIC_CONSENT_ACCEPTED");
  // Consent needs an explicit yes: a missing key or an unknown word such as "maybe" gives false,
  // since an empty optional does not equal one holding true.
  settings.open_mic_consent_accepted = consent && parse_legacy_bool(*consent) == std::optional<bool>(true);
  if (const std::string* mic = find("MIC_DEVICE"))
    (void)take_checked(settings.mic_device, legacy_device(*mic), "MIC_DEVICE", "Mic input",
                       kMaxDeviceNameChars, issues);  // as above
  if (const std::string* speaker = find("SPEAKER_DEVICE"))
    (void)take_checked(settings.speaker_device, legacy_device(*speaker), "SPEAKER_DEVICE", "Speaker output",
                       kMaxDeviceNameChars, issues);  // as above
  // Vision is turned on only by both keys together. VISION_SOURCE=camera with VISION_DEFAULT=1
  // gives camera; with VISION_DEFAULT=0, or without that key, it gives off. An unknown source also
  // gives off.
  if (const std::string* source = find("VISION_SOURCE")) {
    const std::string* by_default = find("VISION_DEFAULT");
    const bool on = by_default && parse_legacy_bool(*by_default) == std::optional<bool>(true);
    settings.vision_mode =
        on ? parse_vision_source(*source).value_or(records::VisionMode::off) : records::VisionMode::off;
  }
}

// Takes only the vision choice from the older JSON file. It runs after the env import, so a
// "vision" entry here overrides the mode found there, while a document without one leaves that
// mode alone.
void apply_legacy_settings(const json::Value& document, LauncherSettings& settings, bool& imported) {
  if (!document.is_object()) return;
  const json::Value* vision = document.find("vision");
  if (!vision) return;
  // Set before the entry is looked at, so that an entry which merely turns vision off still counts
  // as imported.
  imported = true;
  const json::Value* enabled = vision->find("enabled");
  if (!(enabled && enabled->is_bool() && enabled->as_bool())) {
    settings.vision_mode = records::VisionMode::off;
    return;
  }
  const json::Value* source = vision->find("source");
  const std::string word = source && source->is_string() ? source->as_string() : std::string("screen");
  // Once "enabled" is true, a missing, non-text or unknown source means screen, unlike in the env
  // import, where an unknown source means off. A source of "off" or "none" is a known word and
  // still gives off.
  settings.vision_mode = parse_vision_source(word).value_or(records::VisionMode::screen);
}

// The settings made from the defaults and the older files; with `save`, written to the settings path.
Result<LauncherSettings> import_legacy(const SettingsPaths& paths, bool save,
                                       std::vector<std::string>& issues) {
  // Both older files are optional layers over the defaults. One that cannot be read or parsed adds
  // a remark and the import goes on, so only a failed write makes this function fail.
  LauncherSettings settings = default_settings();
  bool imported = false;

  Result<std::optional<std::string>> env = read_utf8_file(paths.overlay_env);
  if (!env) {
    issues.push_back("Could not read legacy overlay.env: " + env.error().message);
  } else if (*env) {
    imported = true;
    apply_overlay_env(parse_env_file(**env), settings, issues);
  }

  Result<std::optional<std::string>> legacy = read_utf8_file(paths.legacy_settings);
  if (!legacy) {
    issues.push_back("Could not read legacy settings.json: " + legacy.error().message);
  } else if (*legacy) {
    Result<json::Value> document = json::parse(**legacy);
    if (!document) {
      issues.push_back("Could not parse legacy settings.json: " + document.error().message);
    } else {
      apply_legacy_settings(*document, settings, imported);
    }
  }

  // Once this write succeeds, later reads find the stored file and no longer come here. Without
  // save the file is not created, and the next read imports again.
  if (save) {
    if (Result<void> done = write_settings_file(paths.launcher_settings, settings); !done)
      return done.error();
    if (imported)
      issues.push_back("Imported legacy desktop settings into " + path_text(paths.launcher_settings) + ".");
  }
  return settings;
}

// The switch has no default label, so a compiler can warn when a new mode is not handled. A value
// outside the listed ones reads as "off".
std::string_view vision_source_word(records::VisionMode mode) {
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

// The runtime uses other words than the settings do: battery_saver becomes "low" and balanced
// becomes "normal".
std::string_view render_quality_word(records::PhysicsQuality quality) {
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

void append_hex(std::string& out, char32_t code_point) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::string digits;
  // Digits come out lowest first and are inserted at the front: 0x1b gives "b", then "1b". The
  // loop runs at least once, so that zero yields "0" rather than nothing.
  do {
    digits.insert(digits.begin(), kDigits[code_point & 0xF]);
    code_point >>= 4;
  } while (code_point != 0);
  out += digits;
}

}  // namespace

// The starting point of an import. Fields not set here keep the defaults of the record itself.
LauncherSettings default_settings() {
  LauncherSettings settings;
  settings.language = "en";
  settings.mic_device = std::string(kSystemDefaultDevice);
  settings.speaker_device = std::string(kSystemDefaultDevice);
  // Confirmations stay on until the user turns them off: nothing stored must waive them.
  settings.skip_all_permissions = false;
  return settings;
}

Result<SettingsPaths> settings_paths() {
  NUVEL_TRY(folder, util::product_data_dir("APPDATA", "application data"));
  return SettingsPaths{folder / "launcher-settings.json", folder / "overlay.env", folder / "settings.json"};
}

// The label opens the error text shown to the user. Length is tested first, so a text that breaks
// both rules is reported as too long. An empty text passes; callers that need content check for
// blanks themselves.
Result<void> limit_text(std::string_view label, std::string_view text, std::size_t max_chars) {
  if (util::count_chars(text) > max_chars)
    return fail(std::string(label) + " cannot exceed " + std::to_string(max_chars) + " characters.");
  if (util::contains_control_char(text))
    return fail(std::string(label) + " cannot contain control characters.");
  return {};
}

// The gate for both reading and saving. It stops at the first broken rule and corrects nothing, so
// a stored file with one bad value is refused as a whole instead of being replaced by defaults.
Result<void> validate(const LauncherSettings& settings) {
  if (Result<void> done = limit_text("Language", settings.language, kMaxLanguageChars); !done)
    return done.error();
  if (util::is_blank(settings.language)) return fail("Language is required.");
  if (Result<void> done = limit_text("Mic input", settings.mic_device, kMaxDeviceNameChars); !done)
    return done.error();
  if (Result<void> done = limit_text("Speaker output", settings.speaker_device, kMaxDeviceNameChars); !done)
    return done.error();
  const double ratio = settings.split_ratio;
  // The finite check is needed because NaN compares false with both bounds and would otherwise
  // pass. The bounds themselves are allowed.
  if (!std::isfinite(ratio) || ratio < kMinSplitRatio || ratio > kMaxSplitRatio)
    return fail(std::string(kSplitRatioMessage));
  if (settings.layout_by_character.size() > kMaxLayoutPreferences)
    return fail("Too many per-character layout preferences were provided.");
  for (const auto& [identifier, layout] : settings.layout_by_character) {
    (void)layout;  // only the identifiers carry checks
    if (Result<void> done = limit_text("Character layout identifier", identifier, kMaxLayoutIdentifierChars);
        !done)
      return done.error();
    if (util::is_blank(identifier)) return fail("Character layout identifiers cannot be empty.");
  }
  return {};
}

// Reads KEY=value lines. For example, export MIC_MODE="open_mic" becomes the key MIC_MODE with the
// value open_mic. Blank lines, lines starting with # and lines without an equals sign are skipped.
// A # after a value is not a comment and stays part of it.
std::map<std::string, std::string> parse_env_file(std::string_view text) {
  std::map<std::string, std::string> pairs;
  for (;;) {
    const std::size_t end = text.find('\n');
    // On the last line end is npos, and substr then takes all the remaining text, so a file
    // without a final newline loses nothing.
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = util::trim_unicode_whitespace(line);
    if (!line.empty() && line.front() != '#') {
      if (line.starts_with("export ")) line.remove_prefix(7);
      // Split at the first equals sign only: A=b=c gives the value b=c.
      if (const std::size_t equals = line.find('='); equals != std::string_view::npos) {
        std::string_view key = util::trim_unicode_whitespace(line.substr(0, equals));
        std::string_view value = util::trim_unicode_whitespace(line.substr(equals + 1));
        // Quotes go only as a matching pair, and only one pair. The size check keeps a lone quote
        // character from counting as both ends.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
          value = value.substr(1, value.size() - 2);
        // Assignment lets the last of several lines with the same key win.
        pairs[std::string(key)] = std::string(value);
      }
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return pairs;
}

// An empty result means the word is not known, which is different from false; callers decide what
// it stands for.
std::optional<bool> parse_legacy_bool(std::string_view text) {
  const std::string word = util::to_lower_ascii(util::trim_unicode_whitespace(text));
  if (word == "1" || word == "true" || word == "yes" || word == "on") return true;
  if (word == "0" || word == "false" || word == "no" || word == "off") return false;
  return std::nullopt;
}

// As with the booleans, an unknown word gives an empty result, and the two imports fall back
// differently: off for the env file, screen for the JSON file.
std::optional<records::VisionMode> parse_vision_source(std::string_view text) {
  const std::string word = util::to_lower_ascii(util::trim_unicode_whitespace(text));
  if (word == "off" || word == "none") return records::VisionMode::off;
  if (word == "screen") return records::VisionMode::screen;
  if (word == "camera") return records::VisionMode::camera;
  return std::nullopt;
}

// Blank text becomes the system default name, which device_rule later turns into no device choice
// at all.
std::string legacy_device(std::string_view text) {
  std::string trimmed = util::trimmed_string(text);
  if (trimmed.empty()) return std::string(kSystemDefaultDevice);
  return trimmed;
}

std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  for (std::size_t pos = 0; pos < text.size();) {
    const util::Utf8Decoded decoded = util::decode_utf8_at(text, pos);
    const std::string_view bytes = text.substr(pos, decoded.length);
    // Advanced before the branches, so that the early continue below also moves on.
    pos += decoded.length;
    if (!decoded.code_point) {
      out += bytes;  // the reader takes UTF-8 text only, so this is never reached from a file
      continue;
    }
    const char32_t c = *decoded.code_point;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (util::is_control_char(c)) {
      out += "\\u{";
      append_hex(out, c);
      out += '}';
    } else {
      out += bytes;
    }
  }
  out += '"';
  return out;
}

// The common path of every read. With save, settings imported from older files are also written to
// the settings path; an existing settings file is not rewritten either way.
Result<LauncherSettingsSnapshot> read_settings_file(bool save) {
  NUVEL_TRY(paths, settings_paths());
  std::vector<std::string> issues;
  Result<std::optional<std::string>> text = read_utf8_file(paths.launcher_settings);
  // A file that exists but cannot be read ends here. Treating it as missing would start the import
  // and, with save, write over the user's settings.
  if (!text) return fail("Could not read launcher settings: " + text.error().message);
  LauncherSettings settings;
  if (*text) {
    Result<records::StoredLauncherSettings> stored = records::read_stored_launcher_settings(**text);
    if (!stored) return fail("Could not parse launcher settings: " + stored.error().message);
    // Checked before the settings are used, because fields of another schema might not mean the
    // same. write_settings_file stores 1 to match.
    if (stored->schema_version != 1)
      return fail("Stored launcher settings schema " + std::to_string(stored->schema_version) +
                  " is not supported.");
    settings = std::move(stored->settings);
  } else {
    NUVEL_TRY(imported, import_legacy(paths, save, issues));
    settings = std::move(imported);
  }
  // Imported settings pass the same check as stored ones, and only then reach the cache.
  if (Result<void> done = validate(settings); !done) return done.error();
  remember_settings(settings);
  return build_snapshot(std::move(settings), paths.launcher_settings, std::move(issues));
}

Result<LauncherSettingsSnapshot> load_settings() { return read_settings_file(false); }

// Saves what was imported and also makes sure that vision is off afterwards: a stored or imported
// mode of screen or camera is changed to off and written back. When it is already off, there is no
// second write.
Result<LauncherSettingsSnapshot> load_and_migrate() {
  NUVEL_TRY(snapshot, read_settings_file(true));
  if (snapshot.settings.vision_mode == records::VisionMode::off) return snapshot;
  LauncherSettings settings = std::move(snapshot.settings);
  settings.vision_mode = records::VisionMode::off;
  return save_settings(settings);
}

// The order matters: a value that fails the check never reaches the file, and the cache changes
// only after the write has succeeded, so it does not run ahead of the disk.
Result<LauncherSettingsSnapshot> save_settings(const LauncherSettings& settings) {
  if (Result<void> done = validate(settings); !done) return done.error();
  NUVEL_TRY(paths, settings_paths());
  if (Result<void> done = write_settings_file(paths.launcher_settings, settings); !done) return done.error();
  remember_settings(settings);
  return build_snapshot(settings, paths.launcher_settings, {});
}

namespace {

// The stored settings with one change, saved whole as every save is.
template <class Change>
Result<LauncherSettingsSnapshot> save_changed(Change change) {
  // Reads the file rather than the cache, so the change lands on what is stored now. With no file
  // yet, the settings are imported in memory and the save below creates the file with them and the
  // change.
  NUVEL_TRY(snapshot, read_settings_file(false));
  LauncherSettings settings = std::move(snapshot.settings);
  change(settings);
  return save_settings(settings);
}

}  // namespace

// The ratio is not checked here; save_settings refuses one out of range or not finite, and nothing
// is written.
Result<LauncherSettingsSnapshot> persist_split_ratio(double ratio) {
  return save_changed([ratio](LauncherSettings& settings) { settings.split_ratio = ratio; });
}

Result<LauncherSettingsSnapshot> record_open_mic_consent() {
  return save_changed([](LauncherSettings& settings) { settings.open_mic_consent_accepted = true; });
}

// Prepares the folder before the file, so that the folder is already secured when the settings are
// placed in it. It does not validate or touch the cache; both are left to the callers.
Result<void> write_settings_file(const fs::path& path, const LauncherSettings& settings) {
  if (const fs::path folder = path.parent_path(); !folder.empty()) {
    std::error_code error;
    // A folder that already exists is no error, so this can run on every save.
    fs::create_directories(folder, error);
    if (error) return fail("Could not create settings directory: " + error.message());
    if (Result<void> secured = private_file::secure_path(folder, true); !secured)
      return fail("Could not secure settings directory: " + secured.error().message);
  }
  // Encoded in full before the file is touched, so a failure here leaves the earlier settings as
  // they were.
  Result<std::string> text = records::write_stored_launcher_settings({1, settings});
  if (!text) return fail("Could not encode launcher settings: " + text.error().message);
  return private_file::write_atomic(path, *text, "launcher settings");
}

void remember_settings(const LauncherSettings& settings) {
  std::lock_guard lock(cache_mutex);
  cached_settings() = settings;
}

// An empty result stands for the system default. Blank text and kSystemDefaultDevice in any ASCII
// case give it; any other name is returned trimmed.
std::optional<std::string> device_rule(std::string_view stored_name) {
  const std::string_view trimmed = util::trim_unicode_whitespace(stored_name);
  if (trimmed.empty() || util::equals_ignoring_ascii_case(trimmed, kSystemDefaultDevice)) return std::nullopt;
  return std::string(trimmed);
}

// Only maps values and reads no file. An absent speech_model_dir leaves that field of the record
// as it is by default.
records::RuntimeConfigSnapshot launch_config(const LauncherSettings& settings, std::string backend_base_url,
                                             std::string character_id,
                                             const std::optional<fs::path>& speech_model_dir) {
  records::RuntimeConfigSnapshot config;
  config.schema_version = 1;
  config.backend_base_url = std::move(backend_base_url);
  config.character = std::move(character_id);
  config.language = settings.language;
  config.vision_source = std::string(vision_source_word(settings.vision_mode));
  config.mic_device = device_rule(settings.mic_device);
  config.speaker_device = device_rule(settings.speaker_device);
  config.mic_mode = settings.mic_mode == records::MicMode::open_mic ? "open_mic" : "push_to_talk";
  config.open_mic_consent_accepted = settings.open_mic_consent_accepted;
  if (speech_model_dir) config.speech_model_dir = speech_model_dir->string();
  // Derived from the same mode as vision_source, so the two agree: camera gives "camera" and true,
  // off gives "off" and false.
  config.vision_default_on = settings.vision_mode != records::VisionMode::off;
  config.overlay_render_quality = std::string(render_quality_word(settings.physics_quality));
  config.skip_all_permissions = settings.skip_all_permissions;
  return config;
}

Result<records::RuntimeConfigSnapshot> runtime_launch_settings(
    std::string backend_base_url, std::string character_id, const std::optional<fs::path>& speech_model_dir) {
  // Reads the file again instead of using the cache, which also refreshes the cache. Nothing is
  // written.
  NUVEL_TRY(snapshot, read_settings_file(false));
  return launch_config(snapshot.settings, std::move(backend_base_url), std::move(character_id),
                       speech_model_dir);
}

Result<std::optional<std::string>> playback_speaker() {
  std::optional<LauncherSettings> settings;
  {
    // The settings are copied and the lock is released at the end of this block. It must not be
    // held any longer, because read_settings_file below locks the same mutex through
    // remember_settings and would deadlock.
    std::lock_guard lock(cache_mutex);
    settings = cached_settings();
  }
  // Reached with an empty cache only before the first successful read or save. The read fills the
  // cache, so later calls need no file access.
  if (!settings) {
    NUVEL_TRY(snapshot, read_settings_file(false));
    settings = std::move(snapshot.settings);
  }
  return device_rule(settings->speaker_device);
}

}  // namespace nuvel::settings
