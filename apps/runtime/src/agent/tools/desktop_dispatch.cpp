/*
 * Runs one desktop tool call: execute_desktop_tool picks the handler by name, the handler checks
 * the arguments and the service it needs, and the outcome goes back as a result value or an error.
 * Page openings, mutating scripts and music control also drop the latest screen observation when
 * they end. Both page tools share the rate limit in open_page and the same confirmed opening;
 * play_video only adds the search that finds the address.
 */
#include "agent/tools/desktop_dispatch.hpp"

#include <algorithm>
#include <limits>

#include "agent/tools/direct/direct_tools/direct_tools.hpp"
#include "agent/tools/powershell/powershell.hpp"
#include "agent/tools/protocol.hpp"
#include "agent/tools/spotify_windows/spotify_tool.hpp"
#include "agent/tools/web_read/web_read.hpp"
#include "agent/transport/backend/backend.hpp"
#include "agent/transport/web/browser_open.hpp"
#include "agent/transport/web/video_search.hpp"
#include "agent/transport/web/web_client.hpp"
#include "agent/transport/web_search/web_search.hpp"
#include "agent/vision/screenshot/screenshot.hpp"
#include "asio/coroutine_frames.hpp"
#include "support/utf8.hpp"

namespace nuvel::runtime::tools {
namespace {

namespace asio = boost::asio;

constexpr std::size_t kDefaultSearchResults = 5;
constexpr std::int64_t kMaxSearchResults = 8;
constexpr std::size_t kMaxVideoTitleChars = 120;
constexpr std::string_view kVideoHost = "www.youtube.com";
// Both bounds are inclusive: ids of 8 and of 16 characters pass, 7 and 17 fail.
constexpr std::size_t kMinVideoIdChars = 8;
constexpr std::size_t kMaxVideoIdChars = 16;
constexpr std::string_view kVideoUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 "
    "Safari/537.36";

// Drops the latest screen observation when the call ends, whatever its outcome.
class ClearObservationAtEnd {
 public:
  ClearObservationAtEnd() = default;
  ClearObservationAtEnd(const ClearObservationAtEnd&) = delete;
  ClearObservationAtEnd& operator=(const ClearObservationAtEnd&) = delete;
  ~ClearObservationAtEnd() { screenshot::clear_latest_observation(); }
};

// The query is checked before the search slot, so a bad query is reported as such even where
// search is not available. The same count goes to the search and to the formatting of its reply.
asio::awaitable<ToolOutcome> web_search(const DesktopContext& context, ToolCall call) {
  NUVEL_CO_TRY(query, require_string_argument(call.arguments, "query", kMaxSearchQueryChars));
  const std::size_t count = search_result_count(call.arguments);
  if (context.search_slot == nullptr) co_return not_available(call.name);
  NUVEL_CO_TRY(reply, co_await web_search::search(*context.search_slot, query, count));
  co_return format_search_results(query, count, reply);
}

// The first video of the results page for the query, opened like any page.
asio::awaitable<ToolOutcome> play_video(const DesktopContext& context, std::string query, std::stop_token stop) {
  NUVEL_CO_TRY(client, web::shared_http_client());
  // Encoding keeps the query inside its own parameter; a plain ampersand in it would begin a new
  // one.
  http::Request request = web::web_get("https://" + std::string(kVideoHost) +
                                       "/results?search_query=" + web::percent_encode(query) + "&hl=en");
  request.set_header("User-Agent", kVideoUserAgent);
  request.set_header("Accept-Language", "en-US,en;q=0.9");
  request.set_header("Cookie", "CONSENT=YES+1");
  web::guard_fetch(request);
  http::HttpResult<http::Response> outcome = co_await client->send(std::move(request));
  // The body is read before the status is looked at: a body that cannot be read is the error.
  NUVEL_CO_TRY(page,
               web::read_text_limited(std::move(outcome), "YouTube response", "YouTube request failed: "));
  if (page.status < 200 || page.status > 299) co_return fail("YouTube HTTP " + backend::status_text(page.status));
  // Only the first marker is used, so the first video on the page wins; its id is read from the
  // position right after the marker.
  const std::size_t marker = page.body.find(web::kVideoIdMarker);
  if (marker == std::string::npos) co_return fail("no video found for that YouTube search");
  const std::size_t after = marker + web::kVideoIdMarker.size();
  const std::string id = web::take_video_id(page.body, after);
  if (id.size() < kMinVideoIdChars || id.size() > kMaxVideoIdChars)
    co_return fail("could not parse a valid YouTube video id");
  // The title is optional: without one the video can still be opened, and video_opened_result
  // words its message without a name.
  const std::string title = web::extract_video_title(page.body, after).value_or(std::string());
  const std::string watch = "https://" + std::string(kVideoHost) + "/watch?v=" + id;
  // The address is built from page text, so it must pass the YouTube address check before the
  // opening is requested.
  if (Result<void> playable = validate_youtube_url(watch); !playable) co_return playable.error();
  const web::PageOpeningServices opening{context.services.prompts.get(), context.services.opener.get()};
  NUVEL_CO_TRY(opened, co_await web::open_url_with_confirmation(watch, context.skip_all_permissions, opening,
                                                                std::move(stop)));
  // A declined confirmation arrives here as a value with opened false, not as an error, so the
  // reply still carries the title and address.
  co_return video_opened_result(query, title, watch, opened.requires_local_confirmation, opened.opened);
}

// `play_youtube` and `open_in_browser`: the rate limit first (a refused call reads no argument and leaves
// the observation as it was), then the query or the address.
asio::awaitable<ToolOutcome> open_page(const DesktopContext& context, ToolCall call, std::string_view argument,
                                       std::size_t max_chars) {
  const Result<void> allowed = check_rate_limit(call.session_id, call.name, kPageOpeningsPerMinute);
  if (!allowed) co_return allowed.error();
  // From here every exit drops the observation, a missing argument and a declined confirmation
  // included.
  ClearObservationAtEnd clear;
  NUVEL_CO_TRY(target, require_string_argument(call.arguments, argument, max_chars));
  if (call.name == "play_youtube") co_return co_await play_video(context, target, call.stop);
  const web::PageOpeningServices opening{context.services.prompts.get(), context.services.opener.get()};
  NUVEL_CO_TRY(outcome, co_await web::open_url_with_confirmation(target, context.skip_all_permissions, opening,
                                                                 call.stop));
  co_return page_opened_result(target, outcome.requires_local_confirmation, outcome.opened);
}

asio::awaitable<ToolOutcome> run_powershell(std::shared_ptr<const platform::script_host::ScriptHost> host,
                                            ToolCall call) {
  // Decided before any argument is checked: a refused mutating script may still have been half-read.
  const json::Value* mode = call.arguments.find("mode");
  // Only the exact text "mutate" counts; a missing mode, a value that is not text or "Mutate"
  // leaves the observation in place.
  const bool mutates = mode != nullptr && mode->is_string() && mode->as_string() == "mutate";
  // The optional gives the guard the scope of the whole call yet stays empty for other modes; a
  // guard declared inside the if would clear the observation before the script ran.
  std::optional<ClearObservationAtEnd> clear;
  if (mutates) clear.emplace();
  if (!host) co_return not_available(call.name);
  co_return co_await powershell::run_headless(std::move(call.arguments), powershell::kToolMaxTimeout,
                                              std::move(host));
}

asio::awaitable<ToolOutcome> spotify_control(std::shared_ptr<spotify_windows::MusicAppPlatform> music_app,
                                             ToolCall call) {
  // Set up before the availability check, so the observation is dropped even when there is no
  // music app to control.
  ClearObservationAtEnd clear;
  if (!music_app) co_return not_available(call.name);
  co_return co_await spotify_windows::run_spotify_tool(std::move(music_app), std::move(call.arguments));
}

}  // namespace

// Reads max_results leniently and never fails the call: 3 stays 3, 0 and -4 become 1, 20 becomes
// 8, and a missing value or the text "3" gives the default of 5.
std::size_t search_result_count(const json::Value& arguments) {
  const json::Value* value = arguments.find("max_results");
  if (value == nullptr) return kDefaultSearchResults;
  if (value->kind() == json::Value::Kind::signed_int) return 1;  // always negative
  // An integer beyond the signed 64-bit range counts as no integer at all.
  if (value->kind() != json::Value::Kind::unsigned_int ||
      value->as_u64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return kDefaultSearchResults;
  return static_cast<std::size_t>(
      std::clamp<std::uint64_t>(value->as_u64(), 1, static_cast<std::uint64_t>(kMaxSearchResults)));
}

// Builds the reply of play_youtube. The data has the same fields whether or not the video opened;
// the title is shortened to 120 characters in the message but kept whole in the data.
json::Value video_opened_result(std::string_view query, std::string_view title, std::string_view url,
                                bool requires_local_confirmation, bool opened) {
  json::Value data = json::Object{};
  data.set("query", query);
  data.set("title", title);
  data.set("url", url);
  data.set("requires_local_confirmation", requires_local_confirmation);
  data.set("opened", opened);
  if (!opened)
    return failure_with_data("YouTube was not opened because local confirmation was declined.",
                             std::move(data));
  // A title that was not found reaches this point as an empty string; this branch keeps the
  // message from naming the video with a pair of empty quotes.
  if (util::is_blank(title))
    return success_with_data("Opened the top YouTube result in the default browser.", std::move(data));
  return success_with_data(
      "Opened \"" + truncate_characters(title, kMaxVideoTitleChars) + "\" on YouTube in the default browser.",
      std::move(data));
}

// Like video_opened_result, reports a page that was not opened as a failure that still carries the
// address and the confirmation flag.
json::Value page_opened_result(std::string_view url, bool requires_local_confirmation, bool opened) {
  json::Value data = json::Object{};
  data.set("url", url);
  data.set("requires_local_confirmation", requires_local_confirmation);
  data.set("opened", opened);
  if (!opened)
    return failure_with_data("Did not open " + std::string(url) + " because local confirmation was declined.",
                             std::move(data));
  return success_with_data("Opened " + std::string(url) + " in the default browser.", std::move(data));
}

// The context is held by reference across the awaits, so it must outlive the call; the call itself
// belongs to the coroutine and is moved on to most handlers.
asio::awaitable<ToolOutcome> execute_desktop_tool(const DesktopContext& context, ToolCall call) {
  const std::string name = call.name;
  if (name == "web_find" || name == "web_read") {
    if (context.page_cache == nullptr) co_return not_available(name);
    // Finding completes without suspending and only borrows the arguments; reading is awaited and
    // takes them over.
    if (name == "web_find") co_return web_read::find_in_page(*context.page_cache, call.arguments);
    co_return co_await web_read::read_page(*context.page_cache, std::move(call.arguments));
  }
  if (name == "web_search") co_return co_await web_search(context, std::move(call));
  if (name == "play_youtube") co_return co_await open_page(context, std::move(call), "query", kMaxVideoQueryChars);
  if (name == "open_in_browser") co_return co_await open_page(context, std::move(call), "url", kMaxOpenUrlChars);
  if (name == "run_powershell")
    co_return co_await run_powershell(context.services.script_host, std::move(call));
  if (name == "spotify_control") co_return co_await spotify_control(context.music_app, std::move(call));
  // Tested after the names above, so a direct tool that shared one of them would not be reached
  // here.
  if (tools::is_direct_tool(name))
    co_return co_await direct_tools::execute(std::move(call.name), std::move(call.arguments),
                                             context.services, std::move(call.stop));
  co_return fail("unknown desktop tool: " + name);
}

}  // namespace nuvel::runtime::tools
