// MPRIS over sdbus-c++: one short-lived connection per call, synchronous calls with a time-out each, no
// event loop (nothing here waits for signals).
#include <sdbus-c++/sdbus-c++.h>

#include <map>
#include <memory>
#include <type_traits>
#include <utility>

#include "platform/media_session/media_session.hpp"
#include "platform/media_session/mpris_reading.hpp"

namespace nuvel::platform::media_session {
namespace {

// Each player proxy is made on this path. Commands go to the Player interface, while GetAll goes
// to the Properties interface and takes the Player interface's name as its argument.
constexpr const char* kPlayerPath = "/org/mpris/MediaPlayer2";
constexpr const char* kPlayerInterface = "org.mpris.MediaPlayer2.Player";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";

using Properties = std::map<std::string, sdbus::Variant>;

// The errors that say the player is not (or no longer) on the bus.
bool means_no_player(const sdbus::Error& error) {
  // UnknownObject counts too: the bus name may have an owner that exports nothing at the player
  // path.
  const std::string& name = error.getName();
  return name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
         name == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
         name == "org.freedesktop.DBus.Error.UnknownObject";
}

// The errors that are the bus's or the connection's, not an answer of the player.
bool means_no_answer(const sdbus::Error& error) {
  // The "System.Error." prefix covers failures raised on this side from an errno, such as a
  // connection that broke, which carry no standard D-Bus name.
  const std::string& name = error.getName();
  return name == "org.freedesktop.DBus.Error.NoReply" || name == "org.freedesktop.DBus.Error.Timeout" ||
         name == "org.freedesktop.DBus.Error.TimedOut" || name == "org.freedesktop.DBus.Error.Disconnected" ||
         name == "org.freedesktop.DBus.Error.NoServer" || name.starts_with("System.Error.");
}

// An error may come without text; its name then stands in, so the message still says what
// happened.
std::string message_of(const sdbus::Error& error) {
  return error.getMessage().empty() ? error.getName() : error.getMessage();
}

MediaError error_of(MediaError::Kind kind, const sdbus::Error& error) {
  return MediaError{kind, message_of(error)};
}

// Turns the library's exception into a bus_unavailable result. The caller owns the connection and
// must keep it alive longer than any proxy made on it, since the proxy only refers to it; callers
// therefore declare it first.
Result<std::unique_ptr<sdbus::IConnection>, MediaError> connect() {
  try {
    return sdbus::createSessionBusConnection();
  } catch (const sdbus::Error& error) {
    return error_of(MediaError::Kind::bus_unavailable, error);
  }
}

// Whether `variant` holds a T, given to `out` as that alternative.
template <class T, class Value>
bool take_as(const sdbus::Variant& variant, Value& out) {
  // The type test is exact: a 32-bit integer is not taken as a 64-bit one, so the reading still
  // sees which integer type the player sent.
  if (!variant.containsValueOfType<T>()) return false;
  out.template emplace<T>(variant.get<T>());
  return true;
}

// One value of a reply in the plain form that the reading decodes; a type MPRIS does not use stays
// std::monostate, which the reading counts as missing.
template <class Value>
Value plain_value_of(const sdbus::Variant& variant) {
  Value value;
  if (take_as<bool>(variant, value) || take_as<std::int32_t>(variant, value) ||
      take_as<std::int64_t>(variant, value) || take_as<std::uint64_t>(variant, value) ||
      take_as<double>(variant, value) || take_as<std::string>(variant, value) ||
      take_as<std::vector<std::string>>(variant, value))
    return value;
  // An object path has a D-Bus type of its own and fails the string test above, so it gets its own
  // alternative.
  if (variant.containsValueOfType<sdbus::ObjectPath>()) {
    value.template emplace<ObjectPath>(ObjectPath{std::string(variant.get<sdbus::ObjectPath>())});
    return value;
  }
  // Only a top-level property may hold a nested dictionary. The values inside it are converted
  // with the metadata's own value type, for which this branch is not compiled, so the recursion
  // ends after one level and a dictionary within the metadata stays std::monostate.
  if constexpr (std::is_same_v<Value, PropertyValue>) {
    if (variant.containsValueOfType<Properties>()) {
      MetadataMap metadata;
      for (const auto& [key, nested] : variant.get<Properties>())
        metadata.emplace(key, plain_value_of<MetadataMap::mapped_type>(nested));
      value.template emplace<MetadataMap>(std::move(metadata));
    }
  }
  return value;
}

PropertyMap plain_properties_of(const Properties& properties) {
  PropertyMap plain;
  for (const auto& [key, value] : properties) plain.emplace(key, plain_value_of<PropertyValue>(value));
  return plain;
}

const char* method_of(PlayerCommand command) {
  switch (command) {
    case PlayerCommand::play:
      return "Play";
    case PlayerCommand::pause:
      return "Pause";
    case PlayerCommand::play_pause:
      return "PlayPause";
    case PlayerCommand::next:
      return "Next";
    case PlayerCommand::previous:
      return "Previous";
  }
  // Not reached for the named commands; it gives a value from outside the enum a defined result.
  return "Play";
}

// The answer of a method call on the player: accepted, refused, no player, or no answer at all.
template <class Call>
Result<PlayerAnswer, MediaError> answer_of(Call call) {
  // `call` also creates the proxy, so errors from that step are sorted here as well. Whatever
  // neither test recognises counts as the player's refusal, for example an UnknownMethod error.
  try {
    call();
    return PlayerAnswer::accepted;
  } catch (const sdbus::Error& error) {
    if (means_no_player(error)) return PlayerAnswer::no_player;
    if (means_no_answer(error)) return error_of(MediaError::Kind::call_failed, error);
    return PlayerAnswer::refused;
  }
}

}  // namespace

// Only the message travels on; the kind is dropped. The leading :: picks the function of the outer
// namespace rather than this one.
void throw_exception_from_error(const MediaError& error, const boost::source_location& location) {
  ::nuvel::throw_exception_from_error(fail(error.message), location);
}

Result<std::optional<std::string>, MediaError> find_player(std::string_view player,
                                                           std::chrono::milliseconds timeout) {
  auto connection = connect();
  if (!connection) return connection.error();
  const std::string exact = std::string(kMprisPrefix) + std::string(player);
  try {
    auto bus = sdbus::createProxy(**connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    std::vector<std::string> names;
    bus->callMethod("ListNames")
        .onInterface("org.freedesktop.DBus")
        .withTimeout(timeout)
        .storeResultsTo(names);
    // For "vlc" this takes "org.mpris.MediaPlayer2.vlc" and
    // "org.mpris.MediaPlayer2.vlc.instance42", but not "org.mpris.MediaPlayer2.vlc2". An exact
    // name gets no preference over an instance listed before it.
    for (const std::string& name : names)
      if (name == exact || name.starts_with(exact + ".instance")) return std::optional<std::string>(name);
    return std::optional<std::string>();
  } catch (const sdbus::Error& error) {
    return error_of(MediaError::Kind::list_failed, error);
  }
}

// Fetches all properties in one GetAll, so the fields come from a single reply. There is no
// refusal here: an error the player itself sends is reported as call_failed, unless it means that
// the player is gone.
Result<std::optional<PlayerReading>, MediaError> read_player(const std::string& bus_name,
                                                             std::chrono::milliseconds timeout) {
  auto connection = connect();
  if (!connection) return connection.error();
  Properties properties;
  try {
    auto proxy = sdbus::createProxy(**connection, bus_name, kPlayerPath);
    proxy->callMethod("GetAll")
        .onInterface(kPropertiesInterface)
        .withTimeout(timeout)
        .withArguments(std::string(kPlayerInterface))
        .storeResultsTo(properties);
  } catch (const sdbus::Error& error) {
    if (means_no_player(error)) return std::optional<PlayerReading>();
    return error_of(MediaError::Kind::call_failed, error);
  }
  return std::optional<PlayerReading>(read_player_properties(bus_name, plain_properties_of(properties)));
}

Result<PlayerAnswer, MediaError> send_command(const std::string& bus_name, PlayerCommand command,
                                              std::chrono::milliseconds timeout) {
  auto connection = connect();
  if (!connection) return connection.error();
  return answer_of([&] {
    auto proxy = sdbus::createProxy(**connection, bus_name, kPlayerPath);
    // With no results to store, the call is sent when this temporary is destroyed at the end of
    // the statement. It still waits for the reply, so errors are thrown inside answer_of.
    proxy->callMethod(method_of(command)).onInterface(kPlayerInterface).withTimeout(timeout);
  });
}

// Reads the player first, to learn its track and position, then sends the move over a second
// connection. The time-out applies to each of the two calls, so the whole can block for about
// twice as long.
Result<PlayerAnswer, MediaError> move_to(const std::string& bus_name, std::int64_t position_us,
                                         std::chrono::milliseconds timeout) {
  auto read = read_player(bus_name, timeout);
  if (!read) return read.error();
  if (!*read) return PlayerAnswer::no_player;
  const PlayerReading& reading = **read;
  auto connection = connect();
  if (!connection) return connection.error();
  return answer_of([&] {
    auto proxy = sdbus::createProxy(**connection, bus_name, kPlayerPath);
    if (reading.track_id) {
      // SetPosition takes an absolute position and names the track it is meant for; under MPRIS a
      // player ignores it if another track has started since the reading.
      proxy->callMethod("SetPosition")
          .onInterface(kPlayerInterface)
          .withTimeout(timeout)
          .withArguments(sdbus::ObjectPath(*reading.track_id), position_us);
    } else {
      // Seek takes a signed distance: from 50,000,000 to 30,000,000 the offset is -20,000,000. A
      // missing position counts as 0, which makes the offset the target itself. The checked
      // subtraction avoids undefined signed overflow, as with the largest target and a current
      // position of -1, and falls back to the target.
      std::int64_t offset = 0;
      if (__builtin_sub_overflow(position_us, reading.position_us.value_or(0), &offset)) offset = position_us;
      proxy->callMethod("Seek").onInterface(kPlayerInterface).withTimeout(timeout).withArguments(offset);
    }
  });
}

}  // namespace nuvel::platform::media_session
