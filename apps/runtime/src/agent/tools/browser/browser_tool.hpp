// The entry of the three browser tools once their arguments have passed the checks: the browser taken out
// of the session's slot is started first by "browser_open" when there is none, and the call runs the open,
// observe or action flow on it. The caller (the computer-use dispatch) bounds the call in time and keeps
// the browser only when a value comes back.
//
// Threading: on the agent thread, inside the browser slot's mutex.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "agent/tools/browser/launch_config.hpp"
#include "agent/tools/computer_use/computer_use.hpp"
#include "agent/tools/tool_layer.hpp"
#include "support/json.hpp"

namespace nuvel::runtime::browser {

inline constexpr std::string_view kOpenFirst = "Use browser_open to start Nuvel's browser.";

boost::asio::awaitable<tools::ToolOutcome> run_browser_tool(
    std::unique_ptr<computer_use::SessionWorker>& slot, const LaunchConfig& config, std::string turn_id,
    std::string name, json::Value arguments);

}  // namespace nuvel::runtime::browser
