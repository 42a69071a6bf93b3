/*
 * Reads the runtime's start-up settings from the JSON file that an environment variable names, and
 * returns them only after a chain of checks. Loading reads the file and hands its bytes to
 * parsing, which stops at the first failed check and returns that error. Parsing does more than
 * fill its result: it also sets the process-wide speaker choice, so a call on bytes alone still
 * changes shared state.
 */
#include "application/runtime_config/runtime_config.hpp"

#include <cstdlib>

#include "agent/audio/speaker/speaker_choice.hpp"
#include "features/identity/backend_url.hpp"
#include "support/file_read.hpp"
#include "support/log.hpp"
#include "support/utf8.hpp"

namespace nuvel::runtime::runtime_config {

namespace {

constexpr std::string_view kLogTarget = "nuvel_runtime::runtime_config";
constexpr std::string_view kInvalid = "RUNTIME_CONFIG_INVALID: ";

// The value as it appears in the message: in double quotes, with quotes, backslashes and control
// characters escaped.
std::string quoted(std::string_view value) {
  // The description starts with the word "string", which is cut off here: `string "loud"` becomes
  // `"loud"`.
  constexpr std::string_view kPrefix = "string ";
  return json::describe_string(value).substr(kPrefix.size());
}

std::string joined(const std::vector<std::string_view>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ", ";
    out += w;
  }
  return out;
}

Error invalid(std::string_view detail) { return fail(std::string(kInvalid) + std::string(detail)); }

}  // namespace

// The match is exact, case included. A micMode of "always" fails with: micMode must be one of
// push_to_talk, open_mic; got "always".
Result<void> require_one_of(std::string_view member, std::string_view value,
                            const std::vector<std::string_view>& allowed) {
  for (const auto& word : allowed)
    if (word == value) return {};
  return invalid(std::string(member) + " must be one of " + joined(allowed) + "; got " + quoted(value));
}

// "  USB Mic " gives "USB Mic", while "   " gives no value, the same as an absent name.
std::optional<std::string> non_blank(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const auto trimmed = util::trim_unicode_whitespace(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

Result<RuntimeConfigSnapshot> parse_handoff_config(std::string_view bytes) {
  auto parsed = json::read<RuntimeConfigSnapshot>(bytes);
  if (!parsed) return invalid("could not parse runtime config: " + parsed.error().message);
  RuntimeConfigSnapshot config = std::move(*parsed);

  if (config.schema_version != 1)
    return invalid("unsupported schema " + std::to_string(config.schema_version));
  if (auto r = require_one_of("visionSource", config.vision_source, {"camera", "screen", "off"}); !r)
    return r.error();
  if (auto r = require_one_of("micMode", config.mic_mode, {"push_to_talk", "open_mic"}); !r) return r.error();
  if (auto r =
          require_one_of("overlayRenderQuality", config.overlay_render_quality, {"low", "normal", "high"});
      !r)
    return r.error();
  // The character travels in every character_state event and completed turn, so it must follow the
  // protocol's character-id rule; a character the protocol cannot carry is refused here rather than failing
  // every later event.
  if (!runtime_control::is_valid_character_id(config.character)) return invalid("character id is invalid");
  if (util::is_blank(config.language) || util::contains_control_char(config.language))
    return invalid("language is invalid");

  // Trimmed before it is stored, so a name of only spaces reaches the speaker choice as absent.
  config.speaker_device = non_blank(config.speaker_device);
  speaker::set_speaker_choice(config.speaker_device);

  auto backend = identity::validate_backend_override(config.backend_base_url, false);
  if (!backend) return backend.error();
  config.backend_base_url = std::move(*backend);

  config.mic_device = non_blank(config.mic_device);

  // Streaming the microphone all the time needs the user's consent; without it the session listens only
  // while push-to-talk is held.
  if (config.mic_mode == "open_mic" && !config.open_mic_consent_accepted) {
    // The one bad combination that is corrected instead of refused: the start-up goes on with the
    // changed mode.
    logging::log_warn(kLogTarget, "open microphone requested without consent; using push-to-talk");
    config.mic_mode = "push_to_talk";
  }
  return config;
}

Result<RuntimeConfigSnapshot> load_handoff_config() {
  // getenv needs a terminated string, which a string_view does not promise, hence the copy.
  const char* path = std::getenv(std::string(kHandoffPathVariable).c_str());
  // A path that is not valid UTF-8 gives the same error as an unset variable.
  if (path == nullptr || !util::is_valid_utf8(path))
    return fail("RUNTIME_CONFIG_MISSING: NUVEL_RUNTIME_HANDOFF_PATH is unavailable");
  auto bytes = util::read_file_capped(path, kMaxConfigFileBytes);
  if (!bytes)
    return fail("RUNTIME_CONFIG_MISSING: could not read " + std::string(path) + ": " + bytes.error().message);
  return parse_handoff_config(*bytes);
}

// Errors pass through as the JSON reader words them, without the RUNTIME_CONFIG_INVALID prefix.
// Absent members take their defaults, so `{}` gives vision disabled with the screen as source.
Result<StoredDesktopSettings> parse_stored_desktop_settings(std::string_view bytes) {
  return json::read<StoredDesktopSettings>(bytes);
}

}  // namespace nuvel::runtime::runtime_config
