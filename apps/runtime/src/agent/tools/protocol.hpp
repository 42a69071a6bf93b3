// The shared operations of the desktop tool protocol: the tool result object's builders, the readers of
// bounded string arguments, two text shorteners, the per-session rate limit of the page-opening tools,
// the `web_search` result made from the local search helper's reply, and the check of a video address
// before `play_youtube` opens it.
//
// The tool result object every desktop tool answers with: {"ok": bool, "summary": text, "data": object}
// and, on failures that carry a code, "error", "code", "effect" and "retryable". Like every JSON object the
// runtime builds, its keys are written in ascending byte order.
//
// Threading: everything here is a pure function of its input except the rate limit, whose process-wide
// table is guarded by its own lock (held only for the prune, the lookup and the append). Any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "support/json.hpp"
#include "support/poison_mutex.hpp"
#include "support/result.hpp"

namespace nuvel::runtime::tools {

inline constexpr std::size_t kMaxSummaryChars = 500;
inline constexpr std::chrono::seconds kRateLimitWindow{60};

// The error of a tool whose implementation is not part of this build: "<name> is not available in this
// build."
Error not_available(std::string_view name);

// A result with `ok` true or false, the summary cut to 500 characters (then ending in "..."), `data` as
// given; nothing else at the top level.
json::Value success_with_data(std::string_view summary, json::Value data);
json::Value failure_with_data(std::string_view summary, json::Value data);

// The UTC time in RFC 3339 form with whole seconds and the suffix Z (2026-03-01T09:30:15Z).
std::string rfc3339_utc(std::chrono::system_clock::time_point when);

// The first `max_chars` characters, followed by "..." when the text was longer.
std::string truncate_characters(std::string_view text, std::size_t max_chars);
// The text without control characters (tab and line breaks included, so words they alone separated run
// together), its white-space runs made one blank, then cut as truncate_characters cuts.
std::string compact_text(std::string_view text, std::size_t max_chars);

// The string argument `name` of an arguments object, trimmed of white space. Errors: "<name> must be a
// string" (also when absent), "<name> cannot be blank", "<name> cannot exceed <max> characters", "<name>
// cannot contain control characters".
Result<std::string> require_string_argument(const json::Value& arguments, std::string_view name,
                                            std::size_t max_chars);

// The calls allowed per (voice session, tool) in any 60 seconds. A refused call is not counted; a key
// whose calls have all expired is removed at the next check of any key.
class RateLimitTable {
 public:
  using Clock = std::chrono::steady_clock;
  // Nothing when the call is allowed (and counted), else "<tool> rate limit exceeded for this session".
  // A call exactly 60 seconds old still counts.
  Result<void> check(std::string_view session_id, std::string_view tool, std::size_t limit,
                     Clock::time_point now);

 private:
  friend struct RateLimitTableTestAccess;
  util::PoisonMutex mutex_;
  std::map<std::pair<std::string, std::string>, std::deque<Clock::time_point>, std::less<>> calls_;
};

// The process-wide table at the steady clock's now.
Result<void> check_rate_limit(std::string_view session_id, std::string_view tool, std::size_t limit);

// The `web_search` result for the helper's reply, at most `max_results` entries, stamped with `now`.
// Errors: the reply's own error (compacted to 500 characters) or "local search failed" when it did not
// run, "search results must be an array".
Result<json::Value> format_search_results(
    std::string_view query, std::size_t max_results, const json::Value& reply,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// One entry of the reply's `unresponsive_engines`: {"engine", "error"}, with "google" and "unknown error"
// for what is missing.
json::Value summarize_unresponsive_engine(const json::Value& entry);

// Nothing when the address is a watch or short-link address of YouTube with a video id, else the reason.
Result<void> validate_youtube_url(std::string_view address);

}  // namespace nuvel::runtime::tools
