/*
 * Runs one action of the Spotify tool, from its JSON arguments to an outcome object. The arguments
 * are checked first; the action then goes to a state reading, a volume change, a window step, a
 * search or a media command. Platform calls run as blocking work off the coroutine, either within
 * a time limit or awaited to their end. After an accepted change the state is read again, and the
 * outcome says "confirmed" or "accepted_unverified" accordingly. Coroutines and workers share the
 * platform object through a shared_ptr, which each worker copies.
 */
#include "agent/tools/spotify_windows/spotify_tool.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "agent/tools/spotify_windows/spotify_arguments.hpp"
#include "agent/tools/spotify_windows/spotify_window.hpp"
#include "asio/coroutine_frames.hpp"
#include "capabilities/blocking_work.hpp"
#include "support/system_words.hpp"
#include "support/unicode_case.hpp"

namespace nuvel::runtime::spotify_windows {
namespace {

namespace asio = boost::asio;
using tools::ToolOutcome;

// These labels begin the error texts built in limited_value, for example "Spotify media state
// timed out."
constexpr std::string_view kMediaStateLabel = "Spotify media state";
constexpr std::string_view kTransportLabel = "Spotify transport command";
constexpr std::string_view kMediaCommandLabel = "Spotify media command";
constexpr std::string_view kRejected = NUVEL_SYSTEM_NAME " rejected the Spotify media command.";
constexpr std::string_view kCancelled = "The Spotify action was cancelled.";

// A worker's own result, or the text of the worker's failure (it threw).
template <class T>
struct WorkerRun {
  // Empty exactly when the worker threw. A Result that holds an error is still a value here, so an
  // error returned by the platform and an exception stay distinguishable.
  std::optional<T> value;
  std::string failure;
};

// Wraps the work so that an exception becomes data in the WorkerRun instead of leaving the worker.
// Both ways of running work below go through it, and the value functions later turn the failure
// text into an error.
template <class Work>
auto guarded(Work work) {
  using Value = std::invoke_result_t<Work&>;
  return [work = std::move(work)]() mutable -> WorkerRun<Value> {
    try {
      return {work(), {}};
    } catch (const std::exception& error) {
      return {std::nullopt, error.what()};
    } catch (...) {
      return {std::nullopt, "unknown failure"};
    }
  };
}

// Waits for the work whatever happens to the call: it may act on the desktop, and no effect of the call
// may follow its end.
template <class Work>
asio::awaitable<WorkerRun<std::invoke_result_t<Work&>>> run_unlimited(Work work) {
  auto safe = guarded(std::move(work));
  auto run = co_await blocking::run_to_end(std::move(safe));
  co_return run;
}

// Taking the error as a tuple makes a cancelled wait return normally instead of throwing. That
// happens whenever the work wins the race in run_limited.
asio::awaitable<void> expire(asio::steady_timer& timer) {
  (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// The work's result within the limit, else nothing (timed out, or the call was cancelled). A run past
// the limit is left to the pool, which drops its late result on the caller's context. Only readings and
// one media-session request run this way.
template <class Work>
asio::awaitable<std::optional<WorkerRun<std::invoke_result_t<Work&>>>> run_limited(
    Work work, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  // The clock starts before the work is handed over, so time spent waiting for a free worker
  // counts towards the limit.
  asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
  auto safe = guarded(std::move(work));
  // The operator ends with whichever side finishes first and cancels the other. Index 0 is the
  // work, index 1 the timer.
  auto raced = co_await (blocking::run(std::move(safe)) || expire(deadline));
  if (raced.index() != 0) co_return std::nullopt;
  auto& finished = std::get<0>(raced);
  // The work side can also come back without a result, which is reported to callers the same way
  // as a timeout.
  if (!finished) co_return std::nullopt;
  co_return std::move(*finished);
}

// False means the wait was cancelled rather than run out, and the polling loops then end the
// action.
asio::awaitable<bool> wait_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !error;
}

// The worker texts: the label and " timed out.", or " worker failed: " and the worker's failure.
template <class T>
Result<T> limited_value(std::string_view label, std::optional<WorkerRun<Result<T>>> run) {
  // Three layers are taken off in order: no run at all is a timeout, a run without a value threw,
  // and otherwise the platform's own result passes on, including its own error text unchanged.
  if (!run) return fail(std::string(label) + " timed out.");
  if (!run->value) return fail(std::string(label) + " worker failed: " + run->failure);
  return std::move(*run->value);
}

// There is no timeout case because the run was awaited to its end. The prefix must already hold
// the whole lead-in, such as "Spotify volume worker failed: ", since nothing is added between it
// and the failure.
template <class T>
Result<T> unlimited_value(std::string_view prefix, WorkerRun<Result<T>> run) {
  if (!run.value) return fail(std::string(prefix) + run.failure);
  return std::move(*run.value);
}

using Reading = std::optional<PlaybackState>;

// The worker holds its own shared_ptr, because a reading past the limit may still be running after
// this coroutine has ended.
asio::awaitable<Result<Reading>> read_media_state(std::shared_ptr<MusicAppPlatform> platform,
                                                  std::chrono::milliseconds limit) {
  // A successful Result may still hold an empty Reading, which callers treat as no media session.
  // Callers therefore test two levels, the Result and then the optional.
  auto work = [platform] { return platform->read_playback_state(); };
  auto run = co_await run_limited(std::move(work), limit);
  co_return limited_value<Reading>(kMediaStateLabel, std::move(run));
}

asio::awaitable<Result<std::optional<SpotifyVolume>>> run_volume_worker(
    std::shared_ptr<MusicAppPlatform> platform) {
  auto work = [platform] { return platform->read_volume(); };
  auto run = co_await run_unlimited(std::move(work));
  co_return unlimited_value<std::optional<SpotifyVolume>>("Spotify volume worker failed: ", std::move(run));
}

// The inverse of action_code. Code 5 is not listed and reaches the default, as would any other
// number.
MediaCommand command_of(int code) {
  switch (code) {
    case 0:
      return MediaCommand::play;
    case 1:
      return MediaCommand::pause;
    case 2:
      return MediaCommand::toggle;
    case 3:
      return MediaCommand::next;
    case 4:
      return MediaCommand::previous;
    default:
      return MediaCommand::seek;
  }
}

// An answer that is not a success also says so at the top level, which the backend reads.
json::Value tool_result(json::Value outcome) {
  const json::Value* status = outcome.find("status");
  const std::string text = status && status->is_string() ? status->as_string() : std::string();
  // Outcomes with status "confirmed" or "accepted_unverified" pass through unchanged.
  // "unsupported", for example, gets ok false and code "spotify_unsupported", with the summary
  // repeated as the error.
  if (text == "failed" || text == "unsupported" || text == "not_available") {
    const json::Value* summary = outcome.find("summary");
    outcome.set("ok", false);
    outcome.set("code", "spotify_" + text);
    outcome.set("error", summary ? *summary : json::Value(text));
  }
  return outcome;
}

// Polls until a reading shows the command's effect. If `before` is empty, toggle, next and
// previous cannot be confirmed, so they use up all rounds and end as "accepted_unverified".
asio::awaitable<ToolOutcome> verify(std::shared_ptr<MusicAppPlatform> platform, std::string action,
                                    MediaCommand command, std::int64_t target, Reading before,
                                    VerifyPauses pauses) {
  for (int round = 0; round < kCommandVerifyRounds; ++round) {
    // The wait comes before the reading, to give the app time to react to the command just sent.
    if (!co_await wait_for(pauses.command)) co_return fail(std::string(kCancelled));
    Result<Reading> after = co_await read_media_state(platform, pauses.worker_limit);
    // A failed or empty reading merely uses up its round. The command has been accepted by now, so
    // a reading problem must not turn it into a failure.
    if (after && *after && command_took_effect(command, target, before, **after))
      co_return playback_outcome("confirmed", action, "windows_media_control",
                                 "Spotify " + action + " was confirmed.", **after);
  }
  co_return build_outcome(
      "accepted_unverified", action, "windows_media_control",
      "The Spotify " + action + " command was accepted, but the resulting state could not be verified.",
      json::Object{});
}

json::Value rejected(std::string_view action) {
  return build_outcome("failed", action, "windows_media_control", kRejected, json::Object{});
}

// Reads the state, sends the command and leaves confirmation to verify. Seek takes its own path
// because it depends on the reading: it needs the position and the can_seek flag, while the other
// commands can go out without either.
asio::awaitable<ToolOutcome> send_media_command(std::shared_ptr<MusicAppPlatform> platform,
                                                std::string action, int code, std::int64_t target,
                                                VerifyPauses pauses) {
  const MediaCommand command = command_of(code);
  Result<Reading> before = co_await read_media_state(platform, pauses.worker_limit);
  if (command != MediaCommand::seek) {
    // A failed reading is not fatal here: the command is still sent, and verify works with an
    // empty earlier reading.
    const Reading known = before ? *before : Reading();
    auto work = [platform, command] { return platform->send_transport_command(command); };
    auto run = co_await run_limited(std::move(work), pauses.worker_limit);
    Result<CommandAnswer> answer = limited_value<CommandAnswer>(kTransportLabel, std::move(run));
    if (!answer) co_return answer.error();
    // Launching the app to take the command would be a side effect nobody asked for: without a session
    // the command has nowhere to go.
    if (*answer == CommandAnswer::no_session) co_return not_available_outcome(action, kNoMediaSession);
    if (*answer == CommandAnswer::declined) co_return rejected(action);
    co_return co_await verify(platform, std::move(action), command, target, known, pauses);
  }
  // For a seek a failed reading ends the action before anything is sent.
  if (!before) co_return before.error();
  const Reading& state = *before;
  // Tested before can_seek, so a session that cannot seek still gets "confirmed" when it is
  // already close enough to the target. No request is sent in that case.
  if (state && state->position_ms) {
    const auto position = static_cast<long double>(*state->position_ms);
    if (std::fabs(position - static_cast<long double>(target)) <= kAlreadyThereMs)
      co_return playback_outcome("confirmed", action, "windows_media_session",
                                 "Spotify is already at the requested position.", *state);
  }
  // Having no session at all also lands here and is reported as "unsupported" with a null
  // playback, unlike the other commands, which answer "not_available".
  if (!state || !state->can_seek) {
    json::Value data = json::Object{};
    data.set("playback", state ? playback_state_json(*state) : json::Value());
    co_return build_outcome("unsupported", action, "windows_media_session",
                            "The current Spotify media session does not support that action.",
                            std::move(data));
  }
  auto work = [platform, target] { return platform->change_position(target); };
  auto run = co_await run_limited(std::move(work), pauses.worker_limit);
  Result<CommandAnswer> answer = limited_value<CommandAnswer>(kMediaCommandLabel, std::move(run));
  if (!answer) co_return answer.error();
  // The reading above did find a session, so its absence now means it went away in between; this
  // is an error and not a "not_available" outcome.
  if (*answer == CommandAnswer::no_session) co_return fail("Spotify media session disappeared.");
  if (*answer == CommandAnswer::declined) co_return rejected(action);
  co_return co_await verify(platform, std::move(action), command, target, state, pauses);
}

// Rounds instead of truncating, because a float level is often slightly off: 0.29f times 100 is
// just under 29 and would be cut to 28.
std::int64_t percent(double level) { return static_cast<std::int64_t>(std::llround(level * 100.0)); }

// Reads the volume, derives the target from it, sets it and reads it again. All platform steps are
// awaited to their end without a limit. Without an audio session the answer is "not_available"
// before the volume arguments are looked at.
asio::awaitable<ToolOutcome> change_volume(std::shared_ptr<MusicAppPlatform> platform, std::string action,
                                           json::Value arguments) {
  Result<std::optional<SpotifyVolume>> before = co_await run_volume_worker(platform);
  if (!before) co_return before.error();
  if (!*before) co_return not_available_outcome(action, kNoAudioSession);
  const SpotifyVolume previous = **before;
  // Starts from the present level and not muted. Unmute needs no branch of its own for that
  // reason, and set_volume and change_volume also lift a mute. Mute keeps the level and sets just
  // the flag.
  SpotifyVolume target{previous.level, false};
  if (action == "mute") {
    target.muted = true;
  } else if (action == "set_volume") {
    const Result<std::int64_t> value = read_integer_argument(arguments, "volume_percent", 0, 100);
    if (!value) co_return value.error();
    target.level = static_cast<float>(*value) / 100.0f;
  } else if (action == "change_volume") {
    const Result<std::int64_t> value = read_integer_argument(arguments, "volume_delta", -100, 100);
    if (!value) co_return value.error();
    // The sum may leave the valid range and is clamped: a level of 0.9 with a delta of 25 gives
    // 1.15, held to 1.0, and 0.1 with -25 ends at 0.0.
    const double sum = static_cast<double>(previous.level) + static_cast<double>(*value) / 100.0;
    target.level = static_cast<float>(std::clamp(sum, 0.0, 1.0));
  }
  auto work = [platform, target]() -> Result<void> {
    // An error from the platform and a plain false are different cases; false is reported with the
    // text for a missing audio session.
    NUVEL_TRY(set, platform->set_volume(target.level, target.muted));
    if (!set) return fail(std::string(kNoAudioSession));
    return {};
  };
  auto run = co_await run_unlimited(std::move(work));
  Result<void> applied = unlimited_value<void>("Spotify volume worker failed: ", std::move(run));
  if (!applied) co_return applied.error();
  Result<std::optional<SpotifyVolume>> after = co_await run_volume_worker(platform);
  if (!after) co_return after.error();
  // Level and mute flag must both agree. The level gets a tolerance because it is a float that
  // went through the platform and back. A session that vanished after the change gives an
  // unconfirmed outcome, not an error.
  const bool confirmed = *after &&
                         std::fabs(static_cast<double>((*after)->level) - target.level) <= kVolumeTolerance &&
                         (*after)->muted == target.muted;
  json::Value data = json::Object{};
  // The percentages and flags describe the requested target and the volume before it, not the
  // level read back.
  data.set("volume_percent", percent(target.level));
  data.set("muted", target.muted);
  data.set("previous_volume_percent", percent(previous.level));
  data.set("previous_muted", previous.muted);
  co_return build_outcome(confirmed ? "confirmed" : "accepted_unverified", action, "local_audio_session",
                          confirmed
                              ? "Spotify application volume was confirmed."
                              : "The Spotify application volume command was sent without a confirmed result.",
                          std::move(data));
}

// Shared by open, focus and search-and-play. It runs without a limit, since work abandoned halfway
// could still move windows after the call has answered.
asio::awaitable<Result<WindowId>> window_step(std::shared_ptr<MusicAppPlatform> platform) {
  auto work = [platform] { return open_and_focus(*platform); };
  auto run = co_await run_unlimited(std::move(work));
  co_return unlimited_value<WindowId>("Spotify focus worker failed: ", std::move(run));
}

// Expects the window step to have succeeded already. It records the state, drives the search in
// the window and then polls for playback that matches the query and is new.
asio::awaitable<ToolOutcome> search_and_confirm(std::shared_ptr<MusicAppPlatform> platform, std::string query,
                                                VerifyPauses pauses) {
  const std::string action = "play";
  Result<Reading> read_before = co_await read_media_state(platform, pauses.worker_limit);
  // A failed reading counts as no earlier reading. Any matching track that plays afterwards is
  // then accepted as new, and the extra play command below is never sent.
  const Reading before = read_before ? *read_before : Reading();
  auto work = [platform, query] { return search_and_play(*platform, query); };
  auto run = co_await run_unlimited(std::move(work));
  // A worker that threw gives a tool error, while a search that returned an error gives a "failed"
  // outcome carrying its message and the query.
  if (!run.value) co_return fail("Spotify search worker failed: " + run.failure);
  if (!*run.value) {
    json::Value data = json::Object{};
    data.set("query", query);
    co_return build_outcome("failed", action, "local_ui", run.value->error().message, std::move(data));
  }
  // Limits the extra play command to one per search, even if the track remains paused in later
  // rounds.
  bool play_sent = false;
  Reading last;
  for (int round = 0; round < kSearchVerifyRounds; ++round) {
    if (!co_await wait_for(pauses.search)) co_return fail(std::string(kCancelled));
    Result<Reading> read = co_await read_media_state(platform, pauses.worker_limit);
    if (!read || !*read) continue;
    const PlaybackState& state = **read;
    // Kept for the unconfirmed outcome, which shows the latest state that could be read.
    last = state;
    // The search page may have opened the result without starting it.
    if (!play_sent && state.playback_status != kPlaying && before && !same_track(*before, state)) {
      play_sent = true;
      auto play = [platform] { return platform->send_transport_command(MediaCommand::play); };
      auto sent = co_await run_limited(std::move(play), pauses.worker_limit);
      Result<CommandAnswer> answer = limited_value<CommandAnswer>(kTransportLabel, std::move(sent));
      // A timeout or failure ends the action, but a declined command or a missing session does
      // not: the remaining rounds may still find the track playing.
      if (!answer) co_return answer.error();
      continue;
    }
    if (search_playback_matches(query, before, state)) {
      json::Value data = json::Object{};
      data.set("playback", playback_state_json(state));
      co_return build_outcome("confirmed", action, "local_ui", "Spotify search playback was confirmed.",
                              std::move(data));
    }
  }
  json::Value data = json::Object{};
  data.set("query", query);
  // Null if no round produced a reading.
  data.set("playback", last ? playback_state_json(*last) : json::Value());
  co_return build_outcome(
      "accepted_unverified", action, "local_ui",
      "Spotify received the search-and-play input, but matching playback was not confirmed.",
      std::move(data));
}

// Must be called after parse_action, since any name not listed gets the code for play.
// restart_track shares the seek code and relies on the caller passing target 0.
int action_code(std::string_view action) {
  if (action == "pause") return 1;
  if (action == "toggle") return 2;
  if (action == "next") return 3;
  if (action == "previous") return 4;
  if (action == "seek" || action == "restart_track") return 5;
  return 0;  // play, resume
}

// Checks the action and its keys, then dispatches. An action that no branch takes reaches the
// media command at the end, so a newly added action name would be sent as play unless it gets a
// branch or a code.
asio::awaitable<ToolOutcome> run_action(std::shared_ptr<MusicAppPlatform> platform, json::Value arguments,
                                        VerifyPauses pauses) {
  Result<std::string> read_action = read_text_argument(arguments, "action", kMaxActionChars);
  if (!read_action) co_return read_action.error();
  // Lower-cased once here, so "Seek" is accepted and the comparisons below, as well as the
  // outcomes, use one spelling.
  const std::string action = util::to_lower_ascii(*read_action);
  if (auto known = parse_action(action); !known) co_return known.error();
  if (auto accepted = parse_arguments(arguments, action); !accepted) co_return accepted.error();

  // Both names do the same; the outcome carries the one that was asked for.
  if (action == "get_now_playing" || action == "get_playback_state") {
    Result<Reading> state = co_await read_media_state(platform, pauses.worker_limit);
    if (!state) co_return state.error();
    if (!*state) co_return not_available_outcome(action, kNoMediaSession);
    co_return playback_outcome("confirmed", action, "local", "Read Spotify's local playback state.", **state);
  }
  if (action == "mute" || action == "unmute" || action == "set_volume" || action == "change_volume")
    co_return co_await change_volume(platform, action, std::move(arguments));

  if (action == "open" || action == "focus") {
    Result<WindowId> window = co_await window_step(platform);
    if (!window) co_return window.error();
    co_return focus_outcome(action);
  }
  // Play without a query skips this branch and resumes the current session through the media
  // command at the end.
  if (action == "play" && arguments.find("query") != nullptr) {
    // Read before the window is touched, so that a bad query has no effect at all.
    Result<std::string> query = read_text_argument(arguments, "query", kMaxQueryChars);
    if (!query) co_return query.error();
    Result<WindowId> window = co_await window_step(platform);
    if (!window) co_return window.error();
    co_return co_await search_and_confirm(platform, std::move(*query), pauses);
  }
  if (action == "seek") {
    // The arguments' own fault is told before anything is read or sent.
    if (auto shape = seek_target_ms(arguments, std::nullopt, std::nullopt); !shape) co_return shape.error();
    Result<Reading> state = co_await read_media_state(platform, pauses.worker_limit);
    if (!state) co_return state.error();
    // Readings are unsigned 64-bit and the seek arithmetic is signed, so larger values are held to
    // the signed maximum instead of turning negative. An absent value stays absent.
    std::optional<std::int64_t> position;
    std::optional<std::int64_t> duration;
    if (*state && (*state)->position_ms)
      position = static_cast<std::int64_t>(
          std::min<std::uint64_t>(*(*state)->position_ms, std::numeric_limits<std::int64_t>::max()));
    if (*state && (*state)->duration_ms)
      duration = static_cast<std::int64_t>(
          std::min<std::uint64_t>(*(*state)->duration_ms, std::numeric_limits<std::int64_t>::max()));
    // With position 30,000, delta 15,000 and duration 40,000 the sum of 45,000 is held to 40,000.
    // send_media_command then takes a fresh reading of its own, so playback may have moved on
    // slightly since this one.
    const Result<std::int64_t> target = seek_target_ms(arguments, position, duration);
    if (!target) co_return target.error();
    co_return co_await send_media_command(platform, action, 5, *target, pauses);
  }
  // Target 0 is the start of the track for restart_track; the other commands ignore it.
  co_return co_await send_media_command(platform, action, action_code(action), 0, pauses);
}

}  // namespace

// An error result is returned as it is. Just an outcome object goes through tool_result, which
// adds the top-level failure fields where the status calls for them.
asio::awaitable<ToolOutcome> run_spotify_tool(std::shared_ptr<MusicAppPlatform> platform,
                                              json::Value arguments, VerifyPauses pauses) {
  ToolOutcome outcome = co_await run_action(std::move(platform), std::move(arguments), pauses);
  if (!outcome) co_return outcome;
  co_return tool_result(std::move(*outcome));
}

}  // namespace nuvel::runtime::spotify_windows
