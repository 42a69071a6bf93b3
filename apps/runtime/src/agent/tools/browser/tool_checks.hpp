// The checks of the three browser tools' arguments, made before the session's browser is touched, and the
// named keys and typed characters that "press" and "fill" turn into DevTools key events. Pure functions of
// their input; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"
#include "support/result.hpp"

namespace nuvel::runtime::browser {

inline constexpr std::size_t kMaxIdChars = 128;
inline constexpr std::size_t kMaxUrlChars = 4096;
inline constexpr std::size_t kMaxQueryChars = 160;
inline constexpr std::size_t kMaxActionChars = 16;
inline constexpr std::size_t kMaxKeyChars = 16;
inline constexpr std::size_t kMaxFillChars = 2048;

inline constexpr std::string_view kUnknownTool = "Unknown browser tool.";
inline constexpr std::string_view kInvalidFields = "Invalid browser tool fields.";
inline constexpr std::string_view kScreenshotNotBoolean = "screenshot must be boolean.";
inline constexpr std::string_view kUnsupportedAction = "Unsupported browser action.";
inline constexpr std::string_view kFillText = "fill/select requires text of at most 2048 characters.";
inline constexpr std::string_view kTextOrKeyMisplaced =
    "Only fill/select accepts text; only press accepts key.";
inline constexpr std::string_view kUnsupportedKey = "Unsupported browser key.";

bool is_browser_tool(std::string_view name);

// The field's text, 1 to `max_chars` characters; else "<field> must contain 1–<max> characters." (an en
// dash), also when the field is absent, null or not a string.
Result<std::string> bounded_text_field(const json::Value& arguments, std::string_view field,
                                       std::size_t max_chars);

// The tool's arguments checked in the fixed order, the first failure returned; the URL of "browser_open"
// must also parse and pass the page URL rules.
Result<void> validate_tool_call(std::string_view name, const json::Value& arguments);

// The fields of Input.dispatchKeyEvent besides "type".
struct KeyEvent {
  std::string key;
  std::optional<std::string> code;
  std::optional<unsigned> windows_virtual_key_code;
  std::optional<std::string> text;
  // The params object with `type`; the text is left out when `with_text` is false.
  json::Value params(std::string_view type, bool with_text = true) const;
};

// The named key (exact, case-sensitive), or "Unsupported browser key.".
Result<KeyEvent> key_event_for_name(std::string_view name);
// One event per character of the text; a line feed types Enter.
std::vector<KeyEvent> key_events_for_text(std::string_view text);

}  // namespace nuvel::runtime::browser
