// What the application tool learns about a name, done natively where the Windows build runs fixed query
// scripts, with the same JSON results: the installed applications are the desktop entries of the XDG data
// folders (their Name, Exec and StartupWMClass), a command is an executable on PATH, and the running
// processes and their windows come from /proc and the window manager. No text of the name ever reaches a
// shell or a script: it is only compared.
//
// From one name (q) come an alias (q without a trailing " app") or, for a name of an ".exe" file, its stem;
// a value matches the application when it holds q (or the alias or stem), ignoring case; a process matches
// when its name or its window's title holds a term (a term of 3 characters or fewer only as a whole word)
// or its name is one of the identity names of the matched entries (their programs and window classes).
//
// Threading: make_app_query and the matchers are pure; everything else reads the file system, /proc and
// the display, blocks, and runs on the blocking pool.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"
#include "support/result.hpp"

namespace nuvel::runtime::direct_application {

inline constexpr std::size_t kMaxDesktopEntryBytes = 64 * 1024;
inline constexpr std::size_t kMaxDesktopEntries = 8'192;
inline constexpr std::size_t kMaxIdentityNames = 64;

struct AppQuery {
  std::string q;
  std::string alias;  // empty when there is none
  std::string stem;   // empty when q names no ".exe" file
};
AppQuery make_app_query(std::string_view target);

// The text begins with a scheme of letters, digits, "+", "." and "-" after a first letter, then "://".
bool begins_with_uri_scheme(std::string_view text);

// The value holds q, or the stem (else the alias), ignoring case.
bool matches_app_query(const AppQuery& query, std::string_view value);
// Blank values never match; a term (q, alias, stem) of at most 3 characters matches the value when it
// equals it or stands in it as a whole word (bounded by the ends or by characters other than ASCII
// letters and digits), ignoring case; a longer term when the value holds it.
bool matches_process_query(const AppQuery& query, std::string_view value);

// One installed application: a desktop entry of Type Application that is not Hidden, or one of Type Link
// (an internet shortcut) with its URL.
struct DesktopEntry {
  std::filesystem::path file;
  std::string name;
  std::string program;  // the Exec line's program, absolute when found on PATH; empty when none
  std::string window_class;
  std::string url;  // a link's target; empty for an application
};
// The entry's [Desktop Entry] group, or nothing for another type, a hidden entry, one without a name or a
// link without a URL.
std::optional<DesktopEntry> parse_desktop_entry(const std::filesystem::path& file, std::string_view text);
// The folders looked in, in order: $XDG_DATA_HOME (else ~/.local/share), then $XDG_DATA_DIRS (else
// /usr/local/share and /usr/share), each with "applications".
std::vector<std::filesystem::path> application_folders();
// An executable file named `command` in a folder of PATH, or nothing (also for a name holding "/").
std::optional<std::filesystem::path> find_on_path(std::string_view command);

// The query's scripts, natively. Each gives the data object the script prints, or the text it fails with.
// {"target", "found", "installed", "running", "background_only", "state", "process_count", "readiness",
// "pid", "window_id", "window_title"}.
Result<json::Value> app_status(const AppQuery& query);
// {"query", "pid", "window_id", "window_title"}, or "No visible window was found for '<q>'.".
Result<json::Value> app_focus_window(const AppQuery& query);
// Asks every matching window to close and, 500 ms later, counts again: {"query", "close_requested",
// "remaining_processes", "closed"}; or "Application '<q>' is not running.", "No closable window was found
// for '<q>'.".
Result<json::Value> app_close(const AppQuery& query);
// The launch plan: {"resolved", "launch_method", "already_running", "launch_target", "working_directory",
// "target_executable", "existing_count", "existing_pids", "identity_process_names",
// "background_only_before", "registered_target", "activation_candidates"}.
Result<json::Value> resolve_app(const AppQuery& query);
// The ids of the running processes whose name is one of `names` (ignoring case); the cached plan's probe.
Result<std::vector<pid_t>> processes_named(const std::vector<std::string>& names);

}  // namespace nuvel::runtime::direct_application
