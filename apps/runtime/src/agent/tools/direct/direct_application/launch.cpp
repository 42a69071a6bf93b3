/*
 * Turns a launch plan into an ordered list of ways to start it, starts one of them, and describes
 * the outcome in the result. activation_candidates orders the plan's targets; launch_executable
 * spawns a program file directly, while launch_through_shell hands an entry, document or address
 * to the desktop's launcher. Both give up their child afterwards, so the application isn't tied to
 * the call that started it. readiness_report runs last, on a result object that already holds what
 * was observed about process and window.
 */
#include "agent/tools/direct/direct_application/launch.hpp"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <set>
#include <system_error>

#include "agent/tools/direct/direct_application/record.hpp"
#include "asio/coroutine_frames.hpp"
#include "platform/process/child_process.hpp"
#include "support/system_words.hpp"
#include "support/unicode_case.hpp"
#include "support/utf8.hpp"

namespace nuvel::runtime::direct_application {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

bool has_url_extension(std::string_view target) {
  return util::to_lower_ascii(fs::path(std::string(target)).extension().string()) == ".url";
}

// The candidate list with its rule: a blank target, or one seen before (trimmed, lower-cased), is left out.
class CandidateList {
 public:
  // The first caller decides both place and kind, so the order of the add calls is the order in
  // which targets are offered.
  void add(std::string_view kind, std::string_view target, std::string_view folder) {
    const std::string trimmed(util::trim_unicode_whitespace(target));
    if (trimmed.empty() || !seen_.insert(util::to_lower_ascii(trimmed)).second) return;
    list_.push_back(ActivationCandidate{std::string(kind), trimmed, std::string(folder)});
  }
  std::vector<ActivationCandidate> take() { return std::move(list_); }

 private:
  std::vector<ActivationCandidate> list_;
  std::set<std::string> seen_;
};

// as_tuple delivers a cancelled wait as a value instead of an exception, so the timer ends quietly
// when the launcher finishes first.
asio::awaitable<void> expire(asio::steady_timer& timer) {
  (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Holds the child by reference, so the child has to live in the caller's frame until the race with
// the timer is over.
asio::awaitable<Result<platform::process::ExitStatus>> exited(platform::process::ChildProcess& child) {
  co_return co_await child.wait();
}

}  // namespace

std::optional<AppControlError> validate_launch_target(std::string_view text, std::string_view label) {
  // The length of 4 is essential: without it the view would end at the leading NUL and the set of
  // forbidden characters would be empty.
  if (text.find_first_of(std::string_view("\0\n\r\"", 4)) == std::string_view::npos) return std::nullopt;
  return AppControlError{"invalid_launch_target", "The resolved " + std::string(label) +
                                                      " is not safe to pass to " NUVEL_SYSTEM_NAME
                                                      " process creation."};
}

// Decides between spawning the file itself and going through a launcher. An entry file is refused
// even with its execute bit set, because it describes a program and isn't one.
bool is_direct_launch_target(std::string_view target) {
  if (target.find("://") != std::string_view::npos) return false;
  if (util::to_lower_ascii(target.substr(0, std::min<std::size_t>(target.size(), 6))) == "shell:")
    return false;
  const fs::path path{std::string(target)};
  if (!path.is_absolute() || path.extension() == ".desktop") return false;
  std::error_code error;
  return fs::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

// For a shortcut with a known address the address leads and its file is dropped. For other plans
// the order is the plan's candidates, its launch target, the registered target and the images of
// existing processes. A plan with launch method "shortcut" and one entry file thus yields that
// file once, though it is both a candidate and the launch target.
std::vector<ActivationCandidate> activation_candidates(const json::Value& resolution) {
  CandidateList list;
  const std::string method(resolution.string_or_empty("launch_method"));
  const std::string registered(resolution.string_or_empty("registered_target"));
  const bool internet_shortcut = method.starts_with("internet_shortcut");
  // Without a known address the shortcut file is the only way left to start it, so it stays in the
  // list.
  const bool skip_url_entries = internet_shortcut && !registered.empty();
  const std::string launch_target(resolution.string_or_empty("launch_target"));
  // The shortcut file itself is not started once its address is known: a ".url" file, or the shortcut the
  // plan names (on this desktop a link entry, which its launcher would refuse as no application).
  const auto is_shortcut_file = [&](std::string_view target) {
    return has_url_extension(target) ||
           util::to_lower_ascii(util::trim_unicode_whitespace(target)) ==
               util::to_lower_ascii(util::trim_unicode_whitespace(launch_target));
  };
  if (internet_shortcut) list.add("registered_protocol", registered, "");
  if (const json::Value* entries = resolution.find("activation_candidates"); entries && entries->is_array()) {
    for (const json::Value& entry : entries->as_array()) {
      const std::string target(entry.string_or_empty("target"));
      if (skip_url_entries && is_shortcut_file(target)) continue;
      const std::string kind(entry.string_or_empty("kind"));
      list.add(kind.empty() ? "shell" : kind, target, entry.string_or_empty("working_directory"));
    }
  }
  // Usually a repeat of the first candidate and then dropped; it matters for a plan that has a
  // launch target but no candidate list.
  if (!(skip_url_entries && is_shortcut_file(launch_target)))
    list.add(method.empty() ? "shell" : method, launch_target,
             resolution.string_or_empty("working_directory"));
  if (!internet_shortcut) list.add("registered_protocol", registered, "");
  if (const json::Value* pids = resolution.find("existing_pids"); pids && pids->is_array()) {
    for (const json::Value& pid : pids->as_array()) {
      // Values that aren't unsigned integers, or don't fit in 32 bits, are skipped before the
      // cast, which could otherwise turn them into the id of another process.
      if (pid.kind() != json::Value::Kind::unsigned_int || pid.as_u64() > 0xFFFFFFFFu) continue;
      const std::string image = process_image_path(static_cast<pid_t>(pid.as_u64()));
      if (!image.empty())
        list.add("existing_instance_executable", image, fs::path(image).parent_path().string());
    }
  }
  return list.take();
}

// Searches from the end for the last piece between "/" and "=" that consists of digits only. A
// tail of "run/10/go?m=a" gives "a", then "go?m", then "10", and so "steam:10".
std::optional<std::string> steam_canonical_id(const json::Value& resolution) {
  const std::string registered(resolution.string_or_empty("registered_target"));
  if (!util::to_lower_ascii(registered).starts_with("steam://")) return std::nullopt;
  std::size_t end = registered.size();
  while (end > 0) {
    const std::size_t start = registered.find_last_of("/=", end - 1);
    const std::size_t from = start == std::string::npos ? 0 : start + 1;
    const std::string_view piece = std::string_view(registered).substr(from, end - from);
    const bool digits = !piece.empty() &&
                        std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits) return "steam:" + std::string(piece);
    if (start == std::string::npos) break;
    // Moves the end onto the separator just found, so the next search looks left of it; the loop
    // condition keeps end - 1 from wrapping at 0.
    end = start;
  }
  return std::nullopt;
}

// Expects data to hold the flat fields (ready, window_found, responsive, running,
// activation_effect) already and adds the nested objects to it. It marks the plan as resolved
// without looking, so it fits only a plan that was.
void readiness_report(json::Value& data, std::string_view name, const json::Value& resolution,
                      bool focus_requested, bool focus_succeeded) {
  const bool ready = data.bool_or("ready", false);
  const bool window_found = data.bool_or("window_found", false);
  const bool responsive = data.bool_or("responsive", false);
  const bool running = data.bool_or("running", false);
  std::string_view state;
  bool goal = false;
  // The goal needs a window in each case: ready and responsive without one gives "primary_window"
  // but goal false, and a window that isn't ready gives "interactive_window" with goal false.
  if (ready && responsive) {
    state = "primary_window";
    goal = window_found;
  } else if (ready && window_found) {
    state = "interactive_window";
    goal = true;
  } else if (window_found) {
    state = "interactive_window";
  } else {
    state = running ? "process" : "dispatched";
  }

  // The state before the launch, from the plan alone. The flags go before the count, so
  // "running_noninteractive" is left for a plan that counts processes but sets neither flag.
  std::string initial = "absent";
  const json::Value* existing = resolution.find("existing_count");
  if (resolution.bool_or("already_running", false))
    initial = "interactive_visible";
  else if (resolution.bool_or("background_only_before", false))
    initial = "background_only";
  else if (existing != nullptr && existing->kind() == json::Value::Kind::unsigned_int)
    initial = existing->as_u64() > 0 ? "running_noninteractive" : "absent";
  const std::string effect(data.string_or_empty("activation_effect"));
  // Without the goal, an effect other than "none" means something did start, so the state becomes
  // "starting"; with no effect it stays what it was.
  std::string current = initial;
  if (goal)
    current = focus_succeeded ? "foreground" : "interactive_visible";
  else if (!effect.empty() && effect != "none")
    current = "starting";

  const std::optional<std::string> canonical = steam_canonical_id(resolution);
  json::Value target = json::Object{};
  target.set("name", name);
  target.set("canonical_id", canonical ? json::Value(*canonical) : json::Value());
  target.set("kind", canonical && canonical->starts_with("steam:") ? "steam" : "windows");

  const json::Value* launch_target = resolution.find("launch_target");
  json::Value resolved = json::Object{};
  resolved.set("resolved", true);
  resolved.set("launch_entry", launch_target && launch_target->is_string() ? *launch_target : json::Value());

  const json::Value* method = resolution.find("launch_method");
  json::Value launch = json::Object{};
  launch.set("method", method && method->is_string() ? *method : json::Value());
  // A launch that was performed counts first, so a plan marked as already running still reports
  // "accepted" if something was started.
  launch.set("dispatch", data.bool_or("launch_performed", false)        ? "accepted"
                         : resolution.bool_or("already_running", false) ? "not_needed"
                                                                        : "none");
  launch.set("effect", effect.empty() ? std::string("none") : effect);

  json::Value transition = json::Object{};
  transition.set("initial", initial);
  transition.set("current", current);
  transition.set("desired", "interactive_visible");
  transition.set("goal_reached", goal);

  // These point into data, so their values are copied into readiness before the first set on data
  // below.
  const json::Value* window_id = data.find("window_id");
  const json::Value* pid = data.find("pid");
  json::Value readiness = json::Object{};
  readiness.set("state", state);
  readiness.set("window_id", window_id ? *window_id : json::Value());
  readiness.set("process_id", pid ? *pid : json::Value());
  readiness.set("responsive", responsive);

  json::Value focus = json::Object{};
  focus.set("requested", focus_requested);
  focus.set("succeeded", focus_succeeded);

  data.set("target", std::move(target));
  data.set("resolution", std::move(resolved));
  data.set("launch", std::move(launch));
  data.set("state_transition", std::move(transition));
  data.set("readiness", std::move(readiness));
  data.set("focus", std::move(focus));
}

// The strings are taken by value because a coroutine may outlive its caller's temporaries. The
// checks come before the spawn, so a refused target starts nothing.
asio::awaitable<Result<pid_t, AppControlError>> launch_executable(std::string target,
                                                                  std::string working_directory) {
  if (auto refused = validate_launch_target(target, "launch target")) co_return *refused;
  if (!working_directory.empty())
    if (auto refused = validate_launch_target(working_directory, "working directory")) co_return *refused;
  if (!is_direct_launch_target(target))
    co_return AppControlError{"invalid_launch_target",
                              "Only executable paths can be launched through direct process creation."};
  platform::process::SpawnOptions options;
  options.program = target;
  options.own_session = true;
  options.working_directory = working_directory;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  Result<platform::process::ChildProcess> child = platform::process::ChildProcess::spawn(executor, options);
  if (!child)
    co_return AppControlError{"interactive_user_launch_failed",
                              NUVEL_SYSTEM_NAME
                                  " could not launch the app with the signed-in user's token: " +
                                  child.error().message};
  // Read while the child is still held; after release the id is all that remains, and the caller
  // can use it to look for the application.
  const pid_t pid = child->pid();
  child->release();
  co_return pid;
}

// No command shell is involved: the launcher gets the target as one argument of its own, so blanks
// or quotes in it aren't interpreted by a shell.
asio::awaitable<Result<void>> launch_through_shell(std::string target, std::string working_directory) {
  const bool desktop_entry = fs::path(target).extension() == ".desktop" && fs::path(target).is_absolute();
  platform::process::SpawnOptions options;
  options.program = desktop_entry ? fs::path(kGioProgram) : fs::path(kXdgOpenProgram);
  // Checked first so that a missing launcher gives a plain message rather than a spawn error.
  if (::access(options.program.c_str(), X_OK) != 0)
    co_return fail(options.program.string() + " is not installed");
  if (desktop_entry) options.arguments.emplace_back("launch");
  // A target that begins with "-" would read as an option: only absolute paths and addresses reach here.
  if (target.starts_with("-")) co_return fail("the launch target is neither a path nor an address");
  options.arguments.push_back(target);
  options.own_session = true;
  options.working_directory = working_directory;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  NUVEL_CO_TRY(child, platform::process::ChildProcess::spawn(executor, options));
  // The launcher's session holds what it started, so the group is never killed: the launcher is given up
  // however the wait ends (a launcher still running at the hand-off runs the application itself).
  struct GiveUpAtEnd {
    // The guard is declared after child and so destroyed before it, which means release acts on a
    // child that still exists.
    platform::process::ChildProcess& child;
    ~GiveUpAtEnd() { child.release(); }
  } give_up{child};
  asio::steady_timer hand_off(executor, kLauncherHandOff);
  // Whichever ends first decides: index 0 is the launcher's exit, index 1 the timer.
  auto finished = co_await (exited(child) || expire(hand_off));
  // Still running when the time is up counts as success, so a failure after that moment isn't
  // reported here.
  if (finished.index() == 1) co_return Result<void>();
  const Result<platform::process::ExitStatus>& status = std::get<0>(finished);
  if (!status) co_return status.error();
  // value is a signal number in this case and an exit code otherwise, so signalled has to be
  // checked first.
  if (status->signalled)
    co_return fail(options.program.filename().string() + " ended by signal " + std::to_string(status->value));
  if (status->value != 0)
    co_return fail(options.program.filename().string() + " exited with code " +
                   std::to_string(status->value));
  co_return Result<void>();
}

}  // namespace nuvel::runtime::direct_application
