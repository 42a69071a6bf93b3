// What "browser_open" and "browser_observe" do in the running browser, and the observation all three browser
// tools share: the tab's address checked, the page let settle, its accessibility tree listed as elements,
// optionally a JPEG screenshot of the viewport, and the new snapshot held for "browser_action".
//
// Threading: inside one browser tool call on the agent thread (see devtools_session.hpp).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "agent/tools/browser/devtools_session.hpp"
#include "agent/tools/tool_layer.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace nuvel::runtime::browser {

inline constexpr std::size_t kMaxScreenshotChars = 1'800'000;
// How long "browser_open" lets a started navigation get to its new document before it observes.
inline constexpr std::size_t kCommitPolls = 20;
inline constexpr std::chrono::milliseconds kCommitPollInterval{100};
inline constexpr int kScreenshotQuality = 60;
inline constexpr std::string_view kSettleScript =
    "new Promise(resolve => { if (document.readyState !== 'loading') resolve(); else { "
    "document.addEventListener('DOMContentLoaded', () => resolve(), {once:true}); setTimeout(() => "
    "resolve(), "
    "1500); } })";

inline constexpr std::string_view kOpenTabFirst = "Open a browser tab first";
inline constexpr std::string_view kUnknownTab = "Unknown Nuvel browser tab.";
inline constexpr std::string_view kMissingNewTab = "Missing new browser tab";
inline constexpr std::string_view kTabClosed = "Tab was closed. Open a new tab.";
inline constexpr std::string_view kScreenshotTooLarge = "Browser screenshot exceeded its size limit.";

// The tab a call works on: the `tab_id` argument, else the current tab, else "Open a browser tab first".
Result<std::string> select_tab(const RunningBrowser& browser, const json::Value& arguments);

// The observation result {"ok": true, "data": {...}} of the tab, or the loading result, or a failure text.
boost::asio::awaitable<tools::ToolOutcome> observe_tab(RunningBrowser& browser, std::string turn_id,
                                                       std::string tab_id, std::optional<std::string> query,
                                                       bool screenshot);

boost::asio::awaitable<tools::ToolOutcome> browser_open(RunningBrowser& browser, std::string turn_id,
                                                        const json::Value& arguments);
boost::asio::awaitable<tools::ToolOutcome> browser_observe(RunningBrowser& browser, std::string turn_id,
                                                           const json::Value& arguments);

}  // namespace nuvel::runtime::browser
