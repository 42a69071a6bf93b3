/*
 * Turns key names into Windows virtual key codes. A name is trimmed and lowered once, then tried
 * as a named key, a single letter or digit, and a function key, in that order. A hotkey list sends
 * each string through the same lookup and fails whole at the first element that gives no key.
 */
#include "agent/direct_input/input.hpp"

#include <array>
#include <charconv>
#include <string>
#include <utility>

#include "support/unicode_case.hpp"
#include "support/utf8.hpp"

namespace nuvel::runtime::direct_input {
namespace {

// Names must be lower case here, because the lookup compares them with an already lowered key.
constexpr std::array<std::pair<std::string_view, VirtualKey>, 23> kNamedKeys = {{
    {"enter", kVkReturn},    {"return", kVkReturn},       {"tab", kVkTab},
    {"esc", kVkEscape},      {"escape", kVkEscape},       {"space", kVkSpace},
    {"backspace", kVkBack},  {"del", kVkDelete},          {"delete", kVkDelete},
    {"up", kVkUp},           {"arrowup", kVkUp},          {"down", kVkDown},
    {"arrowdown", kVkDown},  {"left", kVkLeft},           {"arrowleft", kVkLeft},
    {"right", kVkRight},     {"arrowright", kVkRight},    {"shift", kVkShift},
    {"ctrl", kVkControl},    {"control", kVkControl},     {"alt", kVkMenu},
    {"win", kVkLeftWindows}, {"windows", kVkLeftWindows},
}};
constexpr std::uint32_t kFunctionKeys = 24;

}  // namespace

std::optional<VirtualKey> parse_key_name(std::string_view name) {
  const std::string key = util::to_lower_ascii(util::trim_unicode_whitespace(name));
  if (key.empty()) return std::nullopt;
  if (key == "meta") return kVkLeftWindows;
  for (const auto& [known, virtual_key] : kNamedKeys)
    if (key == known) return virtual_key;
  if (key.size() == 1) {
    const char c = key[0];
    // Windows codes for letters and digits equal their upper-case ASCII values, so "a" gives 0x41.
    if (c >= 'a' && c <= 'z') return static_cast<VirtualKey>(c - 'a' + 'A');
    if (c >= '0' && c <= '9') return static_cast<VirtualKey>(c);
    return std::nullopt;
  }
  // A lone "f" has already returned as the letter. "f12" gives 0x70 - 1 + 12 = 0x7B, while "f0",
  // "f25" and "f1x" end as no key.
  if (key[0] == 'f') {
    std::uint32_t number = 0;
    const char* first = key.data() + 1;
    const char* last = key.data() + key.size();
    const auto [end, error] = std::from_chars(first, last, number);
    if (error == std::errc() && end == last && number >= 1 && number <= kFunctionKeys)
      return static_cast<VirtualKey>(kVkF1 - 1 + number);
  }
  return std::nullopt;
}

// An empty array succeeds with an empty list.
Result<std::vector<VirtualKey>> parse_hotkey_keys(const json::Array& keys) {
  std::vector<VirtualKey> parsed;
  for (const json::Value& key : keys) {
    const std::optional<VirtualKey> virtual_key =
        key.is_string() ? parse_key_name(key.as_string()) : std::nullopt;
    if (!virtual_key) return fail("keyboard_hotkey contains an unsupported key name");
    parsed.push_back(*virtual_key);
  }
  return parsed;
}

}  // namespace nuvel::runtime::direct_input
