// The enumerations shared by the desktop's records, with their variant texts. The texts are written as JSON
// strings and read from a string or the single-key map form; the order of each list is the variant index
// and the order in which an unknown-variant error lists the texts. The runtime event enumerations
// (emotion, interaction mode, the character's physics quality) belong to the control protocol, not here;
// the package kind belongs to the content records, which are read without these, and is taken from there.
//
// Threading: constants only; any thread may use them.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "content/package_kind.hpp"
#include "support/json.hpp"

namespace nuvel::records {

enum class MicMode : std::uint8_t { push_to_talk, open_mic };
enum class VisionMode : std::uint8_t { off, screen, camera };
// Not interchangeable with the runtime's character physics quality: same texts, another index order.
enum class PhysicsQuality : std::uint8_t { balanced, high, battery_saver };
enum class Appearance : std::uint8_t { system, light, dark };
enum class ScreenLayout : std::uint8_t { companion_focus, split_chat_right, split_chat_left };
using content::PackageKind;
enum class CharacterStatus : std::uint8_t { installed, owned };

}  // namespace nuvel::records

namespace nuvel::json {

template <>
struct EnumDef<records::MicMode> {
  static constexpr std::array<std::string_view, 2> texts{"push_to_talk", "open_mic"};
};
template <>
struct EnumDef<records::VisionMode> {
  static constexpr std::array<std::string_view, 3> texts{"off", "screen", "camera"};
};
template <>
struct EnumDef<records::PhysicsQuality> {
  static constexpr std::array<std::string_view, 3> texts{"balanced", "high", "battery_saver"};
};
template <>
struct EnumDef<records::Appearance> {
  static constexpr std::array<std::string_view, 3> texts{"system", "light", "dark"};
};
template <>
struct EnumDef<records::ScreenLayout> {
  static constexpr std::array<std::string_view, 3> texts{"companion_focus", "split_chat_right",
                                                         "split_chat_left"};
};
template <>
struct EnumDef<records::CharacterStatus> {
  static constexpr std::array<std::string_view, 2> texts{"installed", "owned"};
};

}  // namespace nuvel::json
