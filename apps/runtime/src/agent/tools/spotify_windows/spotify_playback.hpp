// One reading of the music app's media session and what the tool decides from readings: its JSON form,
// whether two readings show the same track, whether a transport command shows in a later reading, and
// for search-and-play the match tokens of a query, whether a reading plays what was searched for, the
// search page's URI and the names that count as Play controls.
//
// Threading: pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"

namespace nuvel::runtime::spotify_windows {

// The playback status texts.
inline constexpr std::string_view kPlaying = "playing";
inline constexpr std::string_view kPaused = "paused";
inline constexpr std::string_view kStopped = "stopped";

struct PlaybackState {
  std::optional<std::uint64_t> position_ms;
  std::optional<std::uint64_t> duration_ms;
  std::string source_application;
  std::string playback_status;  // "playing", "paused", "stopped", "changing", "opened" or "closed"
  // Present only when they hold something besides white space; kept untrimmed.
  std::optional<std::string> title;
  std::optional<std::string> artist;
  std::optional<std::string> album;
  bool can_play = false;
  bool can_pause = false;
  bool can_toggle = false;
  bool can_skip_next = false;
  bool can_skip_previous = false;
  bool can_seek = false;
  friend bool operator==(const PlaybackState&, const PlaybackState&) = default;
};

// The transport command of an action, in the order of its action codes 0 to 5.
enum class MediaCommand { play, pause, toggle, next, previous, seek };

// {album, artists, capabilities{can_pause, can_play, can_seek, can_skip_next, can_skip_previous,
// can_toggle}, duration_ms, playback_status, position_ms, source_application, title}.
json::Value playback_state_json(const PlaybackState& state);

// Title, artist and album pairwise equal (two absent values are equal).
bool same_track(const PlaybackState& a, const PlaybackState& b);

inline constexpr std::uint64_t kSeekConfirmToleranceMs = 1'500;
// Whether the later reading shows the command's effect (`target_ms` for a seek).
bool command_took_effect(MediaCommand command, std::int64_t target_ms,
                         const std::optional<PlaybackState>& before, const PlaybackState& after);

// The text in Unicode lower case, split at every character that is no letter or number, without empty
// pieces and the stop words "by", "play", "song", "track" and "spotify".
std::vector<std::string> match_tokens(std::string_view text);
// Both have tokens, and every token of the query is among those of the text.
bool query_matches_text(std::string_view query, std::string_view text);
// The later reading is playing, its title, artist and album match the query, and it is new: no earlier
// reading, another track, not playing before, or started again (2,000 ms or more before the earlier
// position).
bool search_playback_matches(std::string_view query, const std::optional<PlaybackState>& before,
                             const PlaybackState& after);

// "spotify:search:" and the query's UTF-8 bytes percent-encoded (letters, digits and "-._~" kept, every
// other byte as "%" and two upper-case hexadecimal digits).
std::string search_uri(std::string_view query);
// Exactly "Play", or "Play" followed by a space and anything; case matters.
bool is_play_control_name(std::string_view name);

}  // namespace nuvel::runtime::spotify_windows
