/*
 * Checks the arguments of the Spotify tool, computes where a seek lands and builds the JSON
 * outcomes the tool answers with. The checks complement one another: parse_action settles that the
 * action exists, parse_arguments that no foreign parameter came with it, and the readers that a
 * value has the right type and range. None of them tests that a required parameter is there until
 * its reader is called. The outcome builders all end in build_outcome, so the outcomes share one
 * set of top-level keys.
 */
#include "agent/tools/spotify_windows/spotify_arguments.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include "agent/tools/direct/direct_tools/direct_tools.hpp"
#include "support/utf8.hpp"

namespace nuvel::runtime::spotify_windows {
namespace {

// Names are matched exactly, case included. The array size must equal the number of names: a
// larger one would leave empty entries at the end, and an empty action would then be found. An
// action that takes parameters also needs its line in accepts().
constexpr std::array<std::string_view, 16> kActions = {"open",
                                                       "focus",
                                                       "play",
                                                       "resume",
                                                       "pause",
                                                       "toggle",
                                                       "next",
                                                       "previous",
                                                       "seek",
                                                       "restart_track",
                                                       "mute",
                                                       "unmute",
                                                       "set_volume",
                                                       "change_volume",
                                                       "get_now_playing",
                                                       "get_playback_state"};

// Says only which keys may appear, not which must: "seek" lets both position_ms and delta_ms
// through here, and seek_target_ms then insists on exactly one.
bool accepts(std::string_view action, std::string_view key) {
  if (key == "action") return true;
  if (action == "play") return key == "query";
  if (action == "seek") return key == "position_ms" || key == "delta_ms";
  if (action == "set_volume") return key == "volume_percent";
  if (action == "change_volume") return key == "volume_delta";
  return false;
}

// A sum can overflow only when both operands have the same sign, so the sign of `b` alone tells
// which limit was passed.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum))
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return sum;
}

}  // namespace

Result<void> parse_action(std::string_view action) {
  if (std::find(kActions.begin(), kActions.end(), action) == kActions.end())
    return fail("unknown Spotify action: " + std::string(action));
  return {};
}

// Gathers all foreign keys before failing, so one error names them together: "pause" with "query"
// and "volume_delta" ends in "query, volume_delta". An unknown action is not noticed here; it just
// accepts nothing besides "action".
Result<void> parse_arguments(const json::Value& arguments, std::string_view action) {
  if (!arguments.is_object()) return fail("Spotify tool arguments must be an object");
  std::string refused;
  // The object keeps its keys in ascending byte order already.
  for (const auto& [key, value] : arguments.as_object()) {
    if (accepts(action, key)) continue;
    if (!refused.empty()) refused += ", ";
    refused += key;
  }
  if (refused.empty()) return {};
  return fail("Spotify action " + std::string(action) + " does not accept parameter(s): " + refused);
}

// Trimming comes first, so line breaks around the text are harmless while a control character
// inside it is refused, and the limit counts the characters that remain, not bytes. A missing key
// gets the "must be a string" error.
Result<std::string> read_text_argument(const json::Value& arguments, std::string_view key,
                                       std::size_t max_chars) {
  const json::Value* value = arguments.find(key);  // none when the arguments are no object
  if (value == nullptr || !value->is_string()) return fail(std::string(key) + " must be a string");
  const std::string_view trimmed = util::trim_unicode_whitespace(value->as_string());
  if (trimmed.empty() || util::count_chars(trimmed) > max_chars || util::contains_control_char(trimmed))
    return fail(std::string(key) + " must contain 1 to " + std::to_string(max_chars) + " safe characters");
  return std::string(trimmed);
}

// Both bounds are inclusive. A missing or unusable value gets the same message as one out of
// range, so the caller cannot tell them apart.
Result<std::int64_t> read_integer_argument(const json::Value& arguments, std::string_view key,
                                           std::int64_t min, std::int64_t max) {
  const std::optional<std::int64_t> value = direct_tools::signed_integer_argument(arguments, key);
  if (!value || *value < min || *value > max)
    return fail(std::string(key) + " must be an integer from " + std::to_string(min) + " to " +
                std::to_string(max));
  return *value;
}

Result<std::int64_t> seek_target_ms(const json::Value& arguments, std::optional<std::int64_t> position_ms,
                                    std::optional<std::int64_t> duration_ms) {
  const std::optional<std::int64_t> position =
      direct_tools::signed_integer_argument(arguments, "position_ms");
  const std::optional<std::int64_t> delta = direct_tools::signed_integer_argument(arguments, "delta_ms");
  // Equal presence means both or neither was given; past this line exactly one is set, which is
  // what makes reading *delta below valid.
  if (position.has_value() == delta.has_value())
    return fail("seek requires exactly one of position_ms or delta_ms");
  // A relative seek starts from 0 when the current position is unknown. At 170'000 ms with a delta
  // of 30'000 the sum is 200'000, which a track of 180'000 ms cuts to 180'000; a delta of -300'000
  // is raised to 0. Without a known duration there is no upper bound.
  std::int64_t target = position ? *position : saturating_add(position_ms.value_or(0), *delta);
  target = std::max<std::int64_t>(target, 0);
  if (duration_ms) target = std::min(target, std::max<std::int64_t>(*duration_ms, 0));
  return target;
}

// Status, action and method are written both at the top level and into `data`, so a reader of
// `data` alone still has them. Data that is not an object is passed on as it is. The copies must
// be made before `data` is moved into the outcome.
json::Value build_outcome(std::string_view status, std::string_view action, std::string_view method,
                          std::string_view summary, json::Value data) {
  if (data.is_object()) {
    data.set("status", status);
    data.set("action", action);
    data.set("method", method);
  }
  json::Value outcome = json::Object{};
  outcome.set("status", status);
  outcome.set("action", action);
  outcome.set("method", method);
  outcome.set("summary", summary);
  outcome.set("data", std::move(data));
  return outcome;
}

json::Value playback_outcome(std::string_view status, std::string_view action, std::string_view method,
                             std::string_view summary, const PlaybackState& state) {
  json::Value data = json::Object{};
  data.set("playback", playback_state_json(state));
  return build_outcome(status, action, method, summary, std::move(data));
}

// The message serves as both the summary and the error's safe_message, so it must be fit to show
// to the user. retry_after_ms is present as null rather than left out.
json::Value not_available_outcome(std::string_view action, std::string_view message) {
  json::Value error = json::Object{};
  error.set("code", "spotify_not_available");
  error.set("recoverable", true);
  error.set("user_action_required", "open_spotify");
  error.set("safe_message", message);
  error.set("retry_after_ms", nullptr);
  json::Value data = json::Object{};
  data.set("error", std::move(error));
  return build_outcome("not_available", action, "local", message, std::move(data));
}

// Nothing is checked here although the status says "confirmed": call it only once the window is
// known to be restored and in the foreground.
json::Value focus_outcome(std::string_view action) {
  return build_outcome("confirmed", action, "local_window", "Spotify's main window is restored and focused.",
                       json::Object{});
}

}  // namespace nuvel::runtime::spotify_windows
