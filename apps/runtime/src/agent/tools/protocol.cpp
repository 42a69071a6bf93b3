/*
 * Shared helpers for tool calls: they check string arguments, shorten texts, build result objects,
 * limit call rates, and vet web search replies and YouTube addresses. format_search_results ties
 * several together: titles, snippets and engine errors go through compact_text, and each address
 * goes through normalised_result_url, which decides whether the entry is kept. The state shared
 * between calls is the process-wide table behind check_rate_limit, guarded by its own mutex.
 * Expected failures are returned as error texts or as results with "ok" false.
 */
#include "agent/tools/protocol.hpp"

#include <time.h>

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <limits>

#include "capabilities/web_url.hpp"
#include "support/log.hpp"
#include "support/unicode_case.hpp"
#include "support/utf8.hpp"

namespace nuvel::runtime::tools {
namespace {

namespace urls = boost::urls;

constexpr std::string_view kLogTarget = "nuvel_runtime::agent::tools";
constexpr std::size_t kMaxTitleChars = 160;
constexpr std::size_t kMaxSnippetChars = 240;
constexpr std::size_t kMaxEngineChars = 32;
constexpr std::size_t kMaxEngineErrorChars = 160;
constexpr std::size_t kMaxSearchErrorChars = 500;
constexpr std::size_t kMaxEngineErrors = 8;
// Counted in bytes, unlike the limits above. A longer address is dropped rather than cut, since a
// shortened one would lead somewhere else.
constexpr std::size_t kMaxResultUrlBytes = 2048;

// Compared with a host already in lower case and without trailing dots, so entries must be written
// in that form.
constexpr std::array<std::string_view, 4> kYoutubeWatchHosts = {"youtube.com", "www.youtube.com",
                                                                "m.youtube.com", "music.youtube.com"};
constexpr std::string_view kYoutubeShortHost = "youtu.be";

json::Value result_with(bool ok, std::string_view summary, json::Value data) {
  json::Value result = json::Object{};
  result.set("ok", ok);
  result.set("summary", truncate_characters(summary, kMaxSummaryChars));
  result.set("data", std::move(data));
  return result;
}

// A member of another type counts as missing: a title that is a number yields the fallback, not
// its digits.
std::string string_member_or(const json::Value& value, std::string_view key, std::string_view fallback) {
  const json::Value* member = value.find(key);
  return member != nullptr && member->is_string() ? member->as_string() : std::string(fallback);
}

// The address of a search result in the normalised form of the URL parser that page opening uses, which
// reads it as a browser would (an international host name or a space in the path is fine); nothing when it
// is not an http(s) address of a host without user information.
std::optional<std::string> normalised_result_url(std::string_view text) {
  auto parsed = web_url::parse_web_url(text);
  if (!parsed) return std::nullopt;
  const urls::url& url = *parsed;
  if (url.scheme_id() != urls::scheme::http && url.scheme_id() != urls::scheme::https) return std::nullopt;
  // An address can have an authority and still an empty host, so the presence of the authority
  // alone is not enough.
  if (!url.has_authority() || url.host_type() == urls::host_type::none || url.encoded_host().empty())
    return std::nullopt;
  // User information stands before the host and can itself look like a host name, which would
  // mislead a reader about where the address leads.
  if (url.has_userinfo()) return std::nullopt;
  std::string normalised = web_url::text_of(url);
  // Measured after normalising, because escaping lengthens the text: a space becomes the three
  // bytes %20.
  if (normalised.size() > kMaxResultUrlBytes) return std::nullopt;
  return normalised;
}

}  // namespace

std::string rfc3339_utc(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  // gmtime_r fills the caller's struct, whereas gmtime returns a static buffer shared by all
  // threads.
  gmtime_r(&seconds, &utc);
  char text[32];
  // With a four-digit year the text takes 20 characters, well within the buffer. Fractions of a
  // second are not written.
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(text, length);
}

Error not_available(std::string_view name) {
  return fail(std::string(name) + " is not available in this build.");
}

json::Value success_with_data(std::string_view summary, json::Value data) {
  return result_with(true, summary, std::move(data));
}

json::Value failure_with_data(std::string_view summary, json::Value data) {
  return result_with(false, summary, std::move(data));
}

std::string truncate_characters(std::string_view text, std::size_t max_chars) {
  const std::string_view kept = util::first_chars(text, max_chars);
  // Equal sizes mean nothing was cut. Otherwise the dots come on top of the limit: "abcdef" with a
  // limit of 4 gives "abcd...", 7 characters.
  if (kept.size() == text.size()) return std::string(text);
  return std::string(kept) + "...";
}

std::string compact_text(std::string_view text, std::size_t max_chars) {
  std::string compacted;
  bool blank_pending = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const util::Utf8Decoded decoded = util::decode_utf8_at(text, pos);
    const std::string_view bytes = text.substr(pos, decoded.length);
    pos += decoded.length;
    // Tested before whitespace, so a character that is both is dropped without leaving a blank.
    if (decoded.code_point && util::is_control_char(*decoded.code_point)) continue;
    if (decoded.code_point && util::is_unicode_whitespace(*decoded.code_point)) {
      // A blank is only remembered here and written when another character follows, so runs shrink
      // to one and none is left at either end: "  a   b " becomes "a b".
      blank_pending = !compacted.empty();
      continue;
    }
    if (blank_pending) compacted.push_back(' ');
    blank_pending = false;
    // Bytes that do not decode to a character pass both tests above and are copied unchanged.
    compacted.append(bytes);
  }
  // Cut last, so that the limit counts the compacted text and not the blanks that were removed.
  return truncate_characters(compacted, max_chars);
}

Result<std::string> require_string_argument(const json::Value& arguments, std::string_view name,
                                            std::size_t max_chars) {
  const std::string label(name);
  const json::Value* value = arguments.find(name);
  if (value == nullptr || !value->is_string()) return fail(label + " must be a string");
  // Trimming comes before the other checks: a line break at the end is tolerated, one in the
  // middle is refused as a control character, and the limit applies to what remains. The view
  // points into arguments, hence the copy on return.
  const std::string_view trimmed = util::trim_unicode_whitespace(value->as_string());
  if (trimmed.empty()) return fail(label + " cannot be blank");
  if (util::count_chars(trimmed) > max_chars)
    return fail(label + " cannot exceed " + std::to_string(max_chars) + " characters");
  if (util::contains_control_char(trimmed)) return fail(label + " cannot contain control characters");
  return std::string(trimmed);
}

Result<void> RateLimitTable::check(std::string_view session_id, std::string_view tool, std::size_t limit,
                                   Clock::time_point now) {
  auto guard = mutex_.lock();
  if (guard.was_poisoned()) logging::log_error(kLogTarget, "Tool rate-limit mutex poisoned; recovering");
  // Sweeps the entries of all sessions and tools, not just the caller's, so those that are no
  // longer used do not pile up. Instants are appended in call order, so the oldest is in front and
  // popping can stop at the first recent one. A call exactly kRateLimitWindow old still counts.
  for (auto it = calls_.begin(); it != calls_.end();) {
    std::deque<Clock::time_point>& instants = it->second;
    while (!instants.empty() && now - instants.front() > kRateLimitWindow) instants.pop_front();
    // erase returns the next entry, which keeps the iteration valid after a removal.
    it = instants.empty() ? calls_.erase(it) : std::next(it);
  }
  auto& instants = calls_[std::make_pair(std::string(session_id), std::string(tool))];
  if (instants.size() >= limit) {
    // Only possible with a limit of 0: the lookup above has just created an empty entry, which is
    // removed again.
    if (instants.empty()) calls_.erase(std::make_pair(std::string(session_id), std::string(tool)));
    return fail(std::string(tool) + " rate limit exceeded for this session");
  }
  // Only admitted calls are recorded, so repeated attempts while over the limit do not prolong the
  // wait.
  instants.push_back(now);
  return {};
}

Result<void> check_rate_limit(std::string_view session_id, std::string_view tool, std::size_t limit) {
  // One table for the whole process. The language guarantees that a local static is initialised
  // once, even when several threads arrive first together.
  static RateLimitTable table;
  return table.check(session_id, tool, limit, RateLimitTable::Clock::now());
}

json::Value summarize_unresponsive_engine(const json::Value& entry) {
  // The defaults stand for whatever the entry lacks. An array holding only an engine name keeps
  // "unknown error", and an entry that is no array keeps both defaults.
  std::string engine = "google";
  std::string error = "unknown error";
  if (entry.is_array()) {
    const json::Array& pair = entry.as_array();
    if (!pair.empty() && pair[0].is_string()) engine = pair[0].as_string();
    if (pair.size() > 1 && pair[1].is_string()) error = pair[1].as_string();
  }
  json::Value summary = json::Object{};
  summary.set("engine", compact_text(engine, kMaxEngineChars));
  summary.set("error", compact_text(error, kMaxEngineErrorChars));
  return summary;
}

Result<json::Value> format_search_results(std::string_view query, std::size_t max_results,
                                          const json::Value& reply,
                                          std::chrono::system_clock::time_point now) {
  const json::Value* ok = reply.find("ok");
  // A missing or non-boolean "ok" counts as a failed search. This path returns an error, unlike a
  // search that ran but had only engine errors, which returns a result with "ok" false.
  if (ok == nullptr || !ok->is_bool() || !ok->as_bool())
    return fail(compact_text(string_member_or(reply, "error", "local search failed"), kMaxSearchErrorChars));
  const json::Value* entries = reply.find("results");
  if (entries == nullptr || !entries->is_array()) return fail("search results must be an array");

  json::Array results;
  const json::Array& all = entries->as_array();
  // The limit counts entries looked at, not entries accepted. With a limit of 5 and two unusable
  // addresses among the first five, three results are returned.
  for (std::size_t i = 0; i < std::min(max_results, all.size()); ++i) {
    const json::Value& entry = all[i];
    const json::Value* url = entry.find("url");
    if (url == nullptr || !url->is_string()) continue;
    std::optional<std::string> normalised = normalised_result_url(url->as_string());
    if (!normalised) continue;
    json::Value accepted = json::Object{};
    accepted.set("title", compact_text(string_member_or(entry, "title", ""), kMaxTitleChars));
    accepted.set("url", std::move(*normalised));
    accepted.set("snippet", compact_text(string_member_or(entry, "snippet", ""), kMaxSnippetChars));
    results.push_back(std::move(accepted));
  }

  json::Array engine_errors;
  const json::Value* unresponsive = reply.find("unresponsive_engines");
  if (unresponsive != nullptr && unresponsive->is_array()) {
    const json::Array& engines = unresponsive->as_array();
    for (std::size_t i = 0; i < std::min(kMaxEngineErrors, engines.size()); ++i)
      engine_errors.push_back(summarize_unresponsive_engine(engines[i]));
  }

  // Count and status are taken here because both arrays are moved into data further down.
  const std::size_t found = results.size();
  // Engine errors alone do not fail a search: 3 results with 1 error are "partial", and no results
  // without errors are "empty", which still succeeds. Only no results together with errors is
  // "failed".
  std::string status = found > 0 ? (engine_errors.empty() ? "complete" : "partial")
                                 : (engine_errors.empty() ? "empty" : "failed");
  const bool succeeded = status != "failed";
  const std::string summary =
      succeeded ? "Found " + std::to_string(found) + " web result(s) for \"" + std::string(query) + "\"."
                : "Google search could not complete; see engine_errors.";
  json::Value data = json::Object{};
  data.set("query", query);
  data.set("provider", "google_via_local_searxng");
  data.set("language", "all");
  data.set("status", std::move(status));
  data.set("searched_at", rfc3339_utc(now));
  data.set("results", std::move(results));
  data.set("engine_errors", std::move(engine_errors));
  // Put together here and not through result_with, so the summary, which quotes the whole query,
  // is not shortened.
  json::Value result = json::Object{};
  result.set("ok", succeeded);
  result.set("summary", summary);
  result.set("data", std::move(data));
  return result;
}

Result<void> validate_youtube_url(std::string_view address) {
  // The parsed view refers to the characters of address and copies nothing, so it is valid only
  // while address is. An address without a scheme fails here.
  auto parsed = urls::parse_uri(util::trim_unicode_whitespace(address));
  if (!parsed) return fail("invalid URL: " + parsed.error().message());
  const urls::url_view& url = *parsed;
  if (url.scheme_id() != urls::scheme::http && url.scheme_id() != urls::scheme::https)
    return fail("YouTube URL must be http(s)");
  if (!url.has_authority() || url.host_type() == urls::host_type::none || url.encoded_host().empty())
    return fail("YouTube URL must include a host");
  std::string host = util::to_lower_ascii(std::string(url.host()));
  while (!host.empty() && host.back() == '.') host.pop_back();
  if (host == kYoutubeShortHost) {
    // The short form carries the video id as its path: "/abc/" leaves "abc", while a path of
    // slashes alone leaves nothing and is refused.
    std::string_view id = url.encoded_path();
    while (!id.empty() && id.front() == '/') id.remove_prefix(1);
    while (!id.empty() && id.back() == '/') id.remove_suffix(1);
    if (id.empty()) return fail("short YouTube URL must include a video id");
    return {};
  }
  // The whole host must match, so a name that merely contains or ends with a listed one is
  // refused.
  if (std::find(kYoutubeWatchHosts.begin(), kYoutubeWatchHosts.end(), host) == kYoutubeWatchHosts.end())
    return fail("refusing non-YouTube URL for YouTube playback");
  bool has_video_id = false;
  // Any other path, even on a listed host, ends in the missing video id error below.
  if (url.encoded_path() == "/watch") {
    // The parameters are read in decoded form, so a v that holds only an escaped space counts as
    // blank. One usable v is enough when the key is repeated.
    for (const auto& param : url.params())
      if (param.key == "v" && param.has_value && !util::is_blank(param.value)) has_video_id = true;
  }
  if (!has_video_id) return fail("YouTube watch URL must include a video id");
  return {};
}

}  // namespace nuvel::runtime::tools
