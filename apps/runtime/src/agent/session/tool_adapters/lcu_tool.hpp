// The outside computer-use tool as a voice session uses it: the started helper behind the session's seam
// (its one-shot readiness, its close, the tool handle), the per-turn context that tells the helper how a
// turn ended, and the route of the "js" and "js_reset" calls, which queues each call, guards it with a
// cancel, and wraps the helper's value as the tool's result.
//
// Threading: everything here is made, called and released on the agent thread's io_context.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <string_view>

#include "agent/session/websocket_session/session_services.hpp"
#include "agent/tools/computer_use/lcu_helper.hpp"
#include "agent/tools/tool_layer.hpp"
#include "support/result.hpp"

namespace nuvel::runtime::tool_adapters {

inline constexpr std::string_view kUnsupportedLcuTool = "Unsupported computer-use tool.";
inline constexpr std::string_view kLcuUnavailable = "Computer-use connection is unavailable.";
inline constexpr std::string_view kLcuClosed =
    "Computer-use connection closed; restart the call to reconnect.";
inline constexpr std::string_view kLcuCallCancelled = "Computer use cancelled.";
inline constexpr std::string_view kLcuResultSummary = "Computer-use result";

// The handle through which the session's "js" and "js_reset" calls reach the helper. A call's value v is
// answered as {"ok": true, "summary": "Computer-use result", "data": {"mcp": v}}; the helper's error text
// passes unchanged; a call whose line would exceed the helper's request bound is refused here, for that
// call alone, with "Oversized local computer-use request.".
std::shared_ptr<tools::LcuTool> make_lcu_tool(std::shared_ptr<computer_use::LcuHelper> helper);

// Starts the helper for one voice session: nullptr when LCU is not configured, else the started helper or
// the start's error text.
Result<std::unique_ptr<websocket_session::OutsideComputerUse>> start_outside_computer_use(
    const boost::asio::any_io_executor& executor, const computer_use::LcuStartOptions& options);

}  // namespace nuvel::runtime::tool_adapters
