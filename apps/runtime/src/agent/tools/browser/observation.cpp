#include "agent/tools/browser/observation.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <utility>

#include "agent/tools/browser/ax_snapshot.hpp"
#include "agent/tools/browser/page_url.hpp"
#include "asio/coroutine_frames.hpp"

namespace nuvel::runtime::browser {
namespace {

namespace asio = boost::asio;

json::Value tab_list(const std::vector<json::Value>& tabs) {
  return json::Value(json::Array(tabs.begin(), tabs.end()));
}

const json::Value* find_tab(const std::vector<json::Value>& tabs, std::string_view tab_id) {
  for (const json::Value& tab : tabs) {
    const json::Value* id = tab.find("tab_id");
    if (id && id->is_string() && id->as_string() == tab_id) return &tab;
  }
  return nullptr;
}

bool nonempty_text(const json::Value* value) {
  return value && value->is_string() && !value->as_string().empty();
}

json::Value loading_result(const std::string& tab_id, const std::vector<json::Value>& tabs) {
  json::Value data = json::Object{};
  data.set("status", "loading");
  data.set("tab_id", tab_id);
  data.set("tabs", tab_list(tabs));
  data.set("elements", json::Array{});
  data.set("truncated", false);
  json::Value result = json::Object{};
  result.set("ok", true);
  result.set("data", std::move(data));
  return result;
}

}  // namespace

Result<std::string> select_tab(const RunningBrowser& browser, const json::Value& arguments) {
  const json::Value* tab = arguments.find("tab_id");
  if (tab && tab->is_string()) return tab->as_string();
  if (browser.current_tab_id) return *browser.current_tab_id;
  return fail(std::string(kOpenTabFirst));
}

asio::awaitable<tools::ToolOutcome> observe_tab(RunningBrowser& browser, std::string turn_id,
                                                std::string tab_id, std::optional<std::string> query,
                                                bool screenshot) {
  browser.snapshot.reset();
  NUVEL_CO_TRY(tabs, co_await list_targets(browser));
  const json::Value* tab = find_tab(tabs, tab_id);
  if (!tab) co_return fail(std::string(kTabClosed));
  if (!nonempty_text(tab->find("url"))) co_return loading_result(tab_id, tabs);
  if (Result<void> allowed = check_page_url(tab->find("url")->as_string()); !allowed)
    co_return allowed.error();
  const json::Value title = tab->find("title") ? *tab->find("title") : json::Value();

  NUVEL_CO_TRY(session, co_await attach_to_target(browser, tab_id));
  json::Value settle = json::Object{};
  settle.set("expression", kSettleScript);
  settle.set("awaitPromise", true);
  settle.set("returnByValue", true);
  // Only a failure of the command matters; what the page did with the script does not.
  Result<json::Value> settled =
      co_await send_command(browser, "Runtime.evaluate", std::move(settle), session);
  if (!settled) co_return settled.error();

  json::Value no_frame_params = json::Object{};
  NUVEL_CO_TRY(frames,
               co_await send_command(browser, "Page.getFrameTree", std::move(no_frame_params), session));
  const json::Value* tree = frames.find("frameTree");
  const json::Value* frame = tree ? tree->find("frame") : nullptr;
  const json::Value* loader = frame ? frame->find("loaderId") : nullptr;
  const json::Value loader_id = loader ? *loader : json::Value();
  const json::Value* frame_url = frame ? frame->find("url") : nullptr;
  if (!nonempty_text(frame_url)) co_return loading_result(tab_id, tabs);
  if (Result<void> allowed = check_page_url(frame_url->as_string()); !allowed) co_return allowed.error();

  json::Value no_tree_params = json::Object{};
  NUVEL_CO_TRY(
      ax, co_await send_command(browser, "Accessibility.getFullAXTree", std::move(no_tree_params), session));
  AxSnapshot listed = build_ax_snapshot(ax, query);

  const std::string snapshot_id = boost::uuids::to_string(boost::uuids::random_generator()());
  json::Value data = json::Object{};
  data.set("status", "observed");
  data.set("tab_id", tab_id);
  data.set("snapshot_id", snapshot_id);
  data.set("url", *frame_url);
  data.set("title", title);
  data.set("tabs", tab_list(tabs));
  data.set("elements", std::move(listed.elements));
  data.set("truncated", listed.truncated);

  if (screenshot) {
    json::Value capture = json::Object{};
    capture.set("format", "jpeg");
    capture.set("quality", kScreenshotQuality);
    capture.set("captureBeyondViewport", false);
    NUVEL_CO_TRY(shot, co_await send_command(browser, "Page.captureScreenshot", std::move(capture), session));
    const json::Value* jpeg = shot.find("data");
    if (!jpeg || !jpeg->is_string() || jpeg->as_string().size() > kMaxScreenshotChars)
      co_return fail(std::string(kScreenshotTooLarge));
    json::Value image = json::Object{};
    image.set("mime_type", "image/jpeg");
    image.set("base64", *jpeg);
    data.set("_nuvel_image", std::move(image));
  }

  browser.snapshot =
      BrowserSnapshot{snapshot_id, std::move(turn_id), tab_id, loader_id, std::move(listed.nodes)};
  browser.current_tab_id = tab_id;
  json::Value result = json::Object{};
  result.set("ok", true);
  result.set("data", std::move(data));
  co_return result;
}

asio::awaitable<tools::ToolOutcome> browser_open(RunningBrowser& browser, std::string turn_id,
                                                 const json::Value& arguments) {
  browser.snapshot.reset();
  std::string tab_id;
  const json::Value* named = arguments.find("tab_id");
  if (named && named->is_string()) {
    NUVEL_CO_TRY(tabs, co_await list_targets(browser));
    if (!find_tab(tabs, named->as_string())) co_return fail(std::string(kUnknownTab));
    tab_id = named->as_string();
  } else {
    json::Value blank = json::Object{};
    blank.set("url", "about:blank");
    NUVEL_CO_TRY(created, co_await send_command(browser, "Target.createTarget", std::move(blank)));
    const json::Value* target = created.find("targetId");
    if (!target || !target->is_string()) co_return fail(std::string(kMissingNewTab));
    tab_id = target->as_string();
  }
  NUVEL_CO_TRY(session, co_await attach_to_target(browser, tab_id));
  browser.current_tab_id = tab_id;

  json::Value navigate = json::Object{};
  const json::Value* url = arguments.find("url");
  navigate.set("url", url ? *url : json::Value());
  NUVEL_CO_TRY(navigated, co_await send_command(browser, "Page.navigate", std::move(navigate), session));
  if (const json::Value* error = navigated.find("errorText"); error && error->is_string())
    co_return fail("Navigation failed: " + error->as_string());
  // Chromium answers Page.navigate once the navigation has started, while the tab still lists an empty
  // address until the new document commits; the page is given a moment to get there, so that the assistant
  // sees what it opened rather than a loading tab. A page slower than that is reported as loading.
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (std::size_t poll = 0; poll < kCommitPolls; ++poll) {
    NUVEL_CO_TRY(tabs, co_await list_targets(browser));
    const json::Value* tab = find_tab(tabs, tab_id);
    if (!tab || nonempty_text(tab->find("url"))) break;
    pause.expires_after(kCommitPollInterval);
    auto [error] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)error;
  }
  const std::optional<std::string> no_query;
  co_return co_await observe_tab(browser, std::move(turn_id), std::move(tab_id), no_query, false);
}

asio::awaitable<tools::ToolOutcome> browser_observe(RunningBrowser& browser, std::string turn_id,
                                                    const json::Value& arguments) {
  NUVEL_CO_TRY(tab, select_tab(browser, arguments));
  const json::Value* query = arguments.find("query");
  const json::Value* screenshot = arguments.find("screenshot");
  const bool wants_screenshot = screenshot && screenshot->is_bool() && screenshot->as_bool();
  // Named first: g++ 12 evaluates both arms of a conditional built inside a co_await expression.
  std::optional<std::string> wanted;
  if (query && query->is_string()) wanted = query->as_string();
  co_return co_await observe_tab(browser, std::move(turn_id), std::move(tab), std::move(wanted),
                                 wants_screenshot);
}

}  // namespace nuvel::runtime::browser
