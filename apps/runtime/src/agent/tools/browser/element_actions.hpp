// "browser_action": one click, key press, fill or option choice on an element of the held observation.
// Before any input the action is checked against the snapshot (same turn, tab, document and element) and
// the live page, and a function run on the element refuses what is disabled, hidden, covered, or a password
// or file control; the input goes in as real DevTools mouse and key events, and the tab is observed again.
//
// Threading: inside one browser tool call on the agent thread (see devtools_session.hpp).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "agent/tools/browser/devtools_session.hpp"
#include "agent/tools/tool_layer.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace nuvel::runtime::browser {

inline constexpr std::string_view kObserveFirst = "Observe the browser before acting.";
inline constexpr std::string_view kStaleSnapshot = "Browser snapshot is stale. Observe again.";
inline constexpr std::string_view kNotObserved = "Element was not observed";
inline constexpr std::string_view kActionTabClosed = "Tab was closed";
inline constexpr std::string_view kNavigated = "Page navigated after observation. Observe again.";
inline constexpr std::string_view kElementChanged = "Element changed. Observe again.";
inline constexpr std::string_view kElementGone = "Element disappeared";
inline constexpr std::string_view kNotAvailable = "Element is not available";
inline constexpr std::string_view kMissingAction = "Missing action";
inline constexpr std::string_view kRejected = "Element rejected the action. Observe again.";
inline constexpr std::string_view kUnavailable = "Element is unavailable";
inline constexpr std::string_view kUnsupported = "Unsupported action";
inline constexpr std::string_view kUnobservedAfterInput =
    "Input was dispatched, but the page could not be observed. Observe again; do not repeat the action.";
inline constexpr std::string_view kObjectGroup = "nuvel-action";

// The function run with the element as `this` and (action, text): {ok: false, error} or {ok: true, x, y}.
extern const std::string_view kElementActionFunction;

// Nothing once the input was dispatched; a refusal or failure text otherwise.
boost::asio::awaitable<Result<void>> perform_action(RunningBrowser& browser, std::string_view turn_id,
                                                    const std::string& tab_id, const json::Value& arguments);

// The composed result object; a failure text only when no tab can be selected.
boost::asio::awaitable<tools::ToolOutcome> browser_action(RunningBrowser& browser, std::string turn_id,
                                                          const json::Value& arguments);

}  // namespace nuvel::runtime::browser
