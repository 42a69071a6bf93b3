// The building blocks of the application tool's launches: the safety check of a launch target, which
// targets are started directly, the ordered list of ways to start an application, the game-store identity
// of a target, the readiness report that ends every result, and the launches themselves.
//
// Launches happen here in the user's session as the desktop's launchers do them, never as a child that
// ends with the runtime: an executable is started by posix_spawn in a session of its own (setsid) with the
// session's environment and given up at once; a desktop entry goes through `gio launch` and anything else
// (an address, a document) through `xdg-open`, each by argument vector, never through a shell.
//
// Threading: the pure functions anywhere; the launches are started on the agent thread's io_context and
// complete there without blocking it.
#pragma once

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"
#include "support/result.hpp"

namespace nuvel::runtime::direct_application {

inline constexpr std::string_view kGioProgram = "/usr/bin/gio";
inline constexpr std::string_view kXdgOpenProgram = "/usr/bin/xdg-open";
// How long a launcher program may take to hand its target over before the launch counts as accepted.
inline constexpr std::chrono::milliseconds kLauncherHandOff{5'000};

struct AppControlError {
  std::string code;
  std::string message;
};

// Refuses a NUL, a line feed, a carriage return or a double quote: code "invalid_launch_target", "The
// resolved <label> is not safe to pass to <system> process creation.". The label is "launch target" or
// "working directory".
std::optional<AppControlError> validate_launch_target(std::string_view text, std::string_view label);

// Whether the target is started directly: no "://", no "shell:" prefix, and an absolute path of an
// executable regular file that is no desktop entry.
bool is_direct_launch_target(std::string_view target);

struct ActivationCandidate {
  std::string kind;
  std::string target;  // trimmed
  std::string working_directory;
};
// The registered protocol first for an internet shortcut; the resolution's candidates (kind "shell" when
// missing; ".url" entries left out when the protocol came first); its launch target; the registered
// protocol otherwise; the executable of every existing process. A blank target, or one whose trimmed
// lower-cased form came before, is left out.
std::vector<ActivationCandidate> activation_candidates(const json::Value& resolution);

// "steam:" and the last all-digit piece of a steam:// registered target; nothing otherwise.
std::optional<std::string> steam_canonical_id(const json::Value& resolution);

// Writes "target", "resolution", "launch", "state_transition", "readiness" and "focus" into the data
// object (the readiness observation), from the resolution and the focus flags.
void readiness_report(json::Value& data, std::string_view name, const json::Value& resolution,
                      bool focus_requested, bool focus_succeeded);

// Starts an executable in a session of its own, in `working_directory` when not empty; its process id.
// Errors: the launch target checks, "invalid_launch_target" ("Only executable paths can be launched
// through direct process creation."), "interactive_user_launch_failed" ("<system> could not launch the app
// with the signed-in user's token: <reason>").
boost::asio::awaitable<Result<pid_t, AppControlError>> launch_executable(std::string target,
                                                                         std::string working_directory);
// Hands the target to the desktop's launcher: `gio launch` for a desktop entry, `xdg-open` otherwise.
// The error text, when the launcher is missing, cannot start or refuses.
boost::asio::awaitable<Result<void>> launch_through_shell(std::string target, std::string working_directory);

}  // namespace nuvel::runtime::direct_application
