/*
 * Turns property values already converted to plain types into a PlayerReading, without touching
 * the bus. Every lookup goes through value_of, which treats a missing key and a value of an
 * unexpected type alike, so one odd property leaves its own field at the default and the rest is
 * still read. The nested metadata map goes through the same helpers, which is why they are
 * templates over the map type.
 */
#include "platform/media_session/mpris_reading.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

namespace nuvel::platform::media_session {
namespace {

template <class T, class Map>
std::optional<T> value_of(const Map& properties, const std::string& key) {
  const auto found = properties.find(key);
  if (found == properties.end()) return std::nullopt;
  const T* value = std::get_if<T>(&found->second);
  if (value == nullptr) return std::nullopt;
  return *value;
}

// Players differ in the integer type of times: MPRIS says "x", some send "t" or "i".
template <class Map>
std::optional<std::int64_t> microseconds_of(const Map& properties, const std::string& key) {
  if (auto value = value_of<std::int64_t>(properties, key)) return value;
  // Values above the signed maximum are capped there; a plain cast would turn 2^64 - 1 into -1.
  if (auto value = value_of<std::uint64_t>(properties, key))
    return static_cast<std::int64_t>(std::min<std::uint64_t>(
        *value, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
  if (auto value = value_of<std::int32_t>(properties, key)) return *value;
  return std::nullopt;
}

bool flag(const PropertyMap& properties, const std::string& key) {
  return value_of<bool>(properties, key).value_or(false);
}

std::optional<std::string> text_of(const MetadataMap& metadata, const std::string& key) {
  // Accepts both types because a track id may arrive as an object path or as a plain string.
  if (auto path = value_of<ObjectPath>(metadata, key)) return std::move(path->path);
  return value_of<std::string>(metadata, key);
}

void read_metadata(const MetadataMap& metadata, PlayerReading& reading) {
  reading.title = text_of(metadata, "xesam:title");
  reading.album = text_of(metadata, "xesam:album");
  reading.track_id = text_of(metadata, "mpris:trackid");
  reading.length_us = microseconds_of(metadata, "mpris:length");
  // A single string becomes a list of one; with neither type the list stays empty.
  if (auto artists = value_of<std::vector<std::string>>(metadata, "xesam:artist"))
    reading.artists = std::move(*artists);
  else if (auto artist = value_of<std::string>(metadata, "xesam:artist"))
    reading.artists.push_back(std::move(*artist));
}

}  // namespace

PlayerReading read_player_properties(std::string bus_name, const PropertyMap& properties) {
  PlayerReading reading;
  reading.bus_name = std::move(bus_name);
  // A missing status reads as an empty string, which is none of the three MPRIS values.
  reading.playback_status = value_of<std::string>(properties, "PlaybackStatus").value_or("");
  reading.position_us = microseconds_of(properties, "Position");
  reading.can_play = flag(properties, "CanPlay");
  reading.can_pause = flag(properties, "CanPause");
  reading.can_go_next = flag(properties, "CanGoNext");
  reading.can_go_previous = flag(properties, "CanGoPrevious");
  reading.can_seek = flag(properties, "CanSeek");
  reading.can_control = flag(properties, "CanControl");
  if (const auto found = properties.find("Metadata"); found != properties.end())
    if (const auto* metadata = std::get_if<MetadataMap>(&found->second)) read_metadata(*metadata, reading);
  return reading;
}

}  // namespace nuvel::platform::media_session
