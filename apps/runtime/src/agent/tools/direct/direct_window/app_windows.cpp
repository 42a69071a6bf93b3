/*
 * Finds an application's processes and windows by comparing normalised names, and ranks the
 * windows by score. One pass turns the names into tokens, lists the windows, gathers the facts of
 * those large enough and sorts the ones that scoring accepts. The two waits repeat such passes,
 * sleeping on the shared window event signal in between, until one window has stayed the first
 * choice or a launch has shown an effect. The process and window baselines have to be taken before
 * the launch, since they decide what counts as new.
 */
#include "agent/tools/direct/direct_window/app_windows.hpp"

#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>

#include "agent/tools/direct/direct_tools/input_target.hpp"
#include "agent/tools/direct/direct_window/app_window_events.hpp"
#include "agent/tools/direct/direct_window/window.hpp"
#include "support/posix_io.hpp"
#include "support/unicode_case.hpp"
#include "support/utf8.hpp"

namespace nuvel::runtime::direct_window {

std::string normalize_match_text(std::string_view text) {
  std::string normal;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // The 0x80 test drops the bytes of multi-byte characters whatever the locale: "Café 2" becomes
    // "caf2", and a name wholly in another script becomes empty.
    if (std::isalnum(byte) && byte < 0x80) normal.push_back(util::to_lower_ascii(c));
  }
  return normal;
}

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A new, responsive 1920x1080 window that is owned and named gets 180 + 40 + 20 + 20 = 260. The
// bonuses add up to at most 85, so a window that is only named can reach 185 and pass an owned and
// named one without bonuses.
constexpr std::int32_t kOwnedAndNamed = 180;
constexpr std::int32_t kOwnedOnly = 80;
constexpr std::int32_t kNamedOnly = 100;
constexpr std::int32_t kNewBonus = 40;
constexpr std::int32_t kResponsiveBonus = 20;
constexpr std::int64_t kAreaPerPoint = 100'000;
constexpr std::int64_t kMaxAreaBonus = 25;
constexpr std::int32_t kPenalty = 80;

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The file name of the executable, or the command name the kernel keeps when the link is not readable.
std::string executable_name(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  std::error_code error;
  const fs::path image = fs::read_symlink(base + "/exe", error);
  if (!error) return util::replace_invalid_utf8(image.filename().string());
  std::ifstream comm(base + "/comm");
  std::string name;
  // If the process has ended the read fails and the name stays empty, which process_snapshot
  // skips.
  std::getline(comm, name);
  return util::replace_invalid_utf8(name);
}

bool is_new(const platform::windows::WindowInfo& window, const ScoringContext& context) {
  return !context.baseline_window_ids.contains(direct_tools::window_id_text(window.window));
}

}  // namespace

std::vector<std::string> app_name_tokens(const AppNames& names) {
  std::vector<std::string> entries;
  entries.emplace_back(util::trim_unicode_whitespace(names.name));
  // "Notes app" is looked for as "notesapp" and as "notes". The suffix is compared in lower case
  // and before trimming.
  if (names.name.ends_with(" app"))
    entries.emplace_back(
        util::trim_unicode_whitespace(std::string_view(names.name).substr(0, names.name.size() - 4)));
  const std::string_view second = util::trim_unicode_whitespace(names.second);
  if (!second.empty()) entries.emplace_back(second);
  entries.insert(entries.end(), names.further.begin(), names.further.end());
  std::vector<std::string> tokens;
  for (const std::string& entry : entries) {
    std::string token = normalize_match_text(entry);
    // A name such as "vi" would be found inside too many others. With no token left, no process
    // matches and a window can only qualify by ownership.
    if (token.size() >= kMinNameTokenChars) tokens.push_back(std::move(token));
  }
  return tokens;
}

Result<std::vector<ProcessEntry>> process_snapshot() {
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), &::closedir);
  if (!proc) return fail("could not snapshot running processes: " + util::system_error_text(errno));
  std::vector<ProcessEntry> processes;
  while (const dirent* entry = ::readdir(proc.get())) {
    const std::string_view name(entry->d_name);
    pid_t pid = 0;
    const auto [end, parse_error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // The whole entry name must be a number: "1234" is a process, "self" is not.
    if (parse_error != std::errc() || end != name.data() + name.size() || pid <= 0) continue;
    std::string executable = executable_name(pid);
    if (executable.empty()) continue;  // ended meanwhile, or a kernel thread
    processes.push_back(ProcessEntry{pid, std::move(executable)});
  }
  return processes;
}

void collect_matching_process_ids(const std::vector<ProcessEntry>& processes,
                                  const std::vector<std::string>& tokens, std::set<pid_t>& ids) {
  for (const ProcessEntry& process : processes) {
    const std::string normal = normalize_match_text(fs::path(process.executable).stem().string());
    if (normal.empty()) continue;
    for (const std::string& token : tokens) {
      // Containment counts both ways: the process "firefoxesr" contains the token "firefox", and
      // the token "visualstudiocode" contains the process "code". The length limit keeps "sh" from
      // matching "powershell".
      if (contains(normal, token) || (normal.size() >= kMinNameTokenChars && contains(token, normal))) {
        ids.insert(process.pid);
        break;
      }
    }
  }
}

Result<std::set<pid_t>> matching_process_ids(const AppNames& names) {
  Result<std::vector<ProcessEntry>> processes = process_snapshot();
  if (!processes) return processes.error();
  std::set<pid_t> ids;
  collect_matching_process_ids(*processes, app_name_tokens(names), ids);
  return ids;
}

std::optional<AppWindowCandidate> score_app_window(const platform::windows::WindowInfo& window,
                                                   const WindowFacts& facts,
                                                   const std::vector<std::string>& tokens,
                                                   const ScoringContext& context) {
  // Has to come first: window_facts leaves the remaining facts at their defaults for such windows.
  if (!facts.controllable || facts.cloaked) return std::nullopt;
  const std::string title = normalize_match_text(window.title);
  const std::string stem = normalize_match_text(facts.process_stem);
  bool named = false;
  for (const std::string& token : tokens)
    named |= contains(title, token) || contains(stem, token) ||
             (stem.size() >= kMinNameTokenChars && contains(token, stem));
  const bool owned = (context.launched_pid && window.pid == *context.launched_pid) ||
                     (window.pid > 0 && context.related_pids.contains(window.pid));
  if (!owned && !named) return std::nullopt;
  std::int32_t score = owned ? (named ? kOwnedAndNamed : kOwnedOnly) : kNamedOnly;
  if (is_new(window, context)) score += kNewBonus;
  if (facts.responsive) score += kResponsiveBonus;
  // Widened to 64 bits before multiplying, with negative sizes taken as 0. 1280x720 is 921,600
  // pixels and adds 9; the full 25 takes 2.5 million.
  const std::int64_t area = std::int64_t{std::max(window.rect.width, 0)} * std::max(window.rect.height, 0);
  score += static_cast<std::int32_t>(std::clamp<std::int64_t>(area / kAreaPerPoint, 0, kMaxAreaBonus));
  // Taken off once at most: "Crash report" holds two of the words but loses 80, not 160. The
  // window stays a candidate, even at a score of 0.
  for (std::string_view word : kPenaltyWords) {
    if (contains(title, word) || contains(stem, word)) {
      score -= kPenalty;
      break;
    }
  }
  return AppWindowCandidate{window, facts.process_stem, score, facts.responsive};
}

// Goes from exclusion to cost: the ping can block for its full limit, so it is sent only to
// windows that scoring would not reject outright. A window counts as controllable when
// parse_window_id accepts its id text.
WindowFacts window_facts(const platform::windows::WindowInfo& window) {
  WindowFacts facts;
  Result<direct_tools::WindowHandle> handle = parse_window_id(direct_tools::window_id_text(window.window));
  facts.controllable = handle.has_value();
  if (!facts.controllable) return facts;
  facts.cloaked = platform::windows::is_cloaked(window.window);
  if (facts.cloaked) return facts;
  facts.responsive = platform::windows::answers_ping(window.window, kResponsiveLimit);
  facts.process_stem = process_image_stem(window.pid);
  return facts;
}

Result<std::vector<AppWindowCandidate>> app_window_candidates(const AppNames& names,
                                                              const ScoringContext& context) {
  const std::vector<std::string> tokens = app_name_tokens(names);
  Result<std::vector<platform::windows::WindowInfo>> windows = list_windows();
  if (!windows) return windows.error();
  std::vector<AppWindowCandidate> candidates;
  for (const platform::windows::WindowInfo& window : *windows) {
    // Tested before the facts are gathered, so small windows cost no ping.
    if (window.rect.width < kMinCandidateWidth || window.rect.height < kMinCandidateHeight) continue;
    if (auto candidate = score_app_window(window, window_facts(window), tokens, context))
      candidates.push_back(std::move(*candidate));
  }
  // A stable sort, so that ties do not change the first choice between passes with the same
  // listing, which would restart the stability period.
  std::stable_sort(
      candidates.begin(), candidates.end(),
      [](const AppWindowCandidate& a, const AppWindowCandidate& b) { return a.score > b.score; });
  return candidates;
}

std::optional<AppWindowCandidate> first_ready_candidate(const std::vector<AppWindowCandidate>& candidates,
                                                        bool require_responsive) {
  // Relies on the best-first order; a responsive window further down is taken over a hung one at
  // the top.
  for (const AppWindowCandidate& candidate : candidates)
    if (!require_responsive || candidate.responsive) return candidate;
  return std::nullopt;
}

std::set<std::string> baseline_window_ids(const std::vector<platform::windows::WindowInfo>& windows) {
  // The ids must be in the same text form that is_new looks up.
  std::set<std::string> ids;
  for (const platform::windows::WindowInfo& window : windows)
    ids.insert(direct_tools::window_id_text(window.window));
  return ids;
}

Result<std::optional<AppWindowCandidate>> wait_for_stable_app_window(const AppNames& names,
                                                                     const ScoringContext& context,
                                                                     bool require_responsive,
                                                                     std::chrono::milliseconds timeout,
                                                                     std::stop_token stop) {
  const std::shared_ptr<AppWindowEventSignal> events = app_window_events();
  const Clock::time_point started = Clock::now();
  const Clock::time_point deadline = started + std::min(timeout, kMaxReadinessWait);
  // The chosen window and when it first became the choice. Seen at 0 ms and again at 200 ms, it is
  // not yet stable; at 350 ms or later it is returned. Another window restarts the period, while a
  // pass without a choice leaves the record alone.
  std::optional<std::pair<std::uint64_t, Clock::time_point>> remembered;
  for (;;) {
    Result<std::vector<AppWindowCandidate>> candidates = app_window_candidates(names, context);
    if (!candidates) return candidates.error();
    if (std::optional<AppWindowCandidate> chosen = first_ready_candidate(*candidates, require_responsive)) {
      const Clock::time_point now = Clock::now();
      if (remembered && remembered->first == chosen->window.window &&
          now - remembered->second >= kStableAfter)
        return chosen;
      if (!remembered || remembered->first != chosen->window.window)
        remembered = std::pair{chosen->window.window, now};
    }
    const Clock::time_point now = Clock::now();
    // Checked after the pass, so even a zero time-out makes one. The empty optional is a success
    // value, which callers must tell apart from an error.
    if (now >= deadline || stop.stop_requested()) return std::optional<AppWindowCandidate>();
    // A stop request does not wake this wait; it is noticed after the next event or the end of the
    // slice.
    wait_for_app_window_event(
        *events,
        std::min(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now), kStablePollSlice));
  }
}

Result<std::optional<LaunchChange>> wait_for_launch_change(const AppNames& names, ScoringContext context,
                                                           const std::set<pid_t>& baseline,
                                                           std::chrono::milliseconds timeout,
                                                           std::stop_token stop) {
  const std::shared_ptr<AppWindowEventSignal> events = app_window_events();
  // Unlike the readiness wait, this one does not cut the time-out.
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    Result<std::set<pid_t>> pids = matching_process_ids(names);
    if (!pids) return pids.error();
    for (const pid_t pid : *pids)
      if (!baseline.contains(pid)) return std::optional<LaunchChange>(LaunchChange{kProcessStarted, *pids});
    // No new process so far, as when a running instance takes over the request. The matching
    // processes replace the caller's set on each pass, so that their windows count as owned.
    context.related_pids = *pids;
    Result<std::vector<AppWindowCandidate>> candidates = app_window_candidates(names, context);
    if (!candidates) return candidates.error();
    if (!candidates->empty())
      return std::optional<LaunchChange>(LaunchChange{kInteractiveWindowChanged, std::move(*pids)});
    const Clock::time_point now = Clock::now();
    if (now >= deadline || stop.stop_requested()) return std::optional<LaunchChange>();
    // A process that starts without showing a window need not raise an event, so the slice limits
    // how late it is found.
    wait_for_app_window_event(
        *events,
        std::min(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now), kLaunchPollSlice));
  }
}

}  // namespace nuvel::runtime::direct_window
