// How the application tool recognises the windows and processes of an application it was asked to start
// or bring forward, and how it waits until one has started or shows a usable main window. Names are
// compared in a normalised form (ASCII letters and digits, lower-cased); every listed window is scored
// as a candidate main window; the two waits repeat the scoring whenever the application-window event
// signal wakes them, at the latest every 750 ms (stable window) or 500 ms (launch change).
//
// Processes come from /proc: the id and the executable's file name (the command name when the executable
// of another user's process cannot be read). A window is cloaked when it is minimised or unmapped, and
// responsive when its client answers a ping within 250 ms (platform/windows).
//
// Threading: the pure functions anywhere; everything that lists windows or processes blocks (a pass may
// take 250 ms per hung window) and runs on the blocking pool. The waits end early once `stop` is
// requested.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/windows/desktop_windows.hpp"
#include "support/result.hpp"

namespace nuvel::runtime::direct_window {

// Only the ASCII letters and digits of the text, lower-cased ("Visual Studio Code" is "visualstudiocode").
std::string normalize_match_text(std::string_view text);

inline constexpr std::size_t kMinNameTokenChars = 3;
inline constexpr std::int32_t kMinCandidateWidth = 160;
inline constexpr std::int32_t kMinCandidateHeight = 100;
inline constexpr std::chrono::milliseconds kResponsiveLimit{250};
inline constexpr std::chrono::milliseconds kStableAfter{350};
inline constexpr std::chrono::milliseconds kStablePollSlice{750};
inline constexpr std::chrono::milliseconds kLaunchPollSlice{500};
// The longest readiness wait any launch asks for; a longer time-out is cut to it.
inline constexpr std::chrono::milliseconds kMaxReadinessWait{90'000};
inline constexpr std::array<std::string_view, 6> kPenaltyWords = {"splash", "updater", "update",
                                                                  "crash",  "report",  "anticheat"};
inline constexpr std::string_view kProcessStarted = "process_started";
inline constexpr std::string_view kInteractiveWindowChanged = "interactive_window_changed";

// The names an application is looked for under: its name as asked, an optional second name (the target
// executable), and further names (the identity process names).
struct AppNames {
  std::string name;
  std::string second;
  std::vector<std::string> further;
};

// The name, the name without a trailing " app", the second name and the further names, normalised; only
// those of at least 3 characters are kept (duplicates stay).
std::vector<std::string> app_name_tokens(const AppNames& names);

struct ProcessEntry {
  pid_t pid = 0;
  std::string executable;  // the file name
};

// Every process now; the walk skips what it cannot read. Error "could not snapshot running processes: "
// and the reason.
Result<std::vector<ProcessEntry>> process_snapshot();
// The ids of the processes whose executable name (its last extension dropped), normalised, contains a
// token or is contained in one. A name shorter than a token may be (under 3 characters: "sh", "x")
// matches nothing, as such a token would not.
void collect_matching_process_ids(const std::vector<ProcessEntry>& processes,
                                  const std::vector<std::string>& tokens, std::set<pid_t>& ids);
// The ids of the running processes that match the names.
Result<std::set<pid_t>> matching_process_ids(const AppNames& names);

struct ScoringContext {
  std::set<std::string> baseline_window_ids;  // window id texts that existed before the launch
  std::optional<pid_t> launched_pid;
  std::set<pid_t> related_pids;
};

// What scoring reads of a window from the desktop.
struct WindowFacts {
  bool controllable = false;
  bool cloaked = false;
  bool responsive = false;
  std::string process_stem;  // in its own letter case
};

struct AppWindowCandidate {
  platform::windows::WindowInfo window;
  std::string process_stem;
  std::int32_t score = 0;
  bool responsive = false;
};

// The window as a candidate main window of the application, or nothing: gone, uncontrollable and cloaked
// windows are none, nor are windows that neither belong to a related process nor match a token by title
// or process (a process name of under 3 characters matches no token). Score: 180 owned and matching, 80 owned
// only, 100 matching only; +40 new since the baseline, +20 responsive, + area / 100000 (0 to 25), -80 when
// the title or process names a splash, updater, crash report or anti-cheat window.
std::optional<AppWindowCandidate> score_app_window(const platform::windows::WindowInfo& window,
                                                   const WindowFacts& facts,
                                                   const std::vector<std::string>& tokens,
                                                   const ScoringContext& context);
// The facts of a listed window from the desktop. Blocks up to the ping limit.
WindowFacts window_facts(const platform::windows::WindowInfo& window);
// The listed windows of at least 160x100 pixels, scored, best first (equal scores in listing order).
Result<std::vector<AppWindowCandidate>> app_window_candidates(const AppNames& names,
                                                              const ScoringContext& context);
// The first responsive candidate, or simply the first when responsiveness is not required.
std::optional<AppWindowCandidate> first_ready_candidate(const std::vector<AppWindowCandidate>& candidates,
                                                        bool require_responsive);

std::set<std::string> baseline_window_ids(const std::vector<platform::windows::WindowInfo>& windows);

// The candidate once the same window was chosen on two passes at least 350 ms apart; nothing when the
// time-out (cut to 90 s) passes first or `stop` is requested; a zero time-out never gives a window.
Result<std::optional<AppWindowCandidate>> wait_for_stable_app_window(const AppNames& names,
                                                                     const ScoringContext& context,
                                                                     bool require_responsive,
                                                                     std::chrono::milliseconds timeout,
                                                                     std::stop_token stop = {});

struct LaunchChange {
  std::string_view outcome;  // kProcessStarted or kInteractiveWindowChanged
  std::set<pid_t> pids;      // the application's processes when it was seen
};
// "process_started" once a matching process is not in the baseline, else "interactive_window_changed" once
// the application has any candidate window (old ones too); nothing at the time-out or on `stop`.
Result<std::optional<LaunchChange>> wait_for_launch_change(const AppNames& names, ScoringContext context,
                                                           const std::set<pid_t>& baseline,
                                                           std::chrono::milliseconds timeout,
                                                           std::stop_token stop = {});

}  // namespace nuvel::runtime::direct_window
