// What the voice session needs of the tool layer: the classification of tool names (pure lists, here), and
// the interface through which one tool call is run: the native computer-use tools, the other desktop tools,
// the outside computer-use tool ("js", "js_reset") with its per-turn context, the two resets of the
// interaction state that a timed-out or cancelled call leaves behind, and the trace summaries that keep
// typed text, paths and queries out of the session trace.
//
// Stopping a call: every call carries a stop token. It is requested when the call's deadline passes or the
// call is cancelled, at the same moment as the asynchronous cancellation of the call's pending wait. A tool
// must then stop doing its work (kill its process, stop its worker, drop what it has not yet committed),
// and its awaitable completes only once no further effect of the call can happen: the backend is told that
// the call failed or was cancelled only after that completion. A stopped call ends with an error text (or
// by being dropped at its wait); a result value means the work was done, and is reported as such even
// when it arrives past the deadline.
//
// Threading: the execute operations are started on the agent thread's io_context and must complete there;
// they may hand blocking work to threads of their own. The clear and summarize operations are called on
// the agent thread and never block. An LcuTurnContext is used and released on the agent thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "application/agent_host/agent_host.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace nuvel::runtime::tools {

// True exactly for the 25 direct tool names (files, windows, pointer, keyboard and text entry, system
// volume, application control); compared byte for byte.
bool is_direct_tool(std::string_view name);

// The native computer-use tools, and every direct tool that is not a file or system tool.
bool is_computer_use_tool(std::string_view name);
// "js" and "js_reset": the calls of the outside computer-use tool.
bool is_js_tool(std::string_view name);

// A call's outcome: the tool's result object (any JSON value), or an error text.
using ToolOutcome = Result<json::Value>;

// The identity of one call in the session trace; present only while the session has a trace.
struct ToolTraceContext {
  std::string session_id;
  std::string turn_id;  // hyphenated lower-case
  std::optional<std::string> model_round_id;
  std::optional<std::string> tool_batch_id;
  std::string call_id;
  std::optional<std::uint64_t> sequence;
  std::string tool_name;
};

// One call as the tool layer receives it.
struct ToolCall {
  std::string name;
  json::Value arguments;  // an object
  std::string turn_id;    // hyphenated lower-case
  std::string call_id;
  std::string session_id;
  std::optional<ToolTraceContext> trace_context;
  // Requested when the deadline passes or the call is cancelled (see the header comment).
  std::stop_token stop;
};

// The native tools of one session, holding the session's shared tool state (the computer-use interaction
// state, the browser state and the other state the desktop tools keep between calls).
class DesktopToolLayer {
 public:
  virtual ~DesktopToolLayer() = default;

  // One native computer-use call (a name for which tools::is_computer_use_tool is true), with its
  // own per-call local consent.
  virtual boost::asio::awaitable<ToolOutcome> execute_computer_use_tool(ToolCall call) = 0;
  // One desktop tool call of any other name; an unknown name gives "unknown desktop tool: " + the name.
  virtual boost::asio::awaitable<ToolOutcome> execute_desktop_tool(ToolCall call,
                                                                   agent_host::AgentSettings settings) = 0;

  // Forgets the latest screen observation, so that pointer coordinates must be observed again.
  virtual void clear_latest_observation() = 0;
  // Forgets the recorded keyboard input target.
  virtual void clear_input_target() = 0;

  // Trace summaries of arguments: "run_powershell", and the computer-use or direct tool `name`.
  virtual json::Value summarize_powershell_arguments_for_trace(const json::Value& arguments) = 0;
  virtual json::Value summarize_direct_tool_arguments_for_trace(std::string_view name,
                                                                const json::Value& arguments) = 0;
  // Trace summaries of results (the result value, or {"error": text} for a failed call): "run_powershell",
  // "screen_observe", and any other computer-use or direct tool `name`.
  virtual json::Value summarize_powershell_result_for_trace(const json::Value& result) = 0;
  virtual json::Value summarize_screenshot_result_for_trace(const json::Value& result) = 0;
  virtual json::Value summarize_direct_tool_result_for_trace(std::string_view name,
                                                             const json::Value& result) = 0;
};

// A tool set whose trace summaries keep nothing of the arguments or results.
class UnsummarizedDesktopToolLayer : public DesktopToolLayer {
 public:
  json::Value summarize_powershell_arguments_for_trace(const json::Value&) override { return json::Object{}; }
  json::Value summarize_direct_tool_arguments_for_trace(std::string_view, const json::Value&) override {
    return json::Object{};
  }
  json::Value summarize_powershell_result_for_trace(const json::Value&) override { return json::Object{}; }
  json::Value summarize_screenshot_result_for_trace(const json::Value&) override { return json::Object{}; }
  json::Value summarize_direct_tool_result_for_trace(std::string_view, const json::Value&) override {
    return json::Object{};
  }
};

// The outside computer-use tool's context for one turn. Releasing the last reference closes it, which
// tells the tool that the turn stopped (when marked completed) or was interrupted.
class LcuTurnContext {
 public:
  virtual ~LcuTurnContext() = default;
  virtual void mark_completed() = 0;
};

// The handle of the outside computer-use tool of a session.
class LcuTool {
 public:
  virtual ~LcuTool() = default;
  virtual std::shared_ptr<LcuTurnContext> open_lcu_turn(std::string_view session_id,
                                                        std::string_view turn_id) = 0;
  // One "js" or "js_reset" call through the turn's context.
  virtual boost::asio::awaitable<ToolOutcome> run_lcu_session(std::shared_ptr<LcuTurnContext> context,
                                                              ToolCall call) = 0;
};

}  // namespace nuvel::runtime::tools
