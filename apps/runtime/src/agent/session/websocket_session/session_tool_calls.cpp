// The session loop's tool calls on top of tool_calls.hpp: the loop's ToolCalls seam, answered by the
// session-wide ToolCallState and a ToolSession view of the loop built for each call into it.
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "agent/session/websocket_session/session_loop.hpp"
#include "agent/session/websocket_session/session_services.hpp"
#include "agent/session/websocket_session/tool_calls.hpp"
#include "asio/coroutine_frames.hpp"

namespace nuvel::runtime::websocket_session {
namespace {

// Keeps one ToolCallState for the whole session, while the ToolSession view is built anew for each
// entry and must not outlast it, since it refers to this state and to the loop.
class SessionToolCalls final : public ToolCalls {
 public:
  explicit SessionToolCalls(const ToolCallsSetup& setup)
      : state_(setup.executor, setup.settings, setup.tools.desktop_tools()) {
    state_.desktop_tools_allowed = setup.desktop_tools_allowed;
    state_.native_computer_use_negotiated = setup.native_computer_use;
    if (setup.outside_computer_use) state_.lcu_tool = setup.outside_computer_use->tool();
  }

  void handle_request(SessionLoop& session, voice_messages::ToolRequest request) override {
    ToolSession view = view_of(session);
    handle_tool_request(view, request);
  }

  void handle_cancel(SessionLoop& session, const voice_messages::ToolCancel& cancel) override {
    ToolSession view = view_of(session);
    handle_tool_cancel(view, cancel.turn_id, cancel.call_id, cancel.reason);
  }

  // Asking has an effect: the completion is taken off the queue and parked in waiting_. Further
  // calls find it there and take no second one, so the order of the queue is kept.
  bool completion_waiting() override {
    if (!waiting_) waiting_ = state_.completions->try_next();
    return waiting_.has_value();
  }

  void watch_completions(const std::shared_ptr<util::ChannelWaker>& waker) override {
    state_.completions->watch(waker);
  }

  boost::asio::awaitable<Result<void>> handle_next_completion(SessionLoop& session) override {
    // Goes through completion_waiting so that a parked completion is answered before a queued one;
    // with neither, the call succeeds and sends nothing.
    if (!completion_waiting()) co_return Result<void>();
    ToolCompletion completion = std::move(*waiting_);
    // A moved-from optional still has a value, so without this reset the next call would answer an
    // emptied completion. It comes before the await, so the slot is free while the send waits.
    waiting_.reset();
    ToolSession view = view_of(session);
    co_return co_await handle_tool_completion(view, std::move(completion));
  }

  std::size_t cancel_all() override { return cancel_all_tool_calls(state_.running, state_.cancelled); }

  std::size_t cancel_matching(const voice_messages::Uuid& turn_id) override {
    const std::function<bool(const ToolCallKey&)> of_turn = [turn_id](const ToolCallKey& key) {
      return key.turn_id == turn_id;
    };
    return cancel_matching_tool_calls(state_.running, state_.cancelled, of_turn);
  }

  void forget_cancelled(const voice_messages::Uuid& turn_id) override {
    forget_cancelled_calls(state_.cancelled, turn_id);
  }

  // Running calls are left alone; just the marks go.
  void forget_all_cancelled() override { state_.cancelled.clear(); }

 private:
  // Copies the loop's present state into the view, so a view must be made after the loop has
  // changed its turn or its configuration, not before.
  ToolSession view_of(SessionLoop& session) {
    // A call sees the outside computer-use tool only once the loop has sent its configuration.
    state_.computer_use_configured = session.computer_use_configured;
    std::optional<ActiveTurnView> turn;
    if (session.active_turn) {
      turn.emplace(ActiveTurnView{session.active_turn->turn_id, session.active_turn->tool_requests,
                                  session.active_turn->lcu_context});
    }
    // Holds the loop by reference, so the loop must outlive the send.
    SendJson send = [&session](const json::Value& message) {
      return voice_socket::send_json(session.socket, message);
    };
    return ToolSession{session.socket.session_id(), std::move(turn), state_,
                       session.socket.trace(),      session.state,   std::move(send)};
  }

  ToolCallState state_;
  std::optional<ToolCompletion> waiting_;
};

}  // namespace

std::unique_ptr<ToolCalls> make_session_tool_calls(const ToolCallsSetup& setup) {
  return std::make_unique<SessionToolCalls>(setup);
}

}  // namespace nuvel::runtime::websocket_session
