/*
 * Validates the arguments of the browser tools and builds the key events for typed input.
 * validate_tool_call finds the tool's row in tool_fields, refuses any field outside it and then
 * runs the checks of that tool; for "browser_action" these end in check_action, which ties text
 * and key to the chosen action. Key events come from kNamedKeys by name or from a text character
 * by character. check_action uses the same name lookup, so a key that passes validation also has
 * an event.
 */
#include "agent/tools/browser/tool_checks.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "agent/tools/browser/page_url.hpp"
#include "support/utf8.hpp"

namespace nuvel::runtime::browser {
namespace {

struct ToolFields {
  std::string_view tool;
  std::vector<std::string_view> allowed;
};

// The table is built on the first call, which the language makes thread-safe for a local static,
// and the returned reference stays valid for later calls.
const std::array<ToolFields, 3>& tool_fields() {
  static const std::array<ToolFields, 3> fields = {{
      {"browser_open", {"url", "tab_id"}},
      {"browser_observe", {"tab_id", "query", "screenshot"}},
      {"browser_action", {"tab_id", "snapshot_id", "element_id", "action", "text", "key"}},
  }};
  return fields;
}

// `name` is what the tool's argument must match and is also sent as the event's code; `key`
// differs from it only for "Space", where it is " ". An empty `text` means the event carries no
// text.
struct NamedKey {
  std::string_view name;
  std::string_view key;
  unsigned code;
  std::string_view text;
};

constexpr std::array<NamedKey, 14> kNamedKeys = {{
    {"Enter", "Enter", 13, "\r"},
    {"Tab", "Tab", 9, ""},
    {"Escape", "Escape", 27, ""},
    {"ArrowUp", "ArrowUp", 38, ""},
    {"ArrowDown", "ArrowDown", 40, ""},
    {"ArrowLeft", "ArrowLeft", 37, ""},
    {"ArrowRight", "ArrowRight", 39, ""},
    {"Backspace", "Backspace", 8, ""},
    {"Delete", "Delete", 46, ""},
    {"Space", " ", 32, " "},
    {"Home", "Home", 36, ""},
    {"End", "End", 35, ""},
    {"PageUp", "PageUp", 33, ""},
    {"PageDown", "PageDown", 34, ""},
}};

Result<void> check_action(const json::Value& arguments) {
  NUVEL_TRY(action, bounded_text_field(arguments, "action", kMaxActionChars));
  // Presence alone decides here, so even an empty text is refused for "press" and "click".
  const bool has_text = arguments.find("text") != nullptr;
  const bool has_key = arguments.find("key") != nullptr;
  if (action == "press") {
    if (has_text) return fail(std::string(kTextOrKeyMisplaced));
    NUVEL_TRY(key, bounded_text_field(arguments, "key", kMaxKeyChars));
    // The event is built only to test the name: "enter" is short enough to pass the length check
    // but fails this case-sensitive lookup.
    NUVEL_TRY(event, key_event_for_name(key));
    (void)event;
    return {};
  }
  if (action == "click") {
    if (has_text || has_key) return fail(std::string(kTextOrKeyMisplaced));
    return {};
  }
  if (action == "fill" || action == "select") {
    const json::Value* text = arguments.find("text");
    // bounded_text_field does not fit here because it demands at least one character, while an
    // empty text is valid for fill and select.
    if (!text || !text->is_string() || util::count_chars(text->as_string()) > kMaxFillChars)
      return fail(std::string(kFillText));
    if (has_key) return fail(std::string(kTextOrKeyMisplaced));
    return {};
  }
  return fail(std::string(kUnsupportedAction));
}

}  // namespace

bool is_browser_tool(std::string_view name) {
  const auto& fields = tool_fields();
  return std::any_of(fields.begin(), fields.end(), [&](const ToolFields& f) { return f.tool == name; });
}

Result<std::string> bounded_text_field(const json::Value& arguments, std::string_view field,
                                       std::size_t max_chars) {
  const json::Value* value = arguments.find(field);
  if (value && value->is_string()) {
    const std::size_t chars = util::count_chars(value->as_string());
    if (chars >= 1 && chars <= max_chars) return value->as_string();
  }
  return fail(std::string(field) + " must contain 1\u2013" + std::to_string(max_chars) + " characters.");
}

Result<void> validate_tool_call(std::string_view name, const json::Value& arguments) {
  const auto& fields = tool_fields();
  const auto tool =
      std::find_if(fields.begin(), fields.end(), [&](const ToolFields& f) { return f.tool == name; });
  if (tool == fields.end()) return fail(std::string(kUnknownTool));
  if (!arguments.is_object()) return fail(std::string(kInvalidFields));
  // Field names are checked before any value, so "browser_observe" with a "url" reports invalid
  // fields even when its tab_id is bad too.
  for (const auto& [key, value] : arguments.as_object()) {
    (void)value;
    if (std::find(tool->allowed.begin(), tool->allowed.end(), key) == tool->allowed.end())
      return fail(std::string(kInvalidFields));
  }
  // Optional for opening and observing, but checked when given; "browser_action" requires it in
  // the loop further down.
  if (arguments.find("tab_id")) {
    NUVEL_TRY(tab, bounded_text_field(arguments, "tab_id", kMaxIdChars));
    (void)tab;
  }
  if (name == "browser_open") {
    NUVEL_TRY(url, bounded_text_field(arguments, "url", kMaxUrlChars));
    return check_open_url(url);
  }
  if (name == "browser_observe") {
    if (arguments.find("query")) {
      NUVEL_TRY(query, bounded_text_field(arguments, "query", kMaxQueryChars));
      (void)query;
    }
    const json::Value* screenshot = arguments.find("screenshot");
    if (screenshot && !screenshot->is_bool()) return fail(std::string(kScreenshotNotBoolean));
    return {};
  }
  // Only "browser_action" gets this far, as the other two tools have returned. All three ids are
  // required, and the first bad one in this order is reported.
  for (std::string_view id : {"tab_id", "snapshot_id", "element_id"}) {
    NUVEL_TRY(text, bounded_text_field(arguments, id, kMaxIdChars));
    (void)text;
  }
  return check_action(arguments);
}

json::Value KeyEvent::params(std::string_view type, bool with_text) const {
  json::Value out = json::Object{};
  out.set("type", type);
  out.set("key", key);
  // Members without a value are left out rather than sent as null: for "é" the object holds just
  // type, key and text.
  if (code) out.set("code", *code);
  if (windows_virtual_key_code) out.set("windowsVirtualKeyCode", *windows_virtual_key_code);
  if (text && with_text) out.set("text", *text);
  return out;
}

Result<KeyEvent> key_event_for_name(std::string_view name) {
  for (const NamedKey& named : kNamedKeys) {
    if (named.name != name) continue;
    KeyEvent event;
    event.key = std::string(named.key);
    event.code = std::string(named.name);
    event.windows_virtual_key_code = named.code;
    if (!named.text.empty()) event.text = std::string(named.text);
    return event;
  }
  return fail(std::string(kUnsupportedKey));
}

std::vector<KeyEvent> key_events_for_text(std::string_view text) {
  std::vector<KeyEvent> events;
  for (std::size_t at = 0; at < text.size();) {
    // The position moves by the decoded length, so a character of several bytes becomes one event.
    const util::Utf8Decoded decoded = util::decode_utf8_at(text, at);
    const std::string character(text.substr(at, decoded.length));
    at += decoded.length;
    if (character == "\n") {
      // Dereferenced without a check because "Enter" is a row of kNamedKeys; that row must stay
      // for this to hold.
      events.push_back(*key_event_for_name("Enter"));
      continue;
    }
    KeyEvent event;
    event.key = character;
    event.text = character;
    // A character of several bytes becomes '\0' here and matches no branch below, so like
    // punctuation it gets no code and no virtual key code.
    const char c = character.size() == 1 ? character[0] : '\0';
    if (c == ' ') {
      event.code = "Space";
      event.windows_virtual_key_code = 32;
    } else if (c >= '0' && c <= '9') {
      event.code = std::string("Digit") + c;
      // For digits the virtual key code equals the ASCII value: '7' gives "Digit7" and 55.
      event.windows_virtual_key_code = static_cast<unsigned>(c);
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      // Code and virtual key code name the physical key, so both cases share them: 'a' and 'A'
      // give "KeyA" and 65, while key and text keep the typed case.
      const char upper = static_cast<char>(c >= 'a' ? c - 'a' + 'A' : c);
      event.code = std::string("Key") + upper;
      event.windows_virtual_key_code = static_cast<unsigned>(upper);
    }
    events.push_back(std::move(event));
  }
  return events;
}

}  // namespace nuvel::runtime::browser
