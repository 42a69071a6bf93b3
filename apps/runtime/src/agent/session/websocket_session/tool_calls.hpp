// The backend's tool calls inside a voice session: accepting or refusing each `tool.request`, the
// computer-task progress it shows, the one-at-a-time order of the tools that must not overlap, the call's
// task with its deadline, `tool.cancel`, and the conversion of the outcome into exactly one `tool.result`
// (none for a refused, cancelled or outdated call), with the trace records and log lines of every step.
//
// The session loop owns the active turn and the socket; it hands this unit a ToolSession, a view of exactly
// what the tool calls touch: the session id, the active turn's id, tool-request count and outside-tool
// context, the session-wide ToolCallState, the trace, the runtime state and a way to send one message.
//
// Threading: everything runs on the agent thread's single-threaded io_context. The handle and cancel
// functions are called by the session loop only; the ToolCallState they touch needs no lock. A call's task
// shares nothing with the loop but the completion queue and its abort handle, and owns (or shares) all it
// uses, so it may outlive the ToolSession view and even the ToolCallState. Aborting a call (cancel, or the
// end of the session) requests its stop and cancels its pending wait; it then ends without a completion,
// once the tool has stopped.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>

#include "agent/state/diagnostic_trace/diagnostic_trace.hpp"
#include "agent/state/runtime_state/runtime_state.hpp"
#include "agent/tools/tool_layer.hpp"
#include "agent/transport/voice_messages/voice_messages.hpp"
#include "application/agent_host/agent_host.hpp"
#include "support/channel.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace nuvel::runtime::websocket_session {

using Uuid = voice_messages::Uuid;

inline constexpr std::chrono::milliseconds kDefaultToolDeadline{40'000};
inline constexpr std::chrono::milliseconds kMaxToolDeadline{375'000};
inline constexpr std::size_t kToolCompletionQueueCapacity = 16;

struct ToolCallKey {
  Uuid turn_id;
  std::string call_id;
  friend bool operator==(const ToolCallKey&, const ToolCallKey&) = default;
  friend bool operator<(const ToolCallKey& a, const ToolCallKey& b) {
    if (a.turn_id != b.turn_id) return a.turn_id < b.turn_id;
    return a.call_id < b.call_id;
  }
};

// The one-shot "done" signal of a serialised call. The sender fires it explicitly or by going away; the
// receiver's wait ends either way.
class DoneReceiver;
class DoneSender {
 public:
  DoneSender(DoneSender&&) noexcept = default;
  DoneSender& operator=(DoneSender&& other) noexcept;
  DoneSender(const DoneSender&) = delete;
  DoneSender& operator=(const DoneSender&) = delete;
  ~DoneSender();
  void fire();

  using Channel = boost::asio::experimental::channel<void(boost::system::error_code)>;

 private:
  friend std::pair<DoneSender, DoneReceiver> make_done_signal(boost::asio::any_io_executor executor);
  explicit DoneSender(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
  std::shared_ptr<Channel> channel_;
};

class DoneReceiver {
 public:
  // Completes once the signal has fired or its sender is gone, or when the wait is cancelled.
  boost::asio::awaitable<void> wait();

 private:
  friend std::pair<DoneSender, DoneReceiver> make_done_signal(boost::asio::any_io_executor executor);
  explicit DoneReceiver(std::shared_ptr<DoneSender::Channel> channel) : channel_(std::move(channel)) {}
  std::shared_ptr<DoneSender::Channel> channel_;
};

std::pair<DoneSender, DoneReceiver> make_done_signal(boost::asio::any_io_executor executor);

// A serialised call's place in the order: the signal of the call before it (none for the first) and its
// own signal for the call after it.
struct SerialisationPair {
  std::optional<DoneReceiver> predecessor;
  DoneSender done;
};

// The signal of the most recently started serialised call.
using SequenceSlot = std::optional<DoneReceiver>;

// What the loop keeps of a running call's task: the means to abort it.
class ToolTaskHandle {
 public:
  explicit ToolTaskHandle(std::shared_ptr<tools::DesktopToolLayer> layer) : layer_(std::move(layer)) {}
  // Requests the tool's stop and cancels the task's pending wait; the task then ends without a completion.
  void abort();
  // Requests the tool's stop only (its deadline passed); the task still reports the call.
  void request_stop();
  bool aborted() const { return aborted_; }
  // The task has ended; an abort then only marks it, its cancellation slot having nothing left to cancel.
  void mark_finished() { finished_ = true; }
  std::stop_token stop_token() const { return stop_.get_token(); }
  boost::asio::cancellation_slot cancellation_slot() { return signal_.slot(); }
  tools::DesktopToolLayer& layer() { return *layer_; }

 private:
  std::shared_ptr<tools::DesktopToolLayer> layer_;
  boost::asio::cancellation_signal signal_;
  std::stop_source stop_;
  bool aborted_ = false;
  bool finished_ = false;
};

using RunningToolCalls = std::map<ToolCallKey, std::shared_ptr<ToolTaskHandle>>;
using CancelledToolCalls = std::set<ToolCallKey>;

// What a task hands to the loop when its call is over.
struct ToolCompletion {
  std::optional<tools::ToolTraceContext> trace_context;
  std::string call_id;
  std::string tool_name;
  tools::ToolOutcome outcome;
  Uuid turn_id{};
};

// The bounded queue from the tasks to the session loop.
class ToolCompletionQueue {
 public:
  explicit ToolCompletionQueue(boost::asio::any_io_executor executor,
                               std::size_t capacity = kToolCompletionQueueCapacity);
  // Waits for room; false when the queue is closed or the wait was cancelled (the completion is dropped).
  boost::asio::awaitable<bool> push(ToolCompletion completion);
  // The oldest completion, waiting for one; nothing once the queue is closed. Cancelling the wait loses
  // nothing.
  boost::asio::awaitable<std::optional<ToolCompletion>> next();
  // The oldest completion if one is queued now.
  std::optional<ToolCompletion> try_next();
  // Tells `waker` (held weakly, replacing the last one) whenever a completion has been queued.
  void watch(const std::shared_ptr<util::ChannelWaker>& waker) { waker_ = waker; }
  // Ends the queue: waiting tasks give up and what is queued is dropped.
  void close();
  bool is_open() const { return channel_.is_open(); }

 private:
  boost::asio::experimental::channel<void(boost::system::error_code, ToolCompletion)> channel_;
  std::weak_ptr<util::ChannelWaker> waker_;
};

// The session-wide tool state, created with the session.
struct ToolCallState {
  ToolCallState(boost::asio::any_io_executor executor, agent_host::AgentSettings settings,
                std::shared_ptr<tools::DesktopToolLayer> tool_layer);
  ToolCallState(const ToolCallState&) = delete;
  ToolCallState& operator=(const ToolCallState&) = delete;
  // Aborts the calls still running and closes the completion queue, so that no tool of an ended session
  // goes on acting.
  ~ToolCallState();

  boost::asio::any_io_executor executor;
  RunningToolCalls running;
  CancelledToolCalls cancelled;
  SequenceSlot sequence_slot;
  std::shared_ptr<ToolCompletionQueue> completions;
  // The backend's "desktop_tools" flag.
  bool desktop_tools_allowed = false;
  // "desktop_tools" and "native_computer_use" were both set.
  bool native_computer_use_negotiated = false;
  // The outside computer-use tool, when the session runs it; calls see it only once the loop has sent
  // `computer_use.configure` and set `computer_use_configured`.
  std::shared_ptr<tools::LcuTool> lcu_tool;
  bool computer_use_configured = false;
  // Every call gets its own copy.
  agent_host::AgentSettings settings;
  std::shared_ptr<tools::DesktopToolLayer> tool_layer;
};

// What the tool calls touch of the loop's active turn.
struct ActiveTurnView {
  const Uuid& id;
  std::uint64_t& tool_requests;
  std::shared_ptr<tools::LcuTurnContext>& lcu_context;
};

// Queues one message on the voice socket (voice_socket::send_json in the session).
using SendJson = std::function<boost::asio::awaitable<Result<void>>(const json::Value&)>;

struct ToolSession {
  std::string_view session_id;
  std::optional<ActiveTurnView> active_turn;
  ToolCallState& tools;
  const std::optional<diagnostic_trace::DiagnosticTrace>& trace;
  runtime_state::RuntimeState& runtime_state;
  SendJson send_json;
};

// Everything one call's task owns.
struct ToolCallTask {
  std::shared_ptr<ToolTaskHandle> handle;
  std::string name;
  json::Value arguments;
  Uuid turn_id{};
  std::string call_id;
  std::string session_id;
  std::chrono::milliseconds deadline = kDefaultToolDeadline;
  bool desktop_tools_allowed = false;
  bool native_computer_use_negotiated = false;
  bool is_computer_use = false;
  bool is_js = false;
  std::shared_ptr<tools::LcuTool> lcu_tool;  // only when the call sees it
  std::shared_ptr<tools::LcuTurnContext> lcu_context;
  std::optional<SerialisationPair> serialisation;
  std::optional<tools::ToolTraceContext> trace_context;
  agent_host::AgentSettings settings;
  std::shared_ptr<ToolCompletionQueue> completions;
};

// Accepts the request and starts its task, or refuses it (an inactive turn, a running or cancelled key);
// a refusal sends nothing.
void handle_tool_request(ToolSession& session, const voice_messages::ToolRequest& request);

// `tool.cancel`: the call is aborted if it runs and will get no `tool.result`.
void handle_tool_cancel(ToolSession& session, const Uuid& turn_id, std::string_view call_id,
                        std::string_view reason);

// Sends the `tool.result` of a finished call unless it was cancelled or its turn is over. An error is the
// send's, which ends the session.
boost::asio::awaitable<Result<void>> handle_tool_completion(ToolSession& session, ToolCompletion completion);

// The body of a call's task; its only output is one completion.
boost::asio::awaitable<void> execute_desktop_tool(ToolCallTask task);

// Marks the key cancelled and aborts its task; true when a task was running.
bool cancel_tool_call(RunningToolCalls& running, CancelledToolCalls& cancelled, const ToolCallKey& key);
// Cancels every running call whose key passes the filter; how many there were.
std::size_t cancel_matching_tool_calls(RunningToolCalls& running, CancelledToolCalls& cancelled,
                                       const std::function<bool(const ToolCallKey&)>& filter);
std::size_t cancel_all_tool_calls(RunningToolCalls& running, CancelledToolCalls& cancelled);
// Forgets the cancelled keys of a turn that has ended.
void forget_cancelled_calls(CancelledToolCalls& cancelled, const Uuid& turn_id);

// The computer-task progress label of a tool call, if it shows one.
std::optional<std::string_view> tool_progress_label(std::string_view name, const json::Value& arguments);

// Nothing for a call that is not serialised; otherwise its place after the slot's call, and the slot now
// holds the new call's signal.
std::optional<SerialisationPair> tool_sequence_gate(bool serialise, SequenceSlot& slot,
                                                    boost::asio::any_io_executor executor);

// Whether calls of this tool run one at a time, in the order they were accepted.
bool is_serialised_tool(std::string_view name);

// A call's time limit: deadlineMs when the request has it (at most 375 seconds), otherwise 40 seconds.
std::chrono::milliseconds tool_deadline(const std::optional<std::uint64_t>& deadline_ms);

}  // namespace nuvel::runtime::websocket_session
