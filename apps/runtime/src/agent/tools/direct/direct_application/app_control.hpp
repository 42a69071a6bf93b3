// The application tool, `app_control`: find, open, focus, close or report on a desktop application by
// name. "status", "focus" and "close" ask the application query (app_query.hpp); "open" resolves the name
// to a launch plan (or takes it from the resolution cache), reuses a running instance or a hidden window,
// otherwise tries the plan's ways to start it one by one until one visibly changed something (a new
// process or a window), waits until a window of the application has settled, brings it to the front when
// asked, and reports every attempt and the readiness in the result.
//
// A launch of something the assistant named outright (an address, a path, a command found on PATH),
// rather than an installed application, needs the user's word in a local confirmation (default No). The
// names of the companion and of the approval hosts are refused in any spelling (a path, an extension,
// any letter case).
//
// Threading: runs on the agent thread's io_context; the window and process work runs on the blocking pool
// and is awaited to its end, the waits ending early once the call is stopped.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string_view>

#include "agent/tools/direct/direct_tools/direct_tools.hpp"
#include "agent/tools/tool_layer.hpp"
#include "support/json.hpp"

namespace nuvel::runtime::direct_application {

inline constexpr std::size_t kMaxTargetChars = 512;
inline constexpr std::size_t kMaxActionChars = 16;
inline constexpr std::chrono::milliseconds kEffectWatch{4'000};
inline constexpr std::chrono::milliseconds kReadinessWait{25'000};
inline constexpr std::chrono::milliseconds kStartAppReadinessWait{45'000};
inline constexpr std::chrono::milliseconds kLongReadinessWait{90'000};
inline constexpr std::size_t kMaxAttemptMessageChars = 240;
inline constexpr std::string_view kRefusedTarget = "Nuvel and approval hosts cannot be controlled.";

// Whether the target names the companion or an approval host: the last name of its path (separators at
// its end ignored) without extension, in any letter case. An address other than a file address, and a path
// whose last name is empty, name no host.
bool is_refused_target(std::string_view target);

// The readiness wait of a plan: 90 s for a steam:// registered target or an internet shortcut, 45 s for a
// start-menu app, else 25 s; a non-negative integer "timeout_ms" instead.
std::chrono::milliseconds readiness_deadline(const json::Value& resolution, const json::Value& arguments);

// The tool: its result object or an error text.
boost::asio::awaitable<tools::ToolOutcome> execute_app_control(json::Value arguments,
                                                               const direct_tools::DirectServices& services,
                                                               std::stop_token stop);

}  // namespace nuvel::runtime::direct_application
