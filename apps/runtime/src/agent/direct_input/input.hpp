// The key names of the keyboard tools: the one table that turns the assistant's key names into virtual
// keys (the Windows codes, which the platform's input layer maps to its own key symbols), for a single key
// and for the key list of a hotkey.
//
// Threading: pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "support/json.hpp"
#include "support/result.hpp"

namespace nuvel::runtime::direct_input {

using VirtualKey = std::uint16_t;

inline constexpr VirtualKey kVkBack = 0x08;
inline constexpr VirtualKey kVkTab = 0x09;
inline constexpr VirtualKey kVkReturn = 0x0D;
inline constexpr VirtualKey kVkShift = 0x10;
inline constexpr VirtualKey kVkControl = 0x11;
inline constexpr VirtualKey kVkMenu = 0x12;
inline constexpr VirtualKey kVkEscape = 0x1B;
inline constexpr VirtualKey kVkSpace = 0x20;
inline constexpr VirtualKey kVkLeft = 0x25;
inline constexpr VirtualKey kVkUp = 0x26;
inline constexpr VirtualKey kVkRight = 0x27;
inline constexpr VirtualKey kVkDown = 0x28;
inline constexpr VirtualKey kVkDelete = 0x2E;
inline constexpr VirtualKey kVkLeftWindows = 0x5B;
inline constexpr VirtualKey kVkF1 = 0x70;

// The virtual key of a key name (surrounding white space and ASCII case ignored); nothing when the name
// is not in the table.
std::optional<VirtualKey> parse_key_name(std::string_view name);

// One virtual key per element of a hotkey's `keys`, in order. Error "keyboard_hotkey contains an
// unsupported key name" for the first element that is no string or no supported name.
Result<std::vector<VirtualKey>> parse_hotkey_keys(const json::Array& keys);

}  // namespace nuvel::runtime::direct_input
