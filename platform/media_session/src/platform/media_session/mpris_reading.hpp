// A player's state from its org.mpris.MediaPlayer2.Player properties, as plain values: the bus layer turns
// the GetAll reply into a PropertyMap, and read_player_properties decodes it without touching the bus, so
// that any reply a player may send (missing keys, other types, huge texts) is decoded the same way here, in
// the tests and under the fuzzer.
//
// Threading: pure functions of their arguments; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "platform/media_session/media_session.hpp"

namespace nuvel::platform::media_session {

// A D-Bus object path ("o"), kept apart from a string ("s"): MPRIS names tracks by object path.
struct ObjectPath {
  std::string path;
  bool operator==(const ObjectPath&) const = default;
};

// The D-Bus types that MPRIS properties use; std::monostate stands for any other type, which the reading
// treats as a missing value.
template <class... Nested>
using BasicPropertyValue = std::variant<std::monostate, bool, std::int32_t, std::int64_t, std::uint64_t,
                                        double, std::string, ObjectPath, std::vector<std::string>, Nested...>;
// The Metadata property ("a{sv}"); a dictionary nested in it is read as another type.
using MetadataMap = std::map<std::string, BasicPropertyValue<>>;
using PropertyValue = BasicPropertyValue<MetadataMap>;
using PropertyMap = std::map<std::string, PropertyValue>;

// The reading of player `bus_name` from its properties. A value of another type than the one it is read as
// counts as missing: an empty playback status, a flag that is false, an absent text or time. Times may be
// "x", "t" or "i" (players differ); a "t" above the largest signed value reads as that value. A track id may
// be an object path or a string; the artists a string array or a single string.
PlayerReading read_player_properties(std::string bus_name, const PropertyMap& properties);

}  // namespace nuvel::platform::media_session
