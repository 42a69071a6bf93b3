#include "agent/tools/desktop_dispatch.hpp"

#include <algorithm>
#include <limits>

#include "agent/direct_tools/direct_tools.hpp"
#include "agent/powershell/powershell.hpp"
#include "agent/tools/protocol.hpp"
#include "agent/screenshot/screenshot.hpp"
#include "asio/coroutine_frames.hpp"
#include "support/utf8.hpp"

namespace nuvel::runtime::tools {
namespace {

namespace asio = boost::asio;

constexpr std::size_t kDefaultSearchResults = 5;
constexpr std::int64_t kMaxSearchResults = 8;
constexpr std::size_t kMaxVideoTitleChars = 120;

// Drops the latest screen observation when the call ends, whatever its outcome.
class ClearObservationAtEnd {
 public:
  ClearObservationAtEnd() = default;
  ClearObservationAtEnd(const ClearObservationAtEnd&) = delete;
  ClearObservationAtEnd& operator=(const ClearObservationAtEnd&) = delete;
  ~ClearObservationAtEnd() { screenshot::clear_latest_observation(); }
};

asio::awaitable<ToolOutcome> web_search(ToolCall call) {
  Result<std::string> query = require_string_argument(call.arguments, "query", kMaxSearchQueryChars);
  if (!query) co_return query.error();
  (void)search_result_count(call.arguments);
  co_return not_available(call.name);
}

// `play_youtube` and `open_in_browser`: the rate limit first (a refused call reads no argument and leaves
// the observation as it was), then the query or the address. The video search and the page opening that
// follow are not part of this build.
asio::awaitable<ToolOutcome> open_page(std::string session_id, ToolCall call, std::string_view argument,
                                       std::size_t max_chars) {
  const Result<void> allowed = check_rate_limit(session_id, call.name, kPageOpeningsPerMinute);
  if (!allowed) co_return allowed.error();
  ClearObservationAtEnd clear;
  const Result<std::string> target = require_string_argument(call.arguments, argument, max_chars);
  if (!target) co_return target.error();
  co_return not_available(call.name);
}

asio::awaitable<ToolOutcome> run_powershell(std::shared_ptr<const platform::script_host::ScriptHost> host,
                                            ToolCall call) {
  // Decided before any argument is checked: a refused mutating script may still have been half-read.
  const json::Value* mode = call.arguments.find("mode");
  const bool mutates = mode != nullptr && mode->is_string() && mode->as_string() == "mutate";
  std::optional<ClearObservationAtEnd> clear;
  if (mutates) clear.emplace();
  if (!host) co_return not_available(call.name);
  co_return co_await powershell::run_headless(std::move(call.arguments), powershell::kToolMaxTimeout,
                                              std::move(host));
}

asio::awaitable<ToolOutcome> spotify_control(ToolCall call) {
  ClearObservationAtEnd clear;
  co_return not_available(call.name);
}

}  // namespace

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
  if (util::is_blank(title))
    return success_with_data("Opened the top YouTube result in the default browser.", std::move(data));
  return success_with_data(
      "Opened \"" + truncate_characters(title, kMaxVideoTitleChars) + "\" on YouTube in the default browser.",
      std::move(data));
}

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

asio::awaitable<ToolOutcome> execute_desktop_tool(const DesktopContext& context, ToolCall call) {
  const std::string name = call.name;
  if (name == "web_find" || name == "web_read") co_return not_available(name);
  if (name == "web_search") co_return co_await web_search(std::move(call));
  if (name == "play_youtube")
    co_return co_await open_page(call.session_id, std::move(call), "query", kMaxVideoQueryChars);
  if (name == "open_in_browser")
    co_return co_await open_page(call.session_id, std::move(call), "url", kMaxOpenUrlChars);
  if (name == "run_powershell")
    co_return co_await run_powershell(context.services.script_host, std::move(call));
  if (name == "spotify_control") co_return co_await spotify_control(std::move(call));
  if (direct_tools::is_direct_tool(name))
    co_return co_await direct_tools::execute(std::move(call.name), std::move(call.arguments),
                                             context.services, std::move(call.stop));
  co_return fail("unknown desktop tool: " + name);
}

}  // namespace nuvel::runtime::tools
