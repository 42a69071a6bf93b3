// The media sessions of desktop players: here MPRIS players on the session bus (the bus named by
// DBUS_SESSION_BUS_ADDRESS), on Windows the system media transport controls. A player is found by its
// MPRIS bus name, "org.mpris.MediaPlayer2." and the player's name, or that name with an instance suffix
// (".instance" and more); its state is one reading of the org.mpris.MediaPlayer2.Player properties, and
// commands are that interface's methods.
//
// Threading: any thread; every call opens its own bus connection and blocks for at most its time-out
// per bus call.
#pragma once

#include <boost/assert/source_location.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace nuvel::platform::media_session {

inline constexpr std::string_view kMprisPrefix = "org.mpris.MediaPlayer2.";

struct PlayerReading {
  std::string bus_name;
  std::string playback_status;  // as the player says it: "Playing", "Paused" or "Stopped"
  std::optional<std::string> title;
  std::vector<std::string> artists;
  std::optional<std::string> album;
  std::optional<std::string> track_id;  // the object path that names the track
  std::optional<std::int64_t> position_us;
  std::optional<std::int64_t> length_us;
  bool can_play = false;
  bool can_pause = false;
  bool can_go_next = false;
  bool can_go_previous = false;
  bool can_seek = false;
  bool can_control = false;

  bool operator==(const PlayerReading&) const = default;
};

enum class PlayerCommand { play, pause, play_pause, next, previous };

enum class PlayerAnswer {
  accepted,
  refused,    // the player answered with an error
  no_player,  // no such player on the bus (any more)
};

// Why a call failed without an answer of the player.
struct MediaError {
  enum class Kind {
    bus_unavailable,  // no session bus could be reached
    list_failed,      // the bus's list of names could not be read
    call_failed,      // a call to the player got no answer (time-out, lost connection)
  };
  Kind kind = Kind::call_failed;
  std::string message;
};

[[noreturn]] void throw_exception_from_error(const MediaError& error, const boost::source_location& location);

// The bus name of the first player named `player` (in the bus's order of names); nothing when none.
Result<std::optional<std::string>, MediaError> find_player(std::string_view player,
                                                           std::chrono::milliseconds timeout);
// The player's properties; nothing when the player is gone.
Result<std::optional<PlayerReading>, MediaError> read_player(const std::string& bus_name,
                                                             std::chrono::milliseconds timeout);
Result<PlayerAnswer, MediaError> send_command(const std::string& bus_name, PlayerCommand command,
                                              std::chrono::milliseconds timeout);
// The current track moved to the position: SetPosition on the track named in the player's metadata, or a
// relative Seek from the current position when the player names no track.
Result<PlayerAnswer, MediaError> move_to(const std::string& bus_name, std::int64_t position_us,
                                         std::chrono::milliseconds timeout);

}  // namespace nuvel::platform::media_session
