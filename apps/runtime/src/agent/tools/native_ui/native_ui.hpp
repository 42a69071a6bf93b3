// The client of the UI automation worker: the long-lived child process (nuvel-ui-worker, started by
// absolute path) that reads and drives the controls of desktop windows for "ui_inspect", "ui_action" and
// "ui_batch". The runtime never touches the accessibility bus itself; it exchanges one JSON request line
// {"id", "request"} and one response line {"id", "result"} with the worker per operation.
//
// Bounds: a request line of at most 65,536 bytes, a response line of at most 131,072 bytes with its line
// feed, and 15 seconds per request from taking the worker (starting it and its handshake included) to its
// answer. A request that ends with a result object (whatever its "ok") leaves the worker in its slot for
// the next one; any error text (start, write, read, oversized, invalid or stale answer, handshake, deadline,
// cancellation) drops it, which kills its process, so the next request starts a fresh one. Nothing is ever
// sent twice.
//
// Threading: everything runs on the agent thread's io_context; reads and writes on the worker's socket are
// asynchronous, so a hung worker never blocks the thread. Requests of one session are served one at a time
// under the UI worker slot's mutex; the session's reset cancels the one in flight.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string_view>

#include "agent/tools/computer_use/computer_use.hpp"
#include "agent/tools/tool_layer.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace nuvel::runtime::native_ui {

inline constexpr std::size_t kMaxRequestLineBytes = 65'536;
inline constexpr std::size_t kMaxResponseLineBytes = 131'072;  // the line feed included
inline constexpr std::chrono::milliseconds kRequestDeadline{15'000};
inline constexpr std::size_t kMaxQueryChars = 160;
inline constexpr std::size_t kMaxValueChars = 2'048;
inline constexpr std::string_view kWorkerProgramName = "nuvel-ui-worker";

inline constexpr std::string_view kInspectArgumentsError =
    "ui_inspect requires a window_id and an optional query of 1\u2013160 characters.";
inline constexpr std::string_view kActionRequired = "UI action is required";
inline constexpr std::string_view kInvalidAction = "Invalid UI action or text.";
inline constexpr std::string_view kDidNotInitialize = "UI worker did not initialize.";
inline constexpr std::string_view kRequestTooLarge = "UI request is too large.";
inline constexpr std::string_view kStaleResponse =
    "UI worker returned a stale or invalid response. Inspect again.";
inline constexpr std::string_view kClosedOrOversized =
    "UI worker closed or returned an oversized response. Inspect again.";
inline constexpr std::string_view kInvalidResponse = "Invalid UI worker response. Inspect again.";
inline constexpr std::string_view kTimedOut =
    "UI worker timed out. Input may have occurred; inspect again before continuing.";
inline constexpr std::string_view kCancelled = "UI work was cancelled. Inspect again in a new turn.";

// nuvel-ui-worker in the folder of the running program (empty when that folder cannot be read).
std::filesystem::path default_worker_program();

// The inspect request {"operation": "inspect", "window_id", "query" (text or null)} for the "ui_inspect"
// arguments, or the one argument error.
Result<json::Value> parse_inspect_args(const json::Value& arguments);
// The act request {"operation": "act", "target", "action", "text" (text or null)} for an element reference
// and the action's arguments. Errors "UI action is required", "Invalid UI action or text.".
Result<json::Value> parse_action(json::Value target, const json::Value& arguments);

// The running worker: its process (killed when this is dropped) and the socket of its standard streams.
class RunningWorker;

// Starts the worker program with its standard input and output connected. Errors "Could not start UI
// worker: <reason>", "Missing UI worker input".
Result<std::unique_ptr<RunningWorker>> start_worker(const boost::asio::any_io_executor& executor,
                                                    const std::filesystem::path& program);
// One response line, parsed. Errors "UI worker read failed: <reason>", the closed-or-oversized text and
// the invalid-response text.
boost::asio::awaitable<Result<json::Value>> read_response(RunningWorker& worker);

// One exchange with the worker held in `worker` (started first, with its handshake, when empty): the
// result object of the matching response, or an error text.
boost::asio::awaitable<tools::ToolOutcome> request(std::unique_ptr<computer_use::SessionWorker>& worker,
                                                   const std::filesystem::path& program,
                                                   const json::Value& request);

// The request on the session's UI worker slot, raced against the slot's cancel signal and the deadline.
boost::asio::awaitable<tools::ToolOutcome> run_with_deadline(
    computer_use::ComputerUseState& state, std::filesystem::path program, json::Value request,
    std::chrono::milliseconds deadline = kRequestDeadline);
// "ui_inspect": the arguments checked, then the inspect request on the slot.
boost::asio::awaitable<tools::ToolOutcome> inspect(computer_use::ComputerUseState& state,
                                                   std::filesystem::path program, json::Value arguments);

}  // namespace nuvel::runtime::native_ui
