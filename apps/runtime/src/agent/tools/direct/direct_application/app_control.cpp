/*
 * Carries out one `app_control` call: checks the arguments, then either asks about the application
 * (`status`, `focus`, `close`) or opens it. An open passes one OpenState through a fixed chain of
 * awaited steps: note the windows, find a plan, note the processes, show a hidden window, try the
 * plan's candidates, wait for a window, focus it. Each step reads what earlier ones left in the
 * state, so their order matters. A step that must end the action hands back an outcome or error,
 * and the rest is skipped. Window and process work goes through run_to_end in lambdas that hold
 * copies.
 */
#include "agent/tools/direct/direct_application/app_control.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <utility>

#include "agent/tools/confirmation/confirmation.hpp"
#include "agent/tools/direct/direct_application/app_query.hpp"
#include "agent/tools/direct/direct_application/launch.hpp"
#include "agent/tools/direct/direct_application/record.hpp"
#include "agent/tools/direct/direct_application/resolution_cache.hpp"
#include "agent/tools/direct/direct_tools/input_target.hpp"
#include "agent/tools/direct/direct_window/app_windows.hpp"
#include "agent/tools/direct/direct_window/window.hpp"
#include "agent/vision/screenshot/screenshot.hpp"
#include "asio/coroutine_frames.hpp"
#include "capabilities/blocking_work.hpp"
#include "support/system_words.hpp"
#include "support/unicode_case.hpp"
#include "support/utf8.hpp"

namespace nuvel::runtime::direct_application {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using blocking::run_to_end;

// How far the window must have come before an open counts as ready. In this code it ends up as one
// flag, `require_responsive`; both levels wait for a window.
enum class Readiness { visible_window, responsive_window };

// Walking a set gives ascending process ids without duplicates; an empty set gives an empty array,
// not null.
json::Value pid_array(const std::set<pid_t>& pids) {
  json::Array values;
  for (const pid_t pid : pids) values.emplace_back(static_cast<std::uint64_t>(pid));
  return values;
}

// The names of the application: the target, the target executable and the identity names.
direct_window::AppNames app_names(std::string_view target, const json::Value& record) {
  // A record without `target_executable` leaves an empty string in that place, and the names still
  // carry the target itself.
  direct_window::AppNames names{
      std::string(target), std::string(record.string_or_empty("target_executable")), {}};
  // A missing or non-array list adds nothing, and entries that are not strings are skipped, so a
  // malformed record narrows the match instead of failing the call.
  if (const json::Value* identity = record.find("identity_process_names"); identity && identity->is_array())
    for (const json::Value& name : identity->as_array())
      if (name.is_string()) names.further.push_back(name.as_string());
  return names;
}

// The failure shape shared by the three query actions: the data repeats target and action, so the
// caller can tell which request failed. `retryable` is the caller's choice: status and focus pass
// true, close passes false.
json::Value query_failure(std::string_view code, std::string_view message, bool retryable,
                          std::string_view target, std::string_view action) {
  json::Value data = json::Object{};
  data.set("target", target);
  data.set("action", action);
  return direct_tools::error_result_with_data(code, message, retryable, std::move(data));
}

// The three actions that only ask about the application (and, for "focus" and "close", act on its window).
asio::awaitable<tools::ToolOutcome> query_action(std::string target, std::string action) {
  // The query is built once and copied into the lambda of whichever branch runs, so the blocking
  // work holds no reference to this coroutine's variables.
  const AppQuery query = make_app_query(target);
  const std::string summary = "app_control " + action + " completed for " + target + ".";
  if (action == "status") {
    auto status = [query] { return app_status(query); };
    Result<json::Value> data = co_await run_to_end(std::move(status));
    if (!data) co_return query_failure("app_status_probe_failed", data.error().message, true, target, action);
    co_return direct_tools::success_result(summary, "observed", "none", std::move(*data));
  }
  // Looking up the window and focusing it happen in one piece of blocking work, so the agent
  // thread does not have to resume between them. The pair keeps two results apart: an error means
  // no window was found, while false means one was found but its focus was not confirmed.
  if (action == "focus") {
    auto focus = [query]() -> std::pair<Result<json::Value>, bool> {
      Result<json::Value> data = app_focus_window(query);
      if (!data) return {std::move(data), false};
      Result<direct_tools::WindowHandle> window =
          direct_window::parse_window_id(data->string_or_empty("window_id"));
      // The window id has to be parsed before `data` is moved into the pair. An id that does not
      // parse gives false here, which is still reported as a success, with "accepted_unverified".
      return {std::move(data), window && direct_window::focus_window(*window)};
    };
    auto [data, focused] = co_await run_to_end(std::move(focus));
    if (!data)
      co_return query_failure("interactive_window_unavailable", data.error().message, true, target, action);
    data->set("focus_requested", true);
    data->set("focused", focused);
    // A confirmed focus has put another window in front, so an observation taken before it no
    // longer shows the current screen.
    if (focused) screenshot::clear_latest_observation();
    const std::string_view word = focused ? "confirmed" : "accepted_unverified";
    co_return direct_tools::success_result(summary, word, word, std::move(*data));
  }
  auto close = [query] { return app_close(query); };
  Result<json::Value> data = co_await run_to_end(std::move(close));
  if (!data) co_return query_failure("normal_close_unavailable", data.error().message, false, target, action);
  screenshot::clear_latest_observation();
  // A missing `closed` counts as false: the request was made, but the result claims no more than
  // "accepted_unverified".
  const std::string_view word = data->bool_or("closed", false) ? "confirmed" : "accepted_unverified";
  co_return direct_tools::success_result(summary, word, word, std::move(*data));
}

// What the open action carries from step to step.
struct OpenState {
  std::string target;
  Readiness level = Readiness::responsive_window;
  bool focus = true;
  // The plan, from the cache or freshly resolved. The reports start from a copy of it and add
  // their own fields.
  json::Value record;
  // Window ids from before the launch, handed to every window scoring of this action. They must be
  // filled before a plan is looked up, because refreshing a cached plan already uses them.
  std::set<std::string> baseline_windows;
  std::set<pid_t> baseline_pids;
  // Set once any activation was accepted, including the showing of a hidden window. It does not
  // say that anything changed; `effect` does.
  bool launch_performed = false;
  // Overwritten before each dispatch, so the reports name the last boundary tried, even when that
  // attempt was refused.
  std::string launch_boundary = "already_interactive";
  // Empty while nothing observable has changed. This is what decides whether more has to be tried,
  // and the reports write an empty value as "none".
  std::optional<std::string> effect;
  // Set together with `effect`, and non-empty only when an executable was started directly; the
  // shell and a restored hidden window supply no process id.
  std::optional<pid_t> effect_pid;
  // One entry for each refused candidate and each completed effect watch, in the order they
  // happened.
  json::Array attempts;
};

// Adds the launch facts to a report whose data already holds a copy of the record. The no-effect,
// timeout and ready reports all end here, which keeps their fields alike; the two failures pass
// false for the focus.
void finish_data(OpenState& state, json::Value& data, bool focus_succeeded) {
  data.set("launch_performed", state.launch_performed);
  data.set("launch_boundary", state.launch_boundary);
  data.set("activation_attempts", state.attempts);
  data.set("activation_effect", state.effect.value_or("none"));
  readiness_report(data, state.target, state.record, state.focus, focus_succeeded);
}

// The effect watcher for one attempt: its attempt entry, and whether something changed.
asio::awaitable<Result<bool>> watch_effect(OpenState& state, std::string strategy,
                                           std::optional<pid_t> launched,
                                           std::optional<std::string> window_id, std::stop_token stop) {
  // The set of related processes stays empty here. The watch compares with the processes noted
  // before the launch, which are passed separately as `baseline`.
  direct_window::ScoringContext context{state.baseline_windows, launched, {}};
  auto watch = [names = app_names(state.target, state.record), context, baseline = state.baseline_pids,
                stop] {
    return direct_window::wait_for_launch_change(names, context, baseline, kEffectWatch, stop);
  };
  // Three outcomes are kept apart: a failed watch ends the open action, no change gives false so
  // that the next way can be tried, and a change gives true and fills `effect`.
  Result<std::optional<direct_window::LaunchChange>> change = co_await run_to_end(std::move(watch));
  if (!change) co_return fail("app activation-effect worker failed: " + change.error().message);
  // The entry is written before the result is judged, so an accepted attempt without effect is
  // listed too, with "none" as its effect.
  json::Value attempt = json::Object{};
  attempt.set("strategy", strategy);
  if (window_id) attempt.set("window_id", *window_id);
  attempt.set("dispatch", "accepted");
  attempt.set("effect", *change ? std::string((*change)->outcome) : std::string("none"));
  if (*change) attempt.set("process_count", (*change)->pids.size());
  state.attempts.push_back(std::move(attempt));
  if (!*change) co_return false;
  state.effect = std::string((*change)->outcome);
  // Records the process the dispatch started, not the ones the watch found; those are only counted
  // in the attempt entry.
  state.effect_pid = launched;
  co_return true;
}

// Enters a way that was refused before it took effect. It leaves `launch_performed` alone, so when
// every way is refused the action ends as "app_activation_failed" and not as
// "app_launch_no_effect".
void failed_attempt(OpenState& state, std::string_view kind, std::string_view code,
                    std::string_view message) {
  json::Value attempt = json::Object{};
  attempt.set("strategy", kind);
  attempt.set("dispatch", "failed");
  attempt.set("effect", "none");
  attempt.set("code", code);
  // Cut to a fixed number of characters, so that a long system message cannot swell the result,
  // which carries every attempt.
  attempt.set("message", std::string(util::first_chars(message, kMaxAttemptMessageChars)));
  state.attempts.push_back(std::move(attempt));
}

// Plans that start what the assistant named itself, not an application the user installed.
bool needs_confirmation(const json::Value& record) {
  // The comparison is exact: a method that merely begins with one of these words, or another one
  // such as "start_app", starts without a prompt.
  const std::string method(record.string_or_empty("launch_method"));
  return method == "uri" || method == "path" || method == "command";
}

// The outcome that ends the open action at one of its steps; nothing when the action goes on.
using EndedOpen = std::optional<tools::ToolOutcome>;

// The windows that exist before anything is started.
asio::awaitable<Result<void>> note_baseline_windows(OpenState& state) {
  auto listing = [] { return direct_window::list_windows(); };
  NUVEL_CO_TRY(windows, co_await run_to_end(std::move(listing)));
  state.baseline_windows = direct_window::baseline_window_ids(windows);
  co_return Result<void>();
}

// A cached plan with the running processes looked up afresh.
asio::awaitable<Result<json::Value>> refreshed_cached_plan(const OpenState& state, json::Value record) {
  std::vector<std::string> names;
  if (const json::Value* identity = record.find("identity_process_names"); identity && identity->is_array())
    for (const json::Value& name : identity->as_array())
      if (name.is_string()) names.push_back(name.as_string());
  if (std::string executable(record.string_or_empty("target_executable")); !executable.empty())
    names.push_back(std::move(executable));
  // unique removes only neighbouring equals, so the sort must come first: identity names "b", "a"
  // and the executable "a" become "a", "a", "b" and then "a", "b". Names that differ in case both
  // stay.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  auto probe = [names, target = state.target, record,
                baseline = state.baseline_windows]() -> Result<std::pair<std::set<pid_t>, bool>> {
    Result<std::vector<pid_t>> found = processes_named(names);
    std::set<pid_t> pids;
    if (found) pids.insert(found->begin(), found->end());  // a failed probe finds none
    direct_window::ScoringContext context{baseline, std::nullopt, pids};
    Result<std::vector<direct_window::AppWindowCandidate>> candidates =
        direct_window::app_window_candidates(app_names(target, record), context);
    // Unlike a failed process lookup, a failed window listing makes the refresh fail, and
    // find_plan then ends the action instead of resolving the name again.
    if (!candidates) return candidates.error();
    // A window counts only together with a process found by name. A candidate window without such
    // a process leaves the application marked as not running.
    return std::pair{pids, !pids.empty() && !candidates->empty()};
  };
  NUVEL_CO_TRY(probed, co_await run_to_end(std::move(probe)));
  const auto& [pids, has_window] = probed;
  // The flags below replace what was true when the plan was stored. With one process and no
  // window, `existing_count` is 1, `background_only_before` true and `already_running` false; a
  // window swaps the last two, and without a process both are false. `resolved` must be true, or
  // keep_resolved_plan would end the action.
  record.set("resolved", true);
  record.set("existing_pids", pid_array(pids));
  record.set("existing_count", pids.size());
  record.set("background_only_before", !pids.empty() && !has_window);
  record.set("already_running", has_window);
  // Read later in two places: the plan is not stored a second time, and it is forgotten if
  // starting from it changes nothing.
  record.set("cache_hit", true);
  co_return std::move(record);
}

// The plan: from the cache, with the running processes looked up afresh, or resolved now.
asio::awaitable<EndedOpen> find_plan(OpenState& state) {
  // A cached plan saves the resolution but not the probing of processes and windows, since those
  // may have changed since it was stored.
  auto lookup = [target = state.target] { return cached_resolution(target); };
  std::optional<json::Value> cached = co_await run_to_end(std::move(lookup));
  if (cached) {
    Result<json::Value> record = co_await refreshed_cached_plan(state, std::move(*cached));
    if (!record) co_return record.error();
    state.record = std::move(*record);
    co_return std::nullopt;
  }
  auto resolve = [query = make_app_query(state.target)] { return resolve_app(query); };
  Result<json::Value> resolution = co_await run_to_end(std::move(resolve));
  // An error here means the resolution itself could not run. A resolution that ran and found no
  // application arrives as a record without `resolved` and is handled by keep_resolved_plan under
  // another code.
  if (!resolution) {
    json::Value data = json::Object{};
    data.set("launch_stage", "resolve");
    co_return direct_tools::error_result_with_data(
        "app_resolution_probe_failed",
        NUVEL_SYSTEM_NAME " could not resolve " + state.target + " without launching it.", true,
        std::move(data));
  }
  state.record = std::move(*resolution);
  co_return std::nullopt;
}

// A plan that names no application ends the action; one resolved now is kept for the next time.
asio::awaitable<EndedOpen> keep_resolved_plan(const OpenState& state, bool cache_hit) {
  // A record that lacks `resolved` is treated as not resolved. The check comes before the store,
  // so a failed lookup is not remembered as a plan.
  if (!state.record.bool_or("resolved", false))
    co_return direct_tools::error_result_with_data(
        "app_not_found",
        NUVEL_SYSTEM_NAME " could not resolve an installed or running application named " + state.target +
            ".",
        true, state.record);
  if (!cache_hit) {
    auto store = [target = state.target, record = state.record] {
      store_resolution(target, record);
      return true;
    };
    (void)co_await run_to_end(std::move(store));
  }
  co_return std::nullopt;
}

// The processes before the launch, against which a started one is recognised.
asio::awaitable<Result<void>> note_baseline_processes(OpenState& state) {
  // Has to run after the plan is known, because the names come from its record, and before any
  // activation, because a process started earlier would be taken for an old one.
  auto snapshot = [names = app_names(state.target, state.record)] {
    return direct_window::matching_process_ids(names);
  };
  NUVEL_CO_TRY(baseline, co_await run_to_end(std::move(snapshot)));
  state.baseline_pids = std::move(baseline);
  co_return Result<void>();
}

// A hidden window of a running instance is shown again before anything is started.
asio::awaitable<Result<void>> show_hidden_window(OpenState& state, std::stop_token stop) {
  auto hidden = [pids = state.baseline_pids] { return direct_window::restore_hidden_app_window(pids); };
  Result<std::optional<direct_tools::WindowHandle>> shown = co_await run_to_end(std::move(hidden));
  if (!shown) co_return fail("app hidden-window activation worker failed: " + shown.error().message);
  // When no hidden window was shown, nothing is recorded and the state stays as it was, so the
  // action goes on to the plan's candidates.
  if (*shown) {
    // Showing a window counts as an accepted activation although no process is started; if nothing
    // changes afterwards, the failure is reported as one without effect.
    state.launch_performed = true;
    std::string strategy = "existing_hidden_window";
    std::optional<pid_t> no_process;
    std::optional<std::string> window_id = direct_tools::window_id_text(**shown);
    // Only an error is passed on. Whether something changed is read from `state.effect` by
    // open_action, which starts the application after all when it is still empty.
    Result<bool> changed =
        co_await watch_effect(state, std::move(strategy), no_process, std::move(window_id), stop);
    if (!changed) co_return changed.error();
  }
  co_return Result<void>();
}

// Whether the user allows a plan that starts what the assistant named itself; no prompt means no.
asio::awaitable<bool> launch_allowed(const OpenState& state, const direct_tools::DirectServices& services,
                                     std::stop_token stop) {
  if (services.prompts == nullptr || services.prompts->prompt == nullptr) co_return false;
  std::string what = "start a program or open an address";
  std::string detail(state.record.string_or_empty("launch_target"));
  co_return co_await confirmation::confirm_action(*services.prompts, std::move(what), std::move(detail),
                                                  stop);
}

// One way of starting the application as Windows took it: refused ways are entered in the attempts, and
// a way that starts the executable itself names the process it started.
struct Dispatch {
  // The request was taken, which does not yet mean that the application reacted; watch_effect
  // finds that out.
  bool accepted = false;
  std::optional<pid_t> launched;
};

asio::awaitable<Dispatch> dispatch_candidate(OpenState& state, const ActivationCandidate& candidate) {
  // Two ways lead on from here. A direct target is started as an executable and yields a process
  // id; anything else is validated and handed to the shell, which yields none. A refusal on either
  // way is entered in the attempts and returned as not accepted, so the caller simply moves to the
  // next candidate.
  if (is_direct_launch_target(candidate.target)) {
    state.launch_boundary = "explorer_primary_token";
    std::string target = candidate.target;
    std::string folder = candidate.working_directory;
    Result<pid_t, AppControlError> started = co_await launch_executable(std::move(target), std::move(folder));
    if (!started) {
      failed_attempt(state, candidate.kind, started.error().code, started.error().message);
      co_return Dispatch{};
    }
    co_return Dispatch{true, *started};
  }
  state.launch_boundary = "explorer_shell_application";
  // The folder is checked only when the target passed and a folder was given, so the attempt names
  // the first reason for refusal. Nothing reaches the shell before both checks are done.
  std::optional<AppControlError> refused = validate_launch_target(candidate.target, "launch target");
  if (!refused && !candidate.working_directory.empty())
    refused = validate_launch_target(candidate.working_directory, "working directory");
  if (refused) {
    failed_attempt(state, candidate.kind, refused->code, refused->message);
    co_return Dispatch{};
  }
  std::string target = candidate.target;
  std::string folder = candidate.working_directory;
  Result<void> opened = co_await launch_through_shell(std::move(target), std::move(folder));
  if (!opened) {
    // The shell's error is used for its message alone, so this entry gets a fixed code, unlike the
    // two refusals above, which bring their own.
    failed_attempt(state, candidate.kind, "interactive_shell_activation_failed",
                   NUVEL_SYSTEM_OPENER " could not activate the app: " + opened.error().message);
    co_return Dispatch{};
  }
  co_return Dispatch{true, std::nullopt};
}

// Nothing changed: a cached plan that no longer works is forgotten, and the action fails.
asio::awaitable<tools::ToolOutcome> report_no_effect(OpenState& state, bool cache_hit) {
  // Without this, the next open of the same name would find the same plan in the cache and repeat
  // the attempts that just failed.
  if (cache_hit) {
    auto forget = [target = state.target] {
      forget_resolution(target);
      return true;
    };
    (void)co_await run_to_end(std::move(forget));
  }
  json::Value data = state.record;
  data.set("dispatch", state.launch_performed ? "accepted" : "failed");
  finish_data(state, data, false);
  // One accepted attempt is enough for the first report: after a restored hidden window and two
  // refused candidates it is still "app_launch_no_effect". The second report means that no
  // activation was accepted at all.
  if (state.launch_performed)
    co_return direct_tools::error_result_with_data("app_launch_no_effect",
                                                   NUVEL_SYSTEM_NAME " accepted activation attempts for " +
                                                       state.target +
                                                       ", but none changed the app's observable state.",
                                                   true, std::move(data));
  co_return direct_tools::error_result_with_data(
      "app_activation_failed",
      NUVEL_SYSTEM_NAME " rejected every available activation strategy for " + state.target + ".", true,
      std::move(data));
}

// The plan's ways to start the application, in order, until one shows an effect.
asio::awaitable<EndedOpen> start_application(OpenState& state, const direct_tools::DirectServices& services,
                                             bool cache_hit, std::stop_token stop) {
  // The record alone decides the candidates and their order. An empty list is reported as not
  // retryable.
  const std::vector<ActivationCandidate> candidates = activation_candidates(state.record);
  if (candidates.empty())
    co_return direct_tools::error_result_with_data(
        "app_activation_strategy_unavailable",
        NUVEL_SYSTEM_NAME " resolved " + state.target + ", but no safe activation strategy was available.",
        false, state.record);
  // Asked once for the whole plan, before its first candidate, so a declined prompt leaves all of
  // them unstarted.
  if (needs_confirmation(state.record)) {
    const bool allowed = co_await launch_allowed(state, services, stop);
    if (!allowed)
      co_return direct_tools::error_result_with_data("app_launch_declined",
                                                     "The app was not started: it is not an installed "
                                                     "application, and local confirmation was declined.",
                                                     false, state.record);
  }
  // A refused way and an accepted way without effect both lead to the next one. With three
  // candidates, of which the first is refused, the second changes nothing and the third brings a
  // change, the loop adds three attempts, and `effect` comes from the third. A stop request is
  // noticed before each dispatch.
  for (const ActivationCandidate& candidate : candidates) {
    if (stop.stop_requested()) break;
    const Dispatch dispatch = co_await dispatch_candidate(state, candidate);
    if (!dispatch.accepted) continue;
    state.launch_performed = true;
    std::string strategy = candidate.kind;
    std::optional<std::string> no_window;
    Result<bool> changed =
        co_await watch_effect(state, std::move(strategy), dispatch.launched, std::move(no_window), stop);
    if (!changed) co_return changed.error();
    if (*changed) break;
  }
  // Reached after a success, after the last candidate and after a stop request alike; `effect`
  // tells the first from the others.
  if (!state.effect) co_return co_await report_no_effect(state, cache_hit);
  co_return std::nullopt;
}

// The readiness wait: the application's stable window, or nothing when none became ready in time.
asio::awaitable<Result<std::optional<direct_window::AppWindowCandidate>>> wait_until_ready(
    const OpenState& state, const json::Value& arguments, std::stop_token stop) {
  const std::chrono::milliseconds deadline = readiness_deadline(state.record, arguments);
  const bool require_responsive = state.level == Readiness::responsive_window;
  auto ready = [names = app_names(state.target, state.record), baseline = state.baseline_windows,
                launched = state.effect_pid, require_responsive, deadline,
                stop]() -> Result<std::optional<direct_window::AppWindowCandidate>> {
    // The processes are looked up again, because the noted baseline is from before the launch and
    // lacks whatever has started since.
    Result<std::set<pid_t>> related = direct_window::matching_process_ids(names);
    if (!related) return related.error();
    direct_window::ScoringContext context{baseline, launched, *related};
    return direct_window::wait_for_stable_app_window(names, context, require_responsive, deadline, stop);
  };
  // The result has two layers: an error when the wait itself failed, and an empty optional when
  // the time ran out. The caller turns the empty one into the timeout report.
  Result<std::optional<direct_window::AppWindowCandidate>> window = co_await run_to_end(std::move(ready));
  if (!window) co_return fail("app readiness worker failed: " + window.error().message);
  co_return std::move(window);
}

// No correlated window became ready in time.
tools::ToolOutcome report_readiness_timeout(OpenState& state) {
  json::Value data = state.record;
  data.set("readiness_timeout", true);
  data.set("window_found", false);
  finish_data(state, data, false);
  // The code depends on the state before the launch: an application that already had processes but
  // no window gets "background_only", any other "primary_window_timeout".
  return direct_tools::error_result_with_data(
      state.record.bool_or("background_only_before", false) ? "background_only" : "primary_window_timeout",
      state.target + " was dispatched, but no correlated interactive window became ready.", true,
      std::move(data));
}

// The ready window, brought to the front when asked.
asio::awaitable<tools::ToolOutcome> report_ready_window(OpenState& state,
                                                        const direct_window::AppWindowCandidate& found) {
  json::Value data = state.record;
  bool focused = false;
  if (state.focus) {
    // The lambda carries the window id as text of its own and parses it back, so it does not refer
    // to `found`. An id that does not parse counts as not focused.
    auto bring = [id = direct_tools::window_id_text(found.window.window)] {
      Result<direct_tools::WindowHandle> handle = direct_window::parse_window_id(id);
      return handle && direct_window::focus_window(*handle);
    };
    focused = co_await run_to_end(std::move(bring));
  }
  data.set("ready", true);
  data.set("running", true);
  data.set("window_found", true);
  data.set("responsive", found.responsive);
  data.set("pid", static_cast<std::uint64_t>(found.window.pid));
  data.set("window_id", direct_tools::window_id_text(found.window.window));
  data.set("window_title", found.window.title);
  data.set("process_name", found.process_stem);
  data.set("identity_score", found.score);
  data.set("focus_requested", state.focus);
  data.set("focused", focused);
  finish_data(state, data, focused);
  // Cleared even when no focus was asked for, since opening the application may itself have
  // changed the screen.
  screenshot::clear_latest_observation();
  // The condition groups as (focused or not asked for). With `focus` false the ready window is all
  // that was requested, so the result is "confirmed"; with `focus` true and no focus gained it is
  // "accepted_unverified".
  const std::string_view word = focused || !state.focus ? "confirmed" : "accepted_unverified";
  co_return direct_tools::success_result("app_control opened " + state.target + ".", word, word,
                                         std::move(data));
}

// Holds the state by value for the whole action and lends it to one awaited step at a time, so no
// two steps touch it at once. `services` is a reference and must outlive the call.
asio::awaitable<tools::ToolOutcome> open_action(OpenState state, const direct_tools::DirectServices& services,
                                                json::Value arguments, std::stop_token stop) {
  Result<void> listed = co_await note_baseline_windows(state);
  if (!listed) co_return listed.error();
  if (EndedOpen ended = co_await find_plan(state)) co_return std::move(*ended);
  // Present only in a refreshed cached plan; a record without the field counts as resolved just
  // now.
  const bool cache_hit = state.record.bool_or("cache_hit", false);
  if (EndedOpen ended = co_await keep_resolved_plan(state, cache_hit)) co_return std::move(*ended);
  Result<void> noted = co_await note_baseline_processes(state);
  if (!noted) co_return noted.error();
  const bool already_running = state.record.bool_or("already_running", false);
  // An application that already has a window needs no activation: the preset effect skips the
  // hidden window and the candidates, `launch_performed` stays false, and the action goes straight
  // to the readiness wait and the focus.
  if (already_running) state.effect = "already_interactive";
  if (!already_running) {
    Result<void> shown = co_await show_hidden_window(state, stop);
    if (!shown) co_return shown.error();
  }
  // Tested again because showing a hidden window may have filled `effect` in the meantime;
  // starting the application as well would then be needless.
  if (!already_running && !state.effect) {
    if (EndedOpen ended = co_await start_application(state, services, cache_hit, stop))
      co_return std::move(*ended);
  }
  NUVEL_CO_TRY(window, co_await wait_until_ready(state, arguments, stop));
  if (!window) co_return report_readiness_timeout(state);
  co_return co_await report_ready_window(state, *window);
}

}  // namespace

// Tells whether the last part of the target names a program that must not be controlled, judged by
// its name without folder and extension. A web address is let through at once, while a file
// address in any letter case is checked like a path.
bool is_refused_target(std::string_view target) {
  // An address opens in its handler, never as one of the hosts, unless it names a file.
  if (begins_with_uri_scheme(target) && !util::to_lower_ascii(target).starts_with("file://")) return false;
  // A trailing separator names the folder before it, and a name without letters (a bare "/") names no
  // host: an empty stem would otherwise read as a window without a known program, which is refused.
  std::string_view path = target;
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  // Splits at both kinds of slash by hand, because outside Windows the path class does not treat a
  // backslash as a separator. `C:\dir\tool.exe\` has lost its last backslash by now, becomes
  // `tool.exe` here and gives the stem `tool`.
  const std::size_t separator = path.find_last_of("/\\");
  if (separator != std::string_view::npos) path.remove_prefix(separator + 1);
  const std::string stem = fs::path(std::string(path)).stem().string();
  return !stem.empty() && direct_window::is_refused_image_stem(stem);
}

// The first match wins: the caller's `timeout_ms`, then the long wait for steam addresses and
// internet shortcuts, then the wait for start_app methods, then the default.
std::chrono::milliseconds readiness_deadline(const json::Value& resolution, const json::Value& arguments) {
  // The cap is applied while the number is still unsigned, so a huge value becomes the maximum
  // wait instead of turning negative in the signed duration. There is no lower limit: 0 stays 0.
  if (const std::optional<std::uint64_t> given = direct_tools::unsigned_argument(arguments, "timeout_ms"))
    return std::chrono::milliseconds(std::min<std::uint64_t>(
        *given, static_cast<std::uint64_t>(direct_window::kMaxReadinessWait.count())));
  const std::string method(resolution.string_or_empty("launch_method"));
  if (util::to_lower_ascii(resolution.string_or_empty("registered_target")).starts_with("steam://") ||
      method.starts_with("internet_shortcut"))
    return kLongReadinessWait;
  if (method.starts_with("start_app")) return kStartAppReadinessWait;
  return kReadinessWait;
}

// The checks run in a fixed order. The target is refused before the action is read, so the refusal
// holds for every action, and an unknown readiness word fails a status call too, although only an
// open uses it. Action names are matched exactly: "Open" is invalid.
asio::awaitable<tools::ToolOutcome> execute_app_control(json::Value arguments,
                                                        const direct_tools::DirectServices& services,
                                                        std::stop_token stop) {
  NUVEL_CO_TRY(target, direct_tools::require_bounded_string(arguments, "target", kMaxTargetChars));
  if (is_refused_target(target)) co_return fail(std::string(kRefusedTarget));
  NUVEL_CO_TRY(action, direct_tools::require_bounded_string(arguments, "action", kMaxActionChars));
  Readiness level = Readiness::responsive_window;
  // A readiness that is absent or not a string keeps the stricter default, as "primary_window"
  // does. "process" and "dispatched" are accepted but mean the same as "interactive_window", so
  // the open still waits for a window.
  if (const json::Value* readiness = arguments.find("readiness"); readiness && readiness->is_string()) {
    const std::string& word = readiness->as_string();
    if (word == "interactive_window" || word == "process" || word == "dispatched")
      level = Readiness::visible_window;
    else if (word != "primary_window")
      co_return fail("app_control readiness is invalid");
  }
  const json::Value* focus_value = arguments.find("focus");
  // Only a JSON false turns the focus off; an absent value, null or the string "false" all leave
  // it on.
  const bool focus = focus_value == nullptr || !focus_value->is_bool() || focus_value->as_bool();
  if (action == "open") {
    OpenState state;
    state.target = target;
    state.level = level;
    state.focus = focus;
    co_return co_await open_action(std::move(state), services, std::move(arguments), std::move(stop));
  }
  if (action == "status" || action == "focus" || action == "close")
    co_return co_await query_action(std::move(target), std::move(action));
  co_return fail("app_control action is invalid");
}

}  // namespace nuvel::runtime::direct_application
