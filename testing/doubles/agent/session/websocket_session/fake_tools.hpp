// A tool set for end-to-end tests of the backend's tool calls through the real program, selected by the
// development build's NUVEL_TEST_TOOLS switch (test_switches.hpp). Every call, whatever its name, does what
// its arguments say, so that the test backend scripts the tool along with the request:
//   "work_ms": N       a worker thread works for N ms and then commits the call's effect, unless the call's
//                      stop is requested first: then it commits nothing and the call fails with "stopped";
//   "error": text      the call fails with the text (after any work);
//   "result": value    the call's result value (else {"ok": true, "summary": "done"});
//   "oversized": true  the result is a visual observation of about 3 MB: a 1 MB image and 2 MB of elements.
// Each start, commit, stop and end is appended to the activity file as "<what> <callId> <ms>", the ms read
// from the steady clock, so a test can tell whether calls overlapped and whether a stopped call still acted.
//
// Threading: the execute operations run on the agent thread's io_context; workers have threads of their
// own and append to the activity file under its lock. The destructor stops and joins every worker.
#pragma once

#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "agent/tools/tool_layer.hpp"

namespace nuvel::runtime::websocket_session::fakes {

// The result value of an "oversized" call.
json::Value oversized_visual_result();

class ScriptedDesktopTools final : public tools::UnsummarizedDesktopToolLayer {
 public:
  explicit ScriptedDesktopTools(std::filesystem::path activity_file);
  ~ScriptedDesktopTools() override;

  boost::asio::awaitable<tools::ToolOutcome> execute_computer_use_tool(tools::ToolCall call) override;
  boost::asio::awaitable<tools::ToolOutcome> execute_desktop_tool(
      tools::ToolCall call, agent_host::AgentSettings settings) override;
  void clear_latest_observation() override {}
  void clear_input_target() override {}

 private:
  struct Work;
  boost::asio::awaitable<tools::ToolOutcome> run(tools::ToolCall call);
  void note(std::string_view what, std::string_view call_id);

  std::filesystem::path activity_file_;
  std::mutex activity_mutex_;
  std::list<std::jthread> workers_;
};

}  // namespace nuvel::runtime::websocket_session::fakes
