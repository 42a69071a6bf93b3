/*
 * Carries a backend tool call from its request to its tool.result. handle_tool_request checks the
 * request and spawns execute_desktop_tool, which waits for its predecessor in the chain of
 * serialised calls, runs the tool against a deadline and pushes a completion;
 * handle_tool_completion turns that into the message sent back. ToolCallState holds what they
 * share: the running map, the cancelled set, the queue and the slot that links the chain.
 * Cancelling moves a key from running to cancelled, so a completion already queued is dropped when
 * taken. Nothing here locks these maps, so callers must stay on one thread.
 */
#include "agent/session/websocket_session/tool_calls.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <utility>
#include <vector>

#include "agent/session/websocket_session/tool_payload.hpp"
#include "asio/coroutine_frames.hpp"
#include "support/log.hpp"
#include "support/log_text.hpp"

namespace nuvel::runtime::websocket_session {
namespace {

namespace asio = boost::asio;
using error_code = boost::system::error_code;
using std::chrono::steady_clock;

constexpr std::string_view kToolCallsLogTarget = "nuvel_runtime::agent::websocket_session";
// Errors arrive as a value in the result instead of an exception, so a cancelled or closed wait is
// an ordinary return that the caller has to look at.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// Passed by name into awaited calls: g++ 12 mishandles temporaries made by a braced list inside a co_await
// expression.
const error_code kNoError;

constexpr std::string_view kDisabledByPolicy = "desktop tools are disabled by backend policy";
constexpr std::string_view kNotNegotiated = "Native computer use was not negotiated for this PC.";
constexpr std::string_view kNotConfigured = "Computer use is not configured on this PC.";
constexpr std::string_view kOverLimit = "Desktop tool result exceeded the protocol limit.";

// A missing text still gives a value, so the record keeps the key whether or not the backend sent
// the field.
json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value();
}

json::Value optional_number(const std::optional<std::uint64_t>& number) {
  return number ? json::Value(*number) : json::Value();
}

// The identifying fields that every request and result record of a call begins with.
json::Object call_fields(std::string_view session_id, const std::string& turn_id,
                         const std::optional<std::string>& model_round_id,
                         const std::optional<std::string>& tool_batch_id, std::string_view call_id,
                         const std::optional<std::uint64_t>& sequence, std::string_view tool_name) {
  json::Object fields;
  fields["session_id"] = json::Value(session_id);
  fields["turn_id"] = json::Value(turn_id);
  fields["model_round_id"] = optional_text(model_round_id);
  fields["tool_batch_id"] = optional_text(tool_batch_id);
  fields["call_id"] = json::Value(call_id);
  fields["sequence"] = optional_number(sequence);
  fields["tool_name"] = json::Value(tool_name);
  return fields;
}

json::Object call_fields(const tools::ToolTraceContext& context) {
  return call_fields(context.session_id, context.turn_id, context.model_round_id, context.tool_batch_id,
                     context.call_id, context.sequence, context.tool_name);
}

// Typed text, paths and queries of the native tools reach the trace only as summaries.
json::Value trace_arguments(tools::DesktopToolLayer& layer, std::string_view name,
                            const json::Value& arguments) {
  if (name == "run_powershell") return layer.summarize_powershell_arguments_for_trace(arguments);
  if (tools::is_computer_use_tool(name) || tools::is_direct_tool(name))
    return layer.summarize_direct_tool_arguments_for_trace(name, arguments);
  // A name that matches none of the tests above is traced with its arguments in full, so a new
  // tool with private input needs a case of its own here and in trace_result.
  return arguments;
}

json::Value trace_result(tools::DesktopToolLayer& layer, std::string_view name, const json::Value& result) {
  if (name == "run_powershell") return layer.summarize_powershell_result_for_trace(result);
  if (name == "screen_observe") return layer.summarize_screenshot_result_for_trace(result);
  if (tools::is_computer_use_tool(name) || tools::is_direct_tool(name))
    return layer.summarize_direct_tool_result_for_trace(name, result);
  return result;
}

// Only a boolean false under "ok" counts: {"ok": false} is a failure, while {"ok": "false"}, an
// object without "ok" and a value that is no object are not.
bool is_reported_failure(const json::Value& value) {
  const json::Value* ok = value.is_object() ? value.find("ok") : nullptr;
  return ok != nullptr && ok->is_bool() && !ok->as_bool();
}

// A call can fail in two ways: the outcome holds an error, or the tool returned a value that
// itself says "ok": false. Both are logged as failed.
std::string_view outcome_label(const tools::ToolOutcome& outcome) {
  if (!outcome || is_reported_failure(*outcome)) return "failed";
  return "succeeded";
}

std::string key_text(const std::string& turn_id, std::string_view call_id, std::string_view name) {
  // The call id and the name are the backend's: escaped, so that they cannot forge log lines.
  return "turn_id=" + turn_id + " call_id=" + logging::outside_text(call_id) +
         " tool=" + logging::outside_text(name);
}

// The pointer must not be null, as rethrowing a null exception_ptr is undefined; the callers test
// it first. Something thrown that is not a std::exception ends as "unknown error".
std::string exception_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown error";
}

// Waits out the call's time limit; when it passes, the tool is told to stop before its pending wait is
// cancelled, so that work running outside the coroutine ends too.
asio::awaitable<bool> watch_deadline(asio::steady_timer& timer, std::shared_ptr<ToolTaskHandle> handle) {
  auto [error] = co_await timer.async_wait(kAwait);
  // An error means that the timer was cancelled because the tool ended first, so the limit did not
  // pass.
  if (error) co_return false;
  handle->request_stop();
  co_return true;
}

// Picks the way to run the call from the flags fixed when the request was taken. The task is held
// by reference and must stay alive until the tool has ended; execute_desktop_tool keeps it in its
// own frame.
asio::awaitable<tools::ToolOutcome> dispatch(const ToolCallTask& task) {
  tools::ToolCall call;
  call.name = task.name;
  call.arguments = task.arguments;
  call.turn_id = voice_messages::uuid_text(task.turn_id);
  call.call_id = task.call_id;
  call.session_id = task.session_id;
  call.trace_context = task.trace_context;
  // Coroutine cancellation does not reach work that a tool runs elsewhere; this token does, and
  // both the deadline and an abort set it.
  call.stop = task.handle->stop_token();
  if (task.is_computer_use) {
    // Refusals are returned as outcomes, not thrown, so the backend receives this text as the
    // call's result.
    if (!task.native_computer_use_negotiated) co_return fail(std::string(kNotNegotiated));
    co_return co_await task.handle->layer().execute_computer_use_tool(std::move(call));
  }
  if (task.is_js) {
    if (!task.lcu_tool) co_return fail(std::string(kNotConfigured));
    co_return co_await task.lcu_tool->run_lcu_session(task.lcu_context, std::move(call));
  }
  co_return co_await task.handle->layer().execute_desktop_tool(std::move(call), task.settings);
}

// Runs the dispatch under what is left of the deadline. Completes only once the dispatch has ended, also
// when the limit passed or the task was aborted: a tool is never reported as failed while it still acts.
// Past the limit the outcome is the deadline error, unless the tool returned its result value all the
// same.
asio::awaitable<tools::ToolOutcome> run_with_deadline(const ToolCallTask& task,
                                                      steady_clock::time_point started) {
  using asio::experimental::make_parallel_group;
  using asio::experimental::wait_for_one;
  const auto executor = co_await asio::this_coro::executor;
  // The time already spent since `started` is taken off. With a deadline of 5000 ms and 2000 ms
  // spent waiting for the predecessor, 3000 ms are left; after 6000 ms of waiting the difference
  // is -1000 ms and is raised to zero, so the timer expires at once.
  const auto limit = std::max<steady_clock::duration>(steady_clock::duration::zero(),
                                                      task.deadline - (steady_clock::now() - started));
  asio::steady_timer timer(executor, limit);
  // The first of the two to end makes the group cancel the other, and the group completes when
  // both have ended. If the tool ends first, the timer is cancelled and deadline_passed is false;
  // if the timer ends first, the tool is cancelled and this line still waits for it to unwind.
  auto [order, dispatch_error, outcome, deadline_error, deadline_passed] =
      co_await make_parallel_group(
          asio::co_spawn(executor, dispatch(task), asio::deferred),
          asio::co_spawn(executor, watch_deadline(timer, task.handle), asio::deferred))
          .async_wait(wait_for_one(), asio::use_awaitable);
  (void)order;
  (void)deadline_error;
  // A tool that still produced its result value got its work done before it saw the stop (the contract of
  // the tool layer); reporting a failure then would hide an effect that happened.
  const bool produced_value = !dispatch_error && outcome;
  // Tested before dispatch_error because a tool cancelled by the deadline may end with an
  // exception, which would otherwise be reported as a plain tool failure.
  if (deadline_passed && !produced_value) {
    // A computer-use action may have stopped halfway, so the last observation and target are
    // dropped, as they are on a cancel.
    if (task.is_computer_use) {
      task.handle->layer().clear_latest_observation();
      task.handle->layer().clear_input_target();
    }
    // This is the time left when the tool was started, not the requested deadline: 3000 ms in the
    // example above.
    const auto limit_ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
    co_return fail("Desktop tool exceeded its " + std::to_string(limit_ms) + " ms execution deadline.");
  }
  if (dispatch_error) co_return fail("desktop tool failed: " + exception_text(dispatch_error));
  // A structured binding is not moved implicitly on return, so the move has to be written out.
  co_return std::move(outcome);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Signals, handles and the completion queue
// ---------------------------------------------------------------------------------------------------------

DoneSender& DoneSender::operator=(DoneSender&& other) noexcept {
  // Without this test a self-assignment would fire the signal and lose the channel. Otherwise the
  // old signal fires first, so whoever waits on it is not left hanging when it is replaced.
  if (this != &other) {
    fire();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

// Destruction counts as done, so a task that throws or returns early does not leave its successor
// waiting for good.
DoneSender::~DoneSender() { fire(); }

// Closing is the signal: a waiting receiver completes at once, and a later one finds the channel closed.
void DoneSender::fire() {
  // The channel is let go after the first call, so firing by hand and again from the destructor
  // does no harm.
  if (!channel_) return;
  channel_->close();
  channel_.reset();
}

asio::awaitable<void> DoneReceiver::wait() {
  // A receiver without a channel has nothing to wait for and returns at once.
  if (!channel_ || !channel_->is_open()) co_return;
  // The close itself arrives as an error, so the error tells nothing and is ignored. A cancelled
  // wait returns the same way, and the caller has to check for an abort itself.
  auto [error] = co_await channel_->async_receive(kAwait);
  (void)error;
}

std::pair<DoneSender, DoneReceiver> make_done_signal(asio::any_io_executor executor) {
  // Both ends share the channel, so either may be destroyed first.
  auto channel = std::make_shared<DoneSender::Channel>(std::move(executor), 1);
  return {DoneSender(channel), DoneReceiver(channel)};
}

// Asks the tool to stop but leaves the coroutine's waits alone, so the task can still deliver a
// result. abort goes further and cancels the waits.
void ToolTaskHandle::request_stop() { stop_.request_stop(); }

void ToolTaskHandle::abort() {
  if (aborted_) return;
  // Set before the signal is emitted, because a wait that is cancelled resumes into code that
  // reads this mark to tell an abort from a normal end.
  aborted_ = true;
  stop_.request_stop();
  // A finished task has no wait left to cancel.
  if (!finished_) signal_.emit(asio::cancellation_type::terminal);
}

ToolCompletionQueue::ToolCompletionQueue(asio::any_io_executor executor, std::size_t capacity)
    : channel_(executor, capacity) {}

// Waits while the queue is full, which holds the finished task back. False means that the
// completion was not queued, because the queue was closed or the wait was cancelled.
asio::awaitable<bool> ToolCompletionQueue::push(ToolCompletion completion) {
  if (!channel_.is_open()) co_return false;
  auto [error] = co_await channel_.async_send(kNoError, std::move(completion), kAwait);
  // Notified after the send, so a woken loop finds the completion in the queue. The queue does not
  // keep the waker alive, and one that has gone is skipped.
  if (auto waker = waker_.lock()) waker->notify();
  co_return !error;
}

asio::awaitable<std::optional<ToolCompletion>> ToolCompletionQueue::next() {
  auto [error, completion] = co_await channel_.async_receive(kAwait);
  if (error) co_return std::nullopt;
  co_return std::move(completion);
}

// Never waits. try_receive runs the handler before it returns or not at all, so the capture by
// reference holds, and an empty queue leaves `out` empty.
std::optional<ToolCompletion> ToolCompletionQueue::try_next() {
  std::optional<ToolCompletion> out;
  channel_.try_receive([&](error_code error, ToolCompletion completion) {
    if (!error) out = std::move(completion);
  });
  return out;
}

void ToolCompletionQueue::close() {
  // Cancelling first completes the waiting senders too, which closing alone leaves pending.
  channel_.cancel();
  channel_.close();
}

ToolCallState::ToolCallState(asio::any_io_executor ex, agent_host::AgentSettings agent_settings,
                             std::shared_ptr<tools::DesktopToolLayer> layer)
    : executor(ex),
      completions(std::make_shared<ToolCompletionQueue>(ex)),
      settings(std::move(agent_settings)),
      tool_layer(std::move(layer)) {}

// Tasks may still be unwinding after this. They share ownership of the queue, their handle and the
// tool layer, so they do not reach back into this object, and the closed queue refuses a late
// completion.
ToolCallState::~ToolCallState() {
  for (auto& entry : running) entry.second->abort();
  running.clear();
  completions->close();
}

// ---------------------------------------------------------------------------------------------------------
// Requests
// ---------------------------------------------------------------------------------------------------------

void handle_tool_request(ToolSession& session, const voice_messages::ToolRequest& request) {
  // The two early returns below, for an inactive turn and for a repeated call id, start nothing
  // and send no tool.result. A refusal by policy or by missing configuration is instead made in
  // the task and does reach the backend.
  ToolCallState& state = session.tools;
  tools::DesktopToolLayer& layer = *state.tool_layer;
  const std::string turn_text = voice_messages::uuid_text(request.turn_id);
  const std::string keys = key_text(turn_text, request.call_id, request.name);

  if (!session.active_turn || session.active_turn->id != request.turn_id) {
    if (session.trace) {
      json::Object fields =
          call_fields(session.session_id, turn_text, request.model_round_id, request.tool_batch_id,
                      request.call_id, request.sequence, request.name);
      // As the backend sent them: the trace writer redacts the arguments of a refused request.
      fields["arguments"] = request.arguments;
      fields["ignored"] = json::Value(true);
      fields["stale_reason"] = json::Value("inactive_turn");
      session.trace->record_desktop("tool.request.received", json::Value(std::move(fields)));
    }
    logging::log_warn(kToolCallsLogTarget,
                      "zo_ruda_trace event=tool_request_ignored " + keys + " reason=inactive_turn");
    return;
  }

  ActiveTurnView& turn = *session.active_turn;
  // Counted before the duplicate check, so a repeated call id raises the number too.
  ++turn.tool_requests;

  // Made only when the session is traced. It travels with the task and its completion, so the
  // later result records carry the same identifying fields as the request.
  std::optional<tools::ToolTraceContext> trace_context;
  if (session.trace) {
    trace_context = tools::ToolTraceContext{std::string(session.session_id),
                                            turn_text,
                                            request.model_round_id,
                                            request.tool_batch_id,
                                            request.call_id,
                                            request.sequence,
                                            request.name};
    json::Object fields = call_fields(*trace_context);
    fields["arguments"] = trace_arguments(layer, request.name, request.arguments);
    fields["deadline_ms"] = optional_number(request.deadline_ms);
    session.trace->record_desktop("tool.request.received", json::Value(std::move(fields)));
  }
  logging::log_info(kToolCallsLogTarget, "zo_ruda_trace event=tool_request_received " + keys +
                                             " sequence=" + std::to_string(turn.tool_requests));

  if (auto label = tool_progress_label(request.name, request.arguments))
    session.runtime_state.record_computer_task_progress(turn_text, *label);

  const bool is_computer_use = tools::is_computer_use_tool(request.name);
  const bool is_js = tools::is_js_tool(request.name);
  // Until the configuration has been sent the tool stays null here, and a js call is answered with
  // the "not configured" error.
  std::shared_ptr<tools::LcuTool> lcu_tool = state.computer_use_configured ? state.lcu_tool : nullptr;
  // Opened only when the turn has no context yet, so a later js call keeps the one already there.
  if (is_js && !turn.lcu_context && lcu_tool)
    turn.lcu_context = lcu_tool->open_lcu_turn(session.session_id, turn_text);

  ToolCallTask task;
  task.settings = state.settings;
  task.session_id = std::string(session.session_id);
  task.deadline = tool_deadline(request.deadline_ms);

  ToolCallKey key{request.turn_id, request.call_id};
  // The cancelled set is searched too because a cancel may come before its request:
  // cancel_tool_call marks the key even when nothing runs, and the request that follows is then
  // stopped here.
  if (state.running.contains(key) || state.cancelled.contains(key)) {
    logging::log_warn(kToolCallsLogTarget,
                      "zo_ruda_trace event=tool_request_ignored " + keys + " reason=duplicate_call_id");
    return;
  }

  // Shared by the running map, the task and its completion handler, so a cancel may drop the map's
  // entry while the task is still unwinding.
  auto handle = std::make_shared<ToolTaskHandle>(state.tool_layer);
  task.handle = handle;
  task.name = request.name;
  // Copied, because the request is a reference and the task goes on after this function has
  // returned.
  task.arguments = request.arguments;
  task.turn_id = request.turn_id;
  task.call_id = request.call_id;
  task.desktop_tools_allowed = state.desktop_tools_allowed;
  task.native_computer_use_negotiated = state.native_computer_use_negotiated;
  task.is_computer_use = is_computer_use;
  task.is_js = is_js;
  task.lcu_tool = std::move(lcu_tool);
  task.lcu_context = turn.lcu_context;
  // Called in the order in which requests arrive, since the order of these calls is the order of
  // the chain.
  task.serialisation =
      tool_sequence_gate(is_serialised_tool(request.name), state.sequence_slot, state.executor);
  task.trace_context = std::move(trace_context);
  task.completions = state.completions;

  // Binding the slot is what lets abort() cancel the coroutine's pending wait. The slot belongs to
  // the handle, so the handler keeps the handle alive until the coroutine has ended.
  asio::co_spawn(
      state.executor, execute_desktop_tool(std::move(task)),
      asio::bind_cancellation_slot(handle->cancellation_slot(), [handle](std::exception_ptr error) {
        // From here on abort() no longer emits to the slot, whether the task ended well or with an
        // exception.
        handle->mark_finished();
        if (error)
          logging::log_error(kToolCallsLogTarget,
                             "desktop tool task failed: " + logging::outside_text(exception_text(error)));
      }));
  state.running.emplace(std::move(key), std::move(handle));
}

// A name that matches takes a place in the chain of tool_sequence_gate; other tools start at once
// and may overlap with those in it.
bool is_serialised_tool(std::string_view name) {
  return name == "run_powershell" || name == "screen_observe" || tools::is_computer_use_tool(name) ||
         tools::is_js_tool(name) || tools::is_direct_tool(name);
}

// Compared as unsigned before the conversion, because a huge backend value would not fit the
// signed millisecond count. A missing deadline gives the default, and 0 is kept, so such a call
// reaches its limit as soon as it starts.
std::chrono::milliseconds tool_deadline(const std::optional<std::uint64_t>& deadline_ms) {
  if (!deadline_ms) return kDefaultToolDeadline;
  return *deadline_ms >= static_cast<std::uint64_t>(kMaxToolDeadline.count())
             ? kMaxToolDeadline
             : std::chrono::milliseconds(*deadline_ms);
}

std::optional<SerialisationPair> tool_sequence_gate(bool serialise, SequenceSlot& slot,
                                                    asio::any_io_executor executor) {
  if (!serialise) return std::nullopt;
  auto [done, receiver] = make_done_signal(std::move(executor));
  // The old receiver is taken out before the new one goes in; the other way round a call would
  // wait for itself. For calls A, B and C: A finds the slot empty and leaves its receiver, B takes
  // A's and leaves its own, and C takes B's.
  SerialisationPair pair{std::move(slot), std::move(done)};
  slot = std::move(receiver);
  return pair;
}

std::optional<std::string_view> tool_progress_label(std::string_view name, const json::Value& arguments) {
  if (name == "file_find" || name == "ui_inspect" || name == "window_list" || name == "screen_observe" ||
      name == "system_get_volume")
    return "observing";
  if (name == "ui_action" || name == "run_powershell") return "acting";
  if (name == "window_focus") return "focusing";
  // Decided by the action: {"action": "open"} gives "launching" and {"action": "focus"} gives
  // "focusing". Another action, a missing one or one that is not text gives "observing".
  if (name == "app_control") {
    const json::Value* action = arguments.is_object() ? arguments.find("action") : nullptr;
    if (action != nullptr && action->is_string()) {
      if (action->as_string() == "focus") return "focusing";
      if (action->as_string() == "open") return "launching";
    }
    return "observing";
  }
  // Comes after the named tools, because one that also counts as a direct tool would otherwise be
  // labelled "acting".
  if (tools::is_direct_tool(name)) return "acting";
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------------------
// The call's task
// ---------------------------------------------------------------------------------------------------------

asio::awaitable<void> execute_desktop_tool(ToolCallTask task) {
  // An abort shows as a cancelled wait and the handle's mark, looked at after every wait.
  co_await asio::this_coro::throw_if_cancelled(false);
  // Taken before the wait for the predecessor, so time spent in the chain uses up the deadline and
  // counts in latency_ms.
  const auto started = steady_clock::now();
  const ToolTaskHandle& handle = *task.handle;
  if (handle.aborted()) co_return;
  if (task.serialisation && task.serialisation->predecessor) {
    co_await task.serialisation->predecessor->wait();
    if (handle.aborted()) co_return;
  }

  // Starts as the refusal, so a call that policy forbids runs no tool but still pushes a
  // completion and gets an answer.
  tools::ToolOutcome outcome = fail(std::string(kDisabledByPolicy));
  if (task.desktop_tools_allowed) outcome = co_await run_with_deadline(task, started);
  // An aborted call pushes no completion; the code that aborted it has already taken it out of the
  // running map.
  if (handle.aborted()) co_return;

  const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - started);
  logging::log_info(kToolCallsLogTarget,
                    "zo_ruda_trace event=tool_executed session_id=" + task.session_id + " " +
                        key_text(voice_messages::uuid_text(task.turn_id), task.call_id, task.name) +
                        " outcome=" + std::string(outcome_label(outcome)) +
                        " latency_ms=" + std::to_string(latency.count()));

  ToolCompletion completion;
  completion.trace_context = std::move(task.trace_context);
  completion.call_id = task.call_id;
  completion.tool_name = task.name;
  completion.outcome = std::move(outcome);
  completion.turn_id = task.turn_id;
  // A closed queue (the session is ending) or an abort while waiting for room drops the completion.
  co_await task.completions->push(std::move(completion));
  // Only now may the next serialised call start.
  if (task.serialisation) task.serialisation->done.fire();
}

// ---------------------------------------------------------------------------------------------------------
// Completions
// ---------------------------------------------------------------------------------------------------------

namespace {

// Everything of taking a completion up to its send: the `tool.result` to send, or nothing when the call
// was cancelled or its turn is over.
std::optional<json::Value> prepare_tool_result(ToolSession& session, const ToolCompletion& completion,
                                               const std::string& keys) {
  ToolCallState& state = session.tools;
  const ToolCallKey key{completion.turn_id, completion.call_id};
  const std::string turn_text = voice_messages::uuid_text(completion.turn_id);
  // Done before the checks, so the entry goes even when the result is then dropped. For a
  // cancelled call it has already gone, and the erase does nothing.
  state.running.erase(key);

  // The erase is test and clean-up in one. This happens when the task had already queued its
  // completion before the cancel came.
  if (state.cancelled.erase(key) > 0) {
    logging::log_info(kToolCallsLogTarget,
                      "zo_ruda_trace event=tool_result_ignored " + keys + " reason=cancelled");
    return std::nullopt;
  }
  // The turn may have ended or been replaced while the tool ran, and its result must not reach the
  // turn that is active now.
  if (!session.active_turn || session.active_turn->id != completion.turn_id) {
    if (session.trace && completion.trace_context) {
      json::Object fields = call_fields(*completion.trace_context);
      fields["stale_reason"] = json::Value("inactive_turn");
      session.trace->record_desktop("tool.result.ignored", json::Value(std::move(fields)));
    }
    logging::log_warn(kToolCallsLogTarget,
                      "zo_ruda_trace event=tool_result_ignored " + keys + " reason=inactive_turn");
    return std::nullopt;
  }

  session.runtime_state.record_computer_task_progress(turn_text, std::string_view("planning"));
  if (session.trace && completion.trace_context) {
    json::Object fields = call_fields(*completion.trace_context);
    bool success = false;
    json::Value result;
    if (completion.outcome) {
      const json::Value* ok = completion.outcome->is_object() ? completion.outcome->find("ok") : nullptr;
      // Follows the rule of is_reported_failure: without a boolean "ok", a returned value counts
      // as success.
      success = ok != nullptr && ok->is_bool() ? ok->as_bool() : true;
      result = *completion.outcome;
    } else {
      result.set("error", completion.outcome.error().message);
    }
    fields["success"] = json::Value(success);
    fields["result"] = trace_result(*state.tool_layer, completion.tool_name, result);
    session.trace->record_desktop("tool.result.ready", json::Value(std::move(fields)));
  }

  json::Value payload = completion.outcome ? tool_result_payload(*completion.outcome)
                                           : tool_error_payload(completion.outcome.error().message);
  payload.set("type", "tool.result");
  payload.set("turnId", turn_text);
  payload.set("callId", completion.call_id);
  // Measured after the type and ids are set, so they count towards the limit.
  if (json::to_compact(payload).size() > kMaxToolResultBytes) {
    // A reduced form is tried before the result is given up. Only the error payload gets its type
    // and ids set again, so the reduced one has to keep those it was given.
    if (auto reduced = visual_tool_result_payload(payload)) {
      payload = std::move(*reduced);
    } else {
      payload = tool_error_payload(kOverLimit);
      payload.set("type", "tool.result");
      payload.set("turnId", turn_text);
      payload.set("callId", completion.call_id);
    }
  }

  if (session.trace) {
    json::Object fields;
    fields["session_id"] = json::Value(session.session_id);
    fields["turn_id"] = json::Value(turn_text);
    fields["call_id"] = json::Value(completion.call_id);
    // Read from the final payload and not from the outcome, so a result replaced for its size is
    // traced in the form that goes out.
    const json::Value* ok = payload.find("ok");
    fields["success"] = ok != nullptr ? *ok : json::Value();
    fields["result"] = trimmed_tool_result_payload(payload);
    session.trace->record_desktop("tool.result.sent", json::Value(std::move(fields)));
  }

  return payload;
}

}  // namespace

// The completion is taken by value and lives in the coroutine's frame, while the session is a
// reference and must stay valid until the send has ended.
asio::awaitable<Result<void>> handle_tool_completion(ToolSession& session, ToolCompletion completion) {
  const std::string keys =
      key_text(voice_messages::uuid_text(completion.turn_id), completion.call_id, completion.tool_name);
  const std::optional<json::Value> payload = prepare_tool_result(session, completion, keys);
  // A dropped result is not an error; only a failed send is returned as one.
  if (!payload) co_return Result<void>();
  auto sent = co_await session.send_json(*payload);
  if (!sent) co_return sent.error();
  logging::log_info(kToolCallsLogTarget, "zo_ruda_trace event=tool_result_sent " + keys +
                                             " outcome=" + std::string(outcome_label(completion.outcome)));
  co_return Result<void>();
}

// ---------------------------------------------------------------------------------------------------------
// Cancellation
// ---------------------------------------------------------------------------------------------------------

void handle_tool_cancel(ToolSession& session, const Uuid& turn_id, std::string_view call_id,
                        std::string_view reason) {
  const std::string turn_text = voice_messages::uuid_text(turn_id);
  session.runtime_state.record_computer_task_progress(turn_text, std::nullopt);
  // False when the key is not in the running map, for instance because the request has not come
  // yet or its completion has already been taken. The cancel is remembered either way.
  const bool aborted = cancel_tool_call(session.tools.running, session.tools.cancelled,
                                        ToolCallKey{turn_id, std::string(call_id)});
  logging::log_info(kToolCallsLogTarget, "zo_ruda_trace event=tool_cancelled turn_id=" + turn_text +
                                             " call_id=" + logging::outside_text(call_id) +
                                             " reason=" + logging::outside_text(reason) +
                                             " task_aborted=" + (aborted ? "true" : "false"));
}

bool cancel_tool_call(RunningToolCalls& running, CancelledToolCalls& cancelled, const ToolCallKey& key) {
  // Marked even when nothing runs, so that a request still on its way is refused. An aborted task
  // queues nothing that would use up the mark, so it stays until the turn is forgotten or the set
  // is emptied.
  cancelled.insert(key);
  auto it = running.find(key);
  if (it == running.end()) return false;
  // Taken out of the entry first, since the erase destroys the entry and the handle is still
  // needed below.
  std::shared_ptr<ToolTaskHandle> handle = std::move(it->second);
  running.erase(it);
  // The assistant has to observe again: what it last saw may no longer hold after a half-done action.
  handle->layer().clear_latest_observation();
  handle->layer().clear_input_target();
  // Last, so that the map and the tool layer are already up to date if the cancellation resumes
  // the task at once.
  handle->abort();
  return true;
}

std::size_t cancel_matching_tool_calls(RunningToolCalls& running, CancelledToolCalls& cancelled,
                                       const std::function<bool(const ToolCallKey&)>& filter) {
  // The keys are collected first because cancel_tool_call erases from `running`, which would
  // invalidate the iterator of a loop over it.
  std::vector<ToolCallKey> keys;
  for (const auto& entry : running)
    if (filter(entry.first)) keys.push_back(entry.first);
  for (const ToolCallKey& key : keys) cancel_tool_call(running, cancelled, key);
  return keys.size();
}

// Counts just the calls still in the running map; one cancelled earlier has left it and is not
// counted again.
std::size_t cancel_all_tool_calls(RunningToolCalls& running, CancelledToolCalls& cancelled) {
  return cancel_matching_tool_calls(running, cancelled, [](const ToolCallKey&) { return true; });
}

// Meant for a turn that is over, when the active-turn checks refuse its requests and results
// anyway. While the turn is active, dropping a mark would let a request with the cancelled call id
// start.
void forget_cancelled_calls(CancelledToolCalls& cancelled, const Uuid& turn_id) {
  std::erase_if(cancelled, [&](const ToolCallKey& key) { return key.turn_id == turn_id; });
}

}  // namespace nuvel::runtime::websocket_session
