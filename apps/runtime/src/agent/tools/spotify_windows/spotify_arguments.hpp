// The music app tool's argument object and outcome object: the sixteen action names and the keys each
// accepts, the checks of the action, query, volume and seek arguments with their exact texts, the seek
// target, and the builders of the outcome object {action, data, method, status, summary}. Everything
// here is pure computation on JSON values.
//
// Threading: pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/tools/spotify_windows/spotify_playback.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace nuvel::runtime::spotify_windows {

inline constexpr std::size_t kMaxActionChars = 40;
inline constexpr std::size_t kMaxQueryChars = 200;

inline constexpr std::string_view kNoMediaSession =
    "Spotify is not exposing a local media session on this PC.";
inline constexpr std::string_view kNoAudioSession = "Spotify does not currently have a local audio session.";

// Nothing when the action text (trimmed and lower-cased already) is one of the sixteen names, else
// "unknown Spotify action: " and the text.
Result<void> parse_action(std::string_view action);
// Nothing when the arguments are an object holding only keys the action accepts. Errors "Spotify tool
// arguments must be an object", "Spotify action <action> does not accept parameter(s): <sorted keys>".
Result<void> parse_arguments(const json::Value& arguments, std::string_view action);

// The member `key` as trimmed text of 1 to `max_chars` characters without control characters. Errors
// "<key> must be a string", "<key> must contain 1 to <max_chars> safe characters".
Result<std::string> read_text_argument(const json::Value& arguments, std::string_view key,
                                       std::size_t max_chars);
// The member `key` as a JSON integer within min..max. Error "<key> must be an integer from <min> to <max>".
Result<std::int64_t> read_integer_argument(const json::Value& arguments, std::string_view key,
                                           std::int64_t min, std::int64_t max);
// The seek target from `position_ms` or `delta_ms` (exactly one, as JSON integers) and a reading taken
// before: held to 0 and, when known, to the duration. Error "seek requires exactly one of position_ms or
// delta_ms".
Result<std::int64_t> seek_target_ms(const json::Value& arguments, std::optional<std::int64_t> position_ms,
                                    std::optional<std::int64_t> duration_ms);

// {status, action, method, summary, data}; an object `data` also gets copies of status, action, method.
json::Value build_outcome(std::string_view status, std::string_view action, std::string_view method,
                          std::string_view summary, json::Value data);
// build_outcome with data {"playback": the reading's JSON}.
json::Value playback_outcome(std::string_view status, std::string_view action, std::string_view method,
                             std::string_view summary, const PlaybackState& state);
// The "not_available" outcome with the error object of code "spotify_not_available".
json::Value not_available_outcome(std::string_view action, std::string_view message);
// "Spotify's main window is restored and focused."
json::Value focus_outcome(std::string_view action);

}  // namespace nuvel::runtime::spotify_windows
