// A player's MPRIS properties as the media session reads them, on any bytes. The input is the bus name, a
// line feed, then one property a line, "<key> <type> <value>": a key "Metadata/xesam:title" is a member of
// the dictionary under "Metadata" (any key may hold a dictionary), a type is a D-Bus signature ("s", "o",
// "b", "i", "x", "t", "d", "as" with "|" between the items, "a{sv}" for an empty dictionary) or "s*" for a
// long text ("<count> <character>"), and any other type stands for a value of a type the reading does not
// use. A number that does not parse is 0; a repeated key keeps its first value, as a dictionary on the bus
// holds each key once.
//
// The reading is checked against the properties it came from: a status that is the player's text or empty,
// a flag only where a true boolean was sent, a time only from an integer type, one sent as "t" never
// negative and never above what was sent; artists never more than were sent. Then it must write back:
// the reading turned into properties again reads as the same reading.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "fuzz_support.hpp"
#include "platform/media_session/mpris_reading.hpp"

namespace {

namespace media = nuvel::platform::media_session;

// Every long text of one input together: a few of them fill the reading's copies, which a single input
// must keep within the fuzzer's memory limit.
constexpr std::size_t kMaxLongTextBytes = 4 * 1024 * 1024;

std::string_view take_until(std::string_view& text, char separator) {
  const std::size_t end = text.find(separator);
  const std::string_view part = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  return part;
}

template <class Number>
Number number_of(std::string_view text) {
  Number value{};
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

struct InputReader {
  std::size_t long_text_bytes = 0;

  std::string long_text(std::string_view value) {
    const std::string_view count = take_until(value, ' ');
    std::size_t wanted = number_of<std::size_t>(count);
    if (wanted > kMaxLongTextBytes - long_text_bytes) wanted = kMaxLongTextBytes - long_text_bytes;
    long_text_bytes += wanted;
    return std::string(wanted, value.empty() ? 'x' : value.front());
  }

  template <class Value>
  Value value_of(std::string_view type, std::string_view value) {
    if (type == "b") return Value(std::in_place_type<bool>, value == "true");
    if (type == "i") return Value(std::in_place_type<std::int32_t>, number_of<std::int32_t>(value));
    if (type == "x") return Value(std::in_place_type<std::int64_t>, number_of<std::int64_t>(value));
    if (type == "t") return Value(std::in_place_type<std::uint64_t>, number_of<std::uint64_t>(value));
    if (type == "d") return Value(std::in_place_type<double>, number_of<double>(value));
    if (type == "s") return Value(std::in_place_type<std::string>, value);
    if (type == "s*") return Value(std::in_place_type<std::string>, long_text(value));
    if (type == "o")
      return Value(std::in_place_type<media::ObjectPath>, media::ObjectPath{std::string(value)});
    if (type == "as") {
      std::vector<std::string> items;
      while (!value.empty()) items.emplace_back(take_until(value, '|'));
      return Value(std::in_place_type<std::vector<std::string>>, std::move(items));
    }
    return Value();
  }

  media::PropertyMap properties_of(std::string_view text) {
    media::PropertyMap properties;
    while (!text.empty()) {
      std::string_view line = take_until(text, '\n');
      std::string_view path = take_until(line, ' ');
      const std::string_view type = take_until(line, ' ');
      const std::string key(take_until(path, '/'));
      if (!path.empty() || type == "a{sv}") {
        auto [entry, added] = properties.try_emplace(key, std::in_place_type<media::MetadataMap>);
        auto* metadata = std::get_if<media::MetadataMap>(&entry->second);
        if (metadata != nullptr && !path.empty())
          metadata->try_emplace(std::string(path), value_of<media::MetadataMap::mapped_type>(type, line));
        continue;
      }
      properties.try_emplace(key, value_of<media::PropertyValue>(type, line));
    }
    return properties;
  }
};

template <class T, class Map>
const T* held(const Map& map, const std::string& key) {
  const auto found = map.find(key);
  return found == map.end() ? nullptr : std::get_if<T>(&found->second);
}

template <class Map>
void check_time(const std::optional<std::int64_t>& time, const Map& map, const std::string& key) {
  if (!time) return;
  NUVEL_FUZZ_EXPECT(held<std::int64_t>(map, key) || held<std::uint64_t>(map, key) ||
                    held<std::int32_t>(map, key));
  if (const auto* sent = held<std::uint64_t>(map, key)) {
    NUVEL_FUZZ_EXPECT(*time >= 0);
    NUVEL_FUZZ_EXPECT(static_cast<std::uint64_t>(*time) <= *sent);
  }
}

void check_bounds(const media::PlayerReading& reading, const media::PropertyMap& properties) {
  const auto* status = held<std::string>(properties, "PlaybackStatus");
  NUVEL_FUZZ_EXPECT(reading.playback_status.empty() || (status && *status == reading.playback_status));
  for (const auto& [flag, key] :
       {std::pair{reading.can_play, "CanPlay"}, std::pair{reading.can_pause, "CanPause"},
        std::pair{reading.can_go_next, "CanGoNext"}, std::pair{reading.can_go_previous, "CanGoPrevious"},
        std::pair{reading.can_seek, "CanSeek"}, std::pair{reading.can_control, "CanControl"}}) {
    const bool* sent = held<bool>(properties, key);
    NUVEL_FUZZ_EXPECT(flag == (sent != nullptr && *sent));
  }
  check_time(reading.position_us, properties, "Position");

  static const media::MetadataMap kNoMetadata;
  const auto* found = held<media::MetadataMap>(properties, "Metadata");
  const media::MetadataMap& metadata = found ? *found : kNoMetadata;
  check_time(reading.length_us, metadata, "mpris:length");
  std::size_t artists_sent = held<std::string>(metadata, "xesam:artist") ? 1 : 0;
  if (const auto* list = held<std::vector<std::string>>(metadata, "xesam:artist"))
    artists_sent = list->size();
  NUVEL_FUZZ_EXPECT(reading.artists.size() <= artists_sent);
  for (const auto& [text, key] :
       {std::pair{&reading.title, "xesam:title"}, std::pair{&reading.album, "xesam:album"},
        std::pair{&reading.track_id, "mpris:trackid"}}) {
    if (*text) NUVEL_FUZZ_EXPECT(held<std::string>(metadata, key) || held<media::ObjectPath>(metadata, key));
  }
}

// The properties a player would send for `reading`, in the types MPRIS names.
media::PropertyMap properties_of(const media::PlayerReading& reading) {
  media::PropertyMap properties{{"PlaybackStatus", reading.playback_status},
                                {"CanPlay", reading.can_play},
                                {"CanPause", reading.can_pause},
                                {"CanGoNext", reading.can_go_next},
                                {"CanGoPrevious", reading.can_go_previous},
                                {"CanSeek", reading.can_seek},
                                {"CanControl", reading.can_control}};
  if (reading.position_us) properties.emplace("Position", *reading.position_us);
  media::MetadataMap metadata{{"xesam:artist", reading.artists}};
  if (reading.title) metadata.emplace("xesam:title", *reading.title);
  if (reading.album) metadata.emplace("xesam:album", *reading.album);
  if (reading.track_id) metadata.emplace("mpris:trackid", media::ObjectPath{*reading.track_id});
  if (reading.length_us) metadata.emplace("mpris:length", *reading.length_us);
  properties.emplace("Metadata", std::move(metadata));
  return properties;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = nuvel::fuzz::as_text(data, size);
  const std::string bus_name(take_until(text, '\n'));
  const media::PropertyMap properties = InputReader{}.properties_of(text);
  const media::PlayerReading reading = media::read_player_properties(bus_name, properties);
  NUVEL_FUZZ_EXPECT(reading.bus_name == bus_name);
  check_bounds(reading, properties);
  NUVEL_FUZZ_EXPECT(media::read_player_properties(bus_name, properties_of(reading)) == reading);
  return 0;
}
