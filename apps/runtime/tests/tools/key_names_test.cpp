// The key-name table of the keyboard tools.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agent/tools/direct/direct_input/input.hpp"

namespace nuvel::runtime::direct_input {
namespace {

// Checks two lookups from key words to virtual-key codes: parse_key_name for a single name and
// parse_hotkey_keys for a JSON array of names. A name is matched without regard to letter case and
// with surrounding white space dropped, no-break and ideographic spaces included. A name outside
// the table gives an empty optional, which the hotkey lookup turns into an error with a fixed
// message.
TEST(KeyNamesTest, NamesMapToTheirVirtualKeys) {
  // Function keys count up from 0x70 for F1, so F12 is 0x70 + 11 = 0x7B and F24 is 0x70 + 23 =
  // 0x87. A leading zero is accepted, while the numbers 0 and 25 are out of range.
  const std::vector<std::pair<std::string, std::optional<VirtualKey>>> cases = {
      {"  ENTER ", kVkReturn},
      {"return", kVkReturn},
      {"Esc", kVkEscape},
      {"escape", kVkEscape},
      {"tab", kVkTab},
      {"space", kVkSpace},
      {"backspace", kVkBack},
      {"del", kVkDelete},
      {"Delete", kVkDelete},
      {"up", kVkUp},
      {"ArrowDown", kVkDown},
      {"left", kVkLeft},
      {"arrowright", kVkRight},
      {"shift", kVkShift},
      {"CTRL", kVkControl},
      {"control", kVkControl},
      {"alt", kVkMenu},
      {"win", 0x5B},
      {"windows", 0x5B},
      {"meta", 0x5B},
      {"f12", 0x7B},
      {"F24", 0x87},
      {"f01", 0x70},
      {"F5", 0x74},
      {"a", 0x41},
      {"A", 0x41},
      {"7", 0x37},
      {"f", 0x46},
      {"\u00a0z\u3000", 0x5A},
      {"f25", std::nullopt},
      {"f0", std::nullopt},
      {"f-1", std::nullopt},
      {"f1x", std::nullopt},
      {"home", std::nullopt},
      {"end", std::nullopt},
      {"pageup", std::nullopt},
      {"+", std::nullopt},
      {"é", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"enter key", std::nullopt},
  };
  for (const auto& [name, key] : cases) EXPECT_EQ(parse_key_name(name), key) << "\"" << name << "\"";
}

TEST(KeyNamesTest, AHotkeyFailsWholeAtItsFirstUnsupportedKey) {
  const json::Value save = *json::parse(R"(["ctrl","Shift","s"])");
  const auto parsed = parse_hotkey_keys(save.as_array());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, (std::vector<VirtualKey>{kVkControl, kVkShift, 0x53}));
  // A number, an unsupported name and a null give the same message, whether the bad entry comes
  // last or first.
  for (const char* keys : {R"(["ctrl",5])", R"(["ctrl","home"])", R"([null,"a"])"}) {
    const json::Value list = *json::parse(keys);
    const auto refused = parse_hotkey_keys(list.as_array());
    ASSERT_FALSE(refused) << keys;
    EXPECT_EQ(refused.error().message, "keyboard_hotkey contains an unsupported key name") << keys;
  }
}

}  // namespace
}  // namespace nuvel::runtime::direct_input
