/*
 * Fetches one web page, reduces it to text and keeps that text in a shared cache, so that later
 * slices and searches work on the retained copy. A read from position 0 empties the cache, checks
 * the address, sends the request, converts the body on the blocking pool, and stores the page once
 * its first slice is built. Reads from a higher position and searches only look in the cache, so a
 * successful read from 0 for the same URL has to come first. The cache lock is taken anew for each
 * step and is not held across a suspension.
 */
#include "agent/tools/web_read/web_read.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <stop_token>
#include <utility>
#include <vector>

#include "agent/tools/protocol.hpp"
#include "agent/transport/web/url_safety.hpp"
#include "agent/transport/web/web_client.hpp"
#include "asio/coroutine_frames.hpp"
#include "capabilities/blocking_work.hpp"
#include "capabilities/web_url.hpp"
#include "support/unicode_case.hpp"
#include "support/utf8.hpp"

namespace nuvel::runtime::web_read {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kPageLabel = "page response";
constexpr std::string_view kNoPageToRead =
    "No retained page for this URL. Read it with start_char 0 before continuing.";
constexpr std::string_view kNoPageToFind = "No retained page for this URL. Call web_read with start_char 0 first.";

// Asks for the stop when the call that holds it ends, however it ends: a call dropped at its deadline is
// destroyed where it waits, and the conversion it started on the pool must not run on for nobody.
class StopWhenDone {
 public:
  StopWhenDone() = default;
  // Copies of a std::stop_source share one stop state, so a destroyed copy would stop the work
  // while the original is still waiting for it.
  StopWhenDone(const StopWhenDone&) = delete;
  StopWhenDone& operator=(const StopWhenDone&) = delete;
  ~StopWhenDone() { source_.request_stop(); }
  std::stop_token token() const { return source_.get_token(); }

 private:
  std::stop_source source_;
};

bool is_html_media_type(std::string_view type) { return type == "text/html" || type == "application/xhtml+xml"; }

// Both tools look up the retained page by this normalised form, so a URL given with surrounding
// whitespace still finds the page stored without it.
Result<std::string> url_member(const json::Value& arguments) {
  const json::Value* url = arguments.find("url");
  if (url == nullptr || !url->is_string()) return fail("url must be a string");
  return validate_url_argument(url->as_string());
}

// The byte offset of each character of a valid UTF-8 text, and of its end.
std::vector<std::size_t> char_offsets(std::string_view text) {
  // For "aé" the result is 0, 1, 3: one entry per character plus the end, so the character count
  // is the size less one. A character takes at least one byte, which makes the reserved size an
  // upper bound.
  std::vector<std::size_t> offsets;
  offsets.reserve(text.size() + 1);
  std::size_t at = 0;
  while (at < text.size()) {
    offsets.push_back(at);
    at += util::decode_utf8_at(text, at).length;
  }
  offsets.push_back(text.size());
  return offsets;
}

// Walks from the start of `text`, so the cost grows with `chars`. For "aéb" and 2 it gives 3; a
// count past the end gives the size of the text.
std::size_t byte_offset_of(std::string_view text, std::size_t chars) {
  std::size_t at = 0;
  for (std::size_t n = 0; n < chars && at < text.size(); ++n) at += util::decode_utf8_at(text, at).length;
  return at;
}

// Simple Unicode case folding, one code point to one: positions in the folded text are positions in the
// text, and "K" (the Kelvin sign) meets "k" as a browser's find does.
std::vector<char32_t> folded_code_points(std::string_view text) {
  std::vector<char32_t> folded;
  folded.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const util::Utf8Decoded decoded = util::decode_utf8_at(text, at);
    // A sequence that does not decode still adds one entry, U+FFFD, and advances by the decoder's
    // length. This keeps the indices here in step with those of char_offsets, which advances the
    // same way.
    const char32_t c = decoded.code_point.value_or(0xFFFD);
    // Simple folding does not expand characters: "ß" stays one code point and so does not match
    // "ss". Full folding would change lengths and break the shared positions.
    folded.push_back(static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT)));
    at += decoded.length;
  }
  return folded;
}

// Serves both the first address and each redirect target, so a redirect to another scheme, to a
// URL with credentials or to one over the length limit is refused as well.
Result<void> check_fetch_target(std::string_view url) {
  NUVEL_TRY(normalised, validate_url_argument(url));
  auto parsed = web_url::parse_web_url(normalised);
  if (!parsed) return fail("invalid URL: " + parsed.error().message);
  return web::check_url_safety(*parsed);
}

struct Fetched {
  http::Response response;
  std::string final_url;
};

// The URL is taken by value because the coroutine frame must own it across the suspension.
asio::awaitable<Result<Fetched>> fetch(std::string url) {
  NUVEL_CO_TRY(client, web::shared_http_client());
  http::Request request = web::web_get(url);
  request.set_header("User-Agent", kUserAgent);
  request.set_header("Accept", kAccept);
  web::guard_fetch(request);
  request.check_redirect = [](std::string_view target) { return check_fetch_target(target); };
  // The type is judged from the head, so a body of a kind that cannot be read is never downloaded.
  request.check_head = [](const http::Response& head) -> Result<void> {
    const std::optional<std::string_view> type = head.header("content-type");
    // A missing header is passed as null, which media_type_of reads as "text/html", so a response
    // without a type passes as HTML.
    auto kind = classify_content_type(media_type_of(type ? &*type : nullptr));
    if (!kind) return kind.error();
    return {};
  };
  http::HttpResult<http::Response> outcome = co_await client->send(std::move(request));
  NUVEL_CO_TRY(read, web::read_text_limited(std::move(outcome), kPageLabel, "page request failed: "));
  // Has to run before the return below, which moves `read` and its URL away.
  NUVEL_CO_TRY(final_url, validate_url_argument(read.url));
  co_return Fetched{std::move(read), std::move(final_url)};
}

}  // namespace

Result<std::string> validate_url_argument(std::string_view text) {
  auto parsed = web_url::parse_web_url(util::trim_unicode_whitespace(text));
  if (!parsed) return fail("invalid URL: " + parsed.error().message);
  const std::string_view scheme = parsed->scheme();
  if ((scheme != "http" && scheme != "https") || !parsed->has_authority() || parsed->encoded_host().empty())
    return fail("url must be an absolute HTTP(S) URL");
  if (!parsed->user().empty() || parsed->has_password()) return fail("url must not contain embedded credentials");
  std::string normalised = web_url::text_of(*parsed);
  // The limit applies to the normalised text rather than to the input, since that is the form
  // requested, stored and returned.
  if (normalised.size() > kMaxUrlBytes)
    return fail("url cannot exceed " + std::to_string(kMaxUrlBytes) + " encoded bytes");
  return normalised;
}

Result<std::uint64_t> non_negative_integer_argument(const json::Value& arguments, std::string_view name,
                                                    std::uint64_t fallback) {
  const json::Value* value = arguments.is_object() ? arguments.find(name) : nullptr;
  if (value == nullptr) return fallback;
  // A member that is present but of another kind is an error, not a reason to use the fallback.
  // Arguments that are not an object count as having no such member.
  if (value->kind() == json::Value::Kind::unsigned_int) return value->as_u64();
  return fail(std::string(name) + " must be a non-negative integer");
}

Result<BodyKind> classify_content_type(std::string_view type) {
  // Expects the output of media_type_of, as the comparisons are exact. HTML is tested first
  // because "text/html" and "application/xhtml+xml" would also satisfy the plain text rules below.
  if (is_html_media_type(type)) return BodyKind::html;
  if (type.starts_with("text/") || type == "application/xml" || type == "application/json" ||
      type.ends_with("+json") || type.ends_with("+xml"))
    return BodyKind::plain_text;
  return fail("unsupported page format: " + std::string(type));
}

std::string media_type_of(const std::string_view* header_value) {
  if (header_value == nullptr) return "text/html";
  const std::string_view value = *header_value;
  const bool readable = std::all_of(value.begin(), value.end(), [](char c) {
    return c == '\t' || (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) <= 0x7E);
  });
  if (!readable) return "text/html";
  // Without a ";" the find gives npos and the whole value is kept. " Text/HTML; charset=utf-8"
  // becomes "text/html". A header that is present but empty yields an empty type, which
  // classify_content_type refuses, unlike an absent one.
  std::string_view essence = value.substr(0, value.find(';'));
  while (!essence.empty() && (essence.front() == ' ' || essence.front() == '\t')) essence.remove_prefix(1);
  while (!essence.empty() && (essence.back() == ' ' || essence.back() == '\t')) essence.remove_suffix(1);
  return util::to_lower_ascii(essence);
}

json::Value format_read_result(const tools::RetainedPage& page, std::uint64_t start, std::uint64_t budget) {
  const std::string_view text = page.text;
  const std::uint64_t total = util::count_chars(text);
  // A start past the end is pulled back to the end and gives an empty slice rather than an error.
  const std::uint64_t first = std::min(start, total);
  // Bounding the budget by what remains avoids the overflow that start + budget could cause. With
  // 10000 characters, start 8000 and budget 8000, the slice is 8000 to 10000.
  const std::uint64_t end = first + std::min(budget, total - first);
  const std::size_t begin_byte = byte_offset_of(text, static_cast<std::size_t>(first));
  // Counts on from begin_byte instead of walking the text from its start again, hence the added
  // offset.
  const std::size_t end_byte =
      begin_byte + byte_offset_of(text.substr(begin_byte), static_cast<std::size_t>(end - first));

  json::Value data = json::Object{};
  data.set("url", page.final_url);
  data.set("http_status", static_cast<std::uint64_t>(page.http_status));
  data.set("content_type", page.media_type);
  data.set("fetched_at", page.fetched_at);
  data.set("extraction", "http_response_text");
  data.set("content_order", is_html_media_type(page.media_type) ? "main_content_first" : "source_order");
  data.set("content", std::string(text.substr(begin_byte, end_byte - begin_byte)));
  data.set("start_char", first);
  data.set("end_char", end);
  data.set("total_chars", total);
  // Null tells the caller that the text is finished; a number is the start_char to pass next, so
  // consecutive slices neither overlap nor leave gaps.
  data.set("next_start_char", end < total ? json::Value(end) : json::Value());
  return tools::success_with_data("Read page content, characters " + std::to_string(first) + "\u2013" +
                                      std::to_string(end) + " of " + std::to_string(total) + " (HTTP " +
                                      std::to_string(page.http_status) + ").",
                                  std::move(data));
}

// The arguments are owned by the coroutine frame, but the cache is held by reference and must
// outlive the call.
asio::awaitable<Result<json::Value>> read_page(tools::PageCache& cache, json::Value arguments) {
  NUVEL_CO_TRY(url, url_member(arguments));
  NUVEL_CO_TRY(start, non_negative_integer_argument(arguments, "start_char", 0));
  NUVEL_CO_TRY(budget, non_negative_integer_argument(arguments, "max_chars", kDefaultReadChars));
  // A budget of 0 would return an empty slice whose next_start_char equals its start, so a caller
  // paging through would never advance.
  if (budget < 1 || budget > kMaxReadChars)
    co_return fail("max_chars must be between 1 and " + std::to_string(kMaxReadChars));

  // Continuing never fetches: positions are only meaningful in the text they were counted in.
  // `page` points into the cache, so the slice is built while the lock is held.
  if (start > 0) {
    NUVEL_CO_TRY(held, tools::lock_page_cache(cache));
    const tools::RetainedPage* page = tools::retained_page_matches(held.content(), url);
    if (page == nullptr) co_return fail(std::string(kNoPageToRead));
    co_return format_read_result(*page, start, budget);
  }

  {
    // Emptying first means a read that fails later leaves no older page to be continued or
    // searched. The block ends the lock's life before the request suspends.
    NUVEL_CO_TRY(held, tools::lock_page_cache(cache));
    held.content().reset();
  }
  // The address itself must be one that may be fetched; its redirects and resolved addresses are checked
  // as the request goes.
  if (auto safe = check_fetch_target(url); !safe) co_return safe.error();
  NUVEL_CO_TRY(fetched, co_await fetch(url));

  tools::RetainedPage page;
  page.requested_url = url;
  page.final_url = std::move(fetched.final_url);
  const std::optional<std::string_view> type = fetched.response.header("content-type");
  page.media_type = media_type_of(type ? &*type : nullptr);
  page.fetched_at = tools::rfc3339_utc(std::chrono::system_clock::now());
  page.http_status = static_cast<std::uint16_t>(fetched.response.status);
  NUVEL_CO_TRY(kind, classify_content_type(page.media_type));

  const StopWhenDone conversion;
  // The closure owns the body and a stop token and refers to nothing in the coroutine frame, so it
  // stays valid on the pool even if this call is destroyed while waiting.
  auto convert = [body = std::move(fetched.response.body), kind, stop = conversion.token()] {
    return html_to_text(body, kind, stop);
  };
  // Two layers of result: the outer one fails when the pool could not run the work, the inner one
  // carries html_to_text's own error, which is passed on unchanged.
  Result<Result<std::string>> converted = co_await blocking::run(std::move(convert));
  if (!converted) co_return fail("page extraction failed: " + converted.error().message);
  if (!*converted) co_return converted->error();
  page.text = std::move(**converted);

  // Built before the page is moved into the cache, since the move leaves the local copy without
  // its text.
  json::Value result = format_read_result(page, 0, budget);
  NUVEL_CO_TRY(held, tools::lock_page_cache(cache));
  held.content() = std::move(page);
  co_return result;
}

// Arguments are checked before the lock is taken. From then on `page` and `text` point into the
// cache, so `held` must live until the result is built.
Result<json::Value> find_in_page(tools::PageCache& cache, const json::Value& arguments) {
  NUVEL_TRY(url, url_member(arguments));
  const json::Value* query_member = arguments.find("query");
  if (query_member == nullptr || !query_member->is_string()) return fail("query must be a string");
  const std::string& query = query_member->as_string();
  if (util::is_blank(query) || util::count_chars(query) > kMaxQueryChars)
    return fail("query must contain 1\u2013" + std::to_string(kMaxQueryChars) + " characters");
  NUVEL_TRY(start, non_negative_integer_argument(arguments, "start_char", 0));
  NUVEL_TRY(wanted, non_negative_integer_argument(arguments, "max_results", kDefaultFindResults));
  if (wanted < 1 || wanted > kMaxFindResults)
    return fail("max_results must be between 1 and " + std::to_string(kMaxFindResults));

  NUVEL_TRY(held, tools::lock_page_cache(cache));
  const tools::RetainedPage* page = tools::retained_page_matches(held.content(), url);
  if (page == nullptr) return fail(std::string(kNoPageToFind));

  const std::string_view text = page->text;
  const std::vector<std::size_t> offsets = char_offsets(text);
  const std::size_t total = offsets.size() - 1;
  // The haystack has one entry per character, so an index into it is also an index into `offsets`.
  // Folding both sides alike makes the comparison case-insensitive.
  const std::vector<char32_t> haystack = folded_code_points(text);
  const std::vector<char32_t> needle = folded_code_points(query);
  const std::size_t begin = static_cast<std::size_t>(std::min<std::uint64_t>(start, total));

  json::Value matches = json::Array{};
  json::Value next_start = json::Value();
  std::size_t found = 0;
  auto from = haystack.begin() + static_cast<std::ptrdiff_t>(begin);
  // The searcher keeps iterators into `needle`, which must therefore outlive it. The blank check
  // above ensures that the needle is not empty.
  const std::boyer_moore_horspool_searcher searcher(needle.begin(), needle.end());
  while (from != haystack.end()) {
    const auto [match_begin, match_end] = searcher(from, haystack.end());
    if (match_begin == haystack.end()) break;
    const std::size_t ms = static_cast<std::size_t>(match_begin - haystack.begin());
    const std::size_t me = static_cast<std::size_t>(match_end - haystack.begin());
    // The search goes one hit beyond the limit to learn whether more exist. With max_results 5 and
    // a sixth hit at 900, next_start_char is 900 and a search from there begins with that hit;
    // with exactly five hits it stays null.
    if (found == wanted) {
      next_start = json::Value(static_cast<std::uint64_t>(ms));
      break;
    }
    // The positions are unsigned, so a hit near the start has to be clamped before subtracting. A
    // hit at 500 to 506 gets the context 320 to 686; one at 100 starts its context at 0.
    const std::size_t context_start = ms >= kContextChars ? ms - kContextChars : 0;
    const std::size_t context_end = std::min(me + kContextChars, total);
    json::Value match = json::Object{};
    match.set("match_start_char", static_cast<std::uint64_t>(ms));
    match.set("match_end_char", static_cast<std::uint64_t>(me));
    match.set("start_char", static_cast<std::uint64_t>(context_start));
    match.set("content",
              std::string(text.substr(offsets[context_start], offsets[context_end] - offsets[context_start])));
    matches.push(std::move(match));
    ++found;
    // Resuming at the end of the hit keeps hits from overlapping: "aa" in "aaaa" is found at 0 and
    // 2, not at 1. Their contexts may still overlap.
    from = match_end;
  }

  json::Value data = json::Object{};
  data.set("url", page->final_url);
  data.set("query", query);
  data.set("http_status", static_cast<std::uint64_t>(page->http_status));
  data.set("fetched_at", page->fetched_at);
  data.set("matches", std::move(matches));
  data.set("next_start_char", std::move(next_start));
  data.set("total_chars", static_cast<std::uint64_t>(total));
  data.set("matching", "case_insensitive_literal");
  return tools::success_with_data("Found " + std::to_string(found) + " matching passage(s) in the retained page.",
                                  std::move(data));
}

}  // namespace nuvel::runtime::web_read
