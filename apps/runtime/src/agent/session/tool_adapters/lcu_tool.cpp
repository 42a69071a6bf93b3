/*
 * Routes a session's script calls to one shared helper and turns its replies into tool outcomes.
 * start_outside_computer_use starts the helper and wraps it for the session, which polls
 * readiness, takes the tool handle and closes the helper through that wrapper. The wrapper, the
 * tool and each open turn hold the same helper by shared pointer. A call is checked, queued with
 * its own reply channel, guarded, awaited and wrapped, in that order.
 */
#include "agent/session/tool_adapters/lcu_tool.hpp"

#include <chrono>
#include <string>
#include <utility>

#include "asio/coroutine_frames.hpp"

namespace nuvel::runtime::tool_adapters {

using computer_use::await_reply;
using computer_use::kMaxRequestLineBytes;
using computer_use::kOversizedRequest;
using computer_use::LcuCallGuard;
using computer_use::LcuHelper;
using computer_use::LcuReply;
using computer_use::LcuStartOptions;
using computer_use::LcuTurnGuard;
using computer_use::queue_request;
using computer_use::ReplyWait;
using computer_use::start_lcu_helper;
using computer_use::StartedLcuHelper;

namespace {

namespace asio = boost::asio;

// Ties a turn to this object's lifetime: the guard is a member, so it is destroyed when the last
// shared owner lets go, which may be a call still running.
class HelperTurn final : public tools::LcuTurnContext {
 public:
  HelperTurn(std::shared_ptr<LcuHelper> helper, std::string session_id, std::string turn_id)
      : guard_(std::move(helper), std::move(session_id), std::move(turn_id)) {}
  void mark_completed() override { guard_.set_stop(); }

 private:
  LcuTurnGuard guard_;
};

class HelperTool final : public tools::LcuTool {
 public:
  explicit HelperTool(std::shared_ptr<LcuHelper> helper) : helper_(std::move(helper)) {}

  // The ids are copied into strings because the returned context may outlive the buffers behind
  // the views.
  std::shared_ptr<tools::LcuTurnContext> open_lcu_turn(std::string_view session_id,
                                                       std::string_view turn_id) override {
    return std::make_shared<HelperTurn>(helper_, std::string(session_id), std::string(turn_id));
  }

  asio::awaitable<tools::ToolOutcome> run_lcu_session(std::shared_ptr<tools::LcuTurnContext> context,
                                                      tools::ToolCall call) override {
    (void)context;  // held for the call's duration, so the turn cannot end under it
    // Refused before anything is queued, so the helper does not hear of a call with another name.
    if (!tools::is_js_tool(call.name)) co_return fail(std::string(kUnsupportedLcuTool));
    json::Value message = json::Object{};
    message.set("type", "call");
    message.set("id", call.call_id);
    message.set("sessionId", call.session_id);
    message.set("turnId", call.turn_id);
    message.set("name", call.name);
    message.set("arguments", std::move(call.arguments));
    // The helper would take such a line for a fault of the runtime and end the whole session with it.
    if (json::to_compact(message).size() > kMaxRequestLineBytes)
      co_return fail(std::string(kOversizedRequest));

    // Room for one value is enough: the sender travels with this request alone and the receiver
    // stays here.
    auto [reply_sender, reply_receiver] = util::make_channel<LcuReply>(1);
    if (!queue_request(helper_->sender(), std::move(message), std::move(reply_sender)))
      co_return fail(std::string(kLcuUnavailable));
    // Made only once the request is queued, so a refused call gets no guard. As a local it is
    // destroyed on each return below, and also if the coroutine is destroyed while it is
    // suspended.
    const LcuCallGuard guard(call.call_id, helper_->sender());
    // There is no deadline here: the wait ends through a reply, a closed channel or call.stop.
    ReplyWait waited =
        co_await await_reply(reply_receiver, std::chrono::steady_clock::time_point::max(), call.stop);
    if (waited.stopped) co_return fail(std::string(kLcuCallCancelled));
    if (!waited.reply) co_return fail(std::string(kLcuClosed));
    // reply is an optional around a result, so its presence must be tested above before this line
    // looks inside. The helper's own error is passed on as the outcome.
    if (!*waited.reply) co_return waited.reply->error();
    json::Value data = json::Object{};
    data.set("mcp", std::move(**waited.reply));
    json::Value result = json::Object{};
    result.set("ok", true);
    result.set("summary", std::string(kLcuResultSummary));
    result.set("data", std::move(data));
    co_return result;
  }

 private:
  std::shared_ptr<LcuHelper> helper_;
};

class StartedHelper final : public websocket_session::OutsideComputerUse {
 public:
  explicit StartedHelper(StartedLcuHelper started)
      : helper_(std::move(started.helper)), ready_(std::move(started.ready)), tool_(make_lcu_tool(helper_)) {}

  Readiness try_readiness(json::Object& contract) override {
    // Receiving comes before the closed check, so a contract that was queued just before the
    // channel closed is still delivered. The contract is moved out to the caller, who has to keep
    // it.
    if (auto ready = ready_.try_receive()) {
      contract = std::move(*ready);
      return Readiness::contract;
    }
    return ready_.is_closed() ? Readiness::ended_without_contract : Readiness::pending;
  }

  asio::awaitable<void> close(std::chrono::milliseconds deadline) override {
    co_await helper_->close(deadline);
  }

  std::shared_ptr<tools::LcuTool> tool() override { return tool_; }

 private:
  std::shared_ptr<LcuHelper> helper_;
  util::Receiver<json::Object> ready_;
  std::shared_ptr<tools::LcuTool> tool_;
};

}  // namespace

std::shared_ptr<tools::LcuTool> make_lcu_tool(std::shared_ptr<LcuHelper> helper) {
  return std::make_shared<HelperTool>(std::move(helper));
}

Result<std::unique_ptr<websocket_session::OutsideComputerUse>> start_outside_computer_use(
    const asio::any_io_executor& executor, const LcuStartOptions& options) {
  auto started = start_lcu_helper(executor, options);
  // Two layers are unwrapped: a failed start returns its error, while a successful start without a
  // helper becomes a null pointer inside a successful result. Callers must test both.
  if (!started) return started.error();
  if (!*started) return std::unique_ptr<websocket_session::OutsideComputerUse>();
  return std::unique_ptr<websocket_session::OutsideComputerUse>(
      std::make_unique<StartedHelper>(std::move(**started)));
}

}  // namespace nuvel::runtime::tool_adapters
