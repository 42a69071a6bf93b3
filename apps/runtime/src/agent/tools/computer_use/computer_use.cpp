/*
 * Runs computer-use tool calls behind a user consent, with a UI snapshot that can be used once.
 * execute_native_tool settles the consent, then drops or takes the held snapshot before it
 * dispatches by name; ui_run performs an action and holds a fresh snapshot for the next one.
 * run_in_slot lends a slot's worker to one operation at a time and races it against cancellation
 * and a time limit. reset_interaction_state withdraws the consent, cancels running operations and
 * clears what was observed. CancelSignal and AsyncMutex take no lock around their waiter lists, so
 * calls on them must not run concurrently.
 */
#include "agent/tools/computer_use/computer_use.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <utility>

#include "agent/tools/browser/browser_tool.hpp"
#include "agent/tools/browser/tool_checks.hpp"
#include "agent/tools/direct/direct_tools/direct_tools.hpp"
#include "agent/tools/direct/direct_tools/input_target.hpp"
#include "agent/tools/native_desktop/native_desktop.hpp"
#include "agent/tools/native_ui/native_ui.hpp"
#include "agent/tools/protocol.hpp"
#include "agent/vision/screenshot/screenshot.hpp"
#include "asio/coroutine_frames.hpp"
#include "support/log.hpp"

namespace nuvel::runtime::computer_use {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kLogTarget = "nuvel_runtime::agent::tools";
constexpr std::string_view kConsentAbandoned = "Computer-use consent was not answered before the call ended.";
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// A busy slot is left alone: run_in_slot has moved the worker out of it and decides itself whether
// the worker is kept.
void drop_when_idle(WorkerSlot& slot) {
  if (!slot.mutex.try_lock()) return;
  slot.worker.reset();
  slot.mutex.unlock();
}

// The consent is our own wording, shown as written with its empty line.
platform::prompts::PromptText consent_text() { return platform::prompts::Wording(kConsentText); }

}  // namespace

// The new generation is what ends a wait; cancelling the timers only wakes the waiters so that
// they look at it.
void CancelSignal::fire() {
  ++generation_;
  for (asio::steady_timer* timer : waiting_) timer->cancel();
}

asio::awaitable<void> CancelSignal::wait(Subscription subscription) {
  // A timer set to the end of time serves as an event: it is not meant to expire, only to be
  // cancelled.
  asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  waiting_.insert(&timer);
  while (!fired_since(subscription)) {
    auto [error] = co_await timer.async_wait(kAwait);
    if (error && !fired_since(subscription)) break;  // the wait itself was cancelled
  }
  // The timer lives in this coroutine's frame, so its address must leave the set before the
  // return, or a later fire() would cancel a destroyed timer.
  waiting_.erase(&timer);
}

bool AsyncMutex::try_lock() {
  if (locked_) return false;
  locked_ = true;
  return true;
}

// Yields false when the wait was cancelled; the caller then does not own the mutex and must not
// call unlock().
asio::awaitable<bool> AsyncMutex::lock() {
  if (try_lock()) co_return true;
  asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  waiting_.push_back(&timer);
  auto [error] = co_await timer.async_wait(kAwait);
  (void)error;
  // unlock() hands the mutex over by taking the waiter off the queue before waking it; a waiter still
  // queued was woken by a cancellation instead.
  const bool granted = std::find(waiting_.begin(), waiting_.end(), &timer) == waiting_.end();
  // Left in the queue, this address would let a later unlock() hand the mutex to a timer that no
  // longer exists.
  if (!granted) std::erase(waiting_, &timer);
  co_return granted;
}

void AsyncMutex::unlock() {
  if (waiting_.empty()) {
    locked_ = false;
    return;
  }
  // Handed to the first waiter: the mutex stays locked.
  asio::steady_timer* next = waiting_.front();
  // locked_ stays true during the handover, so a try_lock() made before the waiter resumes fails
  // and cannot overtake it.
  waiting_.pop_front();
  next->cancel();
}

Result<std::optional<UiSnapshot>> ComputerUseState::take_snapshot() {
  NUVEL_TRY(held, lock_held_snapshot(*this));
  // The exchange empties the slot under its lock, so a second taker finds nothing.
  return std::exchange(held.content(), std::nullopt);
}

Result<void> ComputerUseState::hold_snapshot(UiSnapshot snapshot) {
  NUVEL_TRY(held, lock_held_snapshot(*this));
  held.content() = std::move(snapshot);
  return {};
}

void ComputerUseState::drop_snapshot() { held_snapshot.clear(); }

// The consent word holds the answer in kConsentAnswerBits and a reset generation in the other
// bits. Answer bits that say neither allowed nor declined mean the user has yet to be asked.
std::uint64_t consent_answer(std::uint64_t word) { return word & kConsentAnswerBits; }

void reset_interaction_state(ComputerUseState& state) {
  std::uint64_t word = state.consent.load();
  // A failed exchange reloads `word`, so the loop retries on the current value. Clearing the
  // answer makes the next call ask again, and the generation step changes the word even if no
  // answer was stored, so a prompt still open cannot record its answer.
  while (!state.consent.compare_exchange_weak(word, (word & ~kConsentAnswerBits) + kConsentGenerationStep)) {
  }
  direct_tools::clear_input_target();
  // The two calls cover both states of a slot: a running operation sees the signal and run_in_slot
  // discards its worker, while the worker of an idle slot is dropped at once.
  state.ui_worker.cancel.fire();
  drop_when_idle(state.ui_worker);
  state.browser.cancel.fire();
  drop_when_idle(state.browser);
  clear_observations(state);
}

void clear_observations(ComputerUseState& state) {
  state.drop_snapshot();
  screenshot::clear_latest_observation();
}

Result<void> snapshot_result(ComputerUseState& state, std::string_view turn_text, json::Value& result) {
  const json::Value* ok = result.find("ok");
  // A result that is not ok gets no id and leaves the held snapshot as it was; callers that must
  // not keep an older one clear it beforehand.
  if (ok == nullptr || !ok->is_bool() || !ok->as_bool()) return {};
  json::Value& data = result.as_object()["data"];
  if (!data.is_object()) data = json::Object{};
  data.set("snapshot_id", boost::uuids::to_string(boost::uuids::random_generator()()));
  // The held copy is made after the id is set, so it carries the same snapshot_id as the result
  // and a later call can be matched to it.
  return state.hold_snapshot(UiSnapshot{std::string(turn_text), data});
}

namespace {

// Ends normally whether the time is up or the wait is cancelled, as happens when another branch of
// the race finishes first.
asio::awaitable<void> expire(std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto [error] = co_await timer.async_wait(kAwait);
  (void)error;
}

// The operation, run so that its worker outlives it whether it ends or is cancelled.
asio::awaitable<tools::ToolOutcome> operate(const SlotOperation& operation,
                                            std::unique_ptr<SessionWorker>& worker) {
  co_return co_await operation(worker);
}

}  // namespace

asio::awaitable<tools::ToolOutcome> run_in_slot(WorkerSlot& slot, SlotOperation operation,
                                                std::chrono::milliseconds limit, SlotTexts texts) {
  // Subscribed before queueing for the mutex, so a cancellation that arrives while this call waits
  // its turn still stops it.
  const CancelSignal::Subscription subscription = slot.cancel.subscribe();
  const bool held = co_await slot.mutex.lock();
  if (!held) co_return fail(std::string(texts.cancelled));
  std::unique_ptr<SessionWorker> worker = std::move(slot.worker);
  // The first branch to finish cancels the others, and the race returns only once all have ended,
  // so nothing uses `worker` afterwards. The index tells the winner: 0 the cancellation, 1 the
  // operation, 2 the time limit.
  auto raced = co_await (slot.cancel.wait(subscription) || operate(operation, worker) || expire(limit));
  tools::ToolOutcome outcome = fail(std::string(texts.cancelled));
  // The signal is asked again instead of trusting the index: a cancellation that came as the
  // operation was finishing overrides its result.
  if (!slot.cancel.fired_since(subscription)) {
    if (raced.index() == 1) outcome = std::move(std::get<1>(raced));
    if (raced.index() == 2) outcome = fail(std::string(texts.timed_out));
  }
  // Only a value keeps the worker: after an error, a time-out or a cancellation its state is unknown.
  if (outcome) slot.worker = std::move(worker);
  // A worker that is not kept is destroyed before the mutex is passed on, so the next holder does
  // not start while the old one still exists.
  worker.reset();
  slot.mutex.unlock();
  co_return outcome;
}

asio::awaitable<tools::ToolOutcome> run_browser_operation(ComputerUseState& state, BrowserOperation operation,
                                                          std::chrono::milliseconds limit) {
  constexpr SlotTexts texts{kBrowserTimedOut, kBrowserCancelled};
  co_return co_await run_in_slot(state.browser, std::move(operation), limit, texts);
}

asio::awaitable<Consent> consent_step(ComputerUseState& state, const confirmation::Prompts& prompts,
                                      std::stop_token stop) {
  // This one reading serves the whole step: it is compared again after the prompt to notice a
  // change made while the user was deciding.
  std::uint64_t word = state.consent.load();
  if (consent_answer(word) == kConsentAllowed) co_return Consent::allowed;
  if (consent_answer(word) == kConsentDeclined) co_return Consent::declined;
  const confirmation::PromptOutcome outcome =
      co_await confirmation::confirm_with_prompt(prompts, consent_text(), stop);
  // An abandoned prompt records nothing, so the next call asks again.
  if (outcome == confirmation::PromptOutcome::abandoned) co_return Consent::abandoned;
  // Any other outcome than yes counts as declined and is remembered until the next reset.
  const bool yes = outcome == confirmation::PromptOutcome::yes;
  const std::uint64_t answered = (word & ~kConsentAnswerBits) | (yes ? kConsentAllowed : kConsentDeclined);
  // The exchange succeeds only if the word is still the one read before the prompt. Otherwise even
  // a yes is not used, because it was given for a state that has since changed.
  if (!state.consent.compare_exchange_strong(word, answered)) {
    logging::log_warn(kLogTarget, "Computer-use consent answered after the call was reset; not recorded");
    co_return Consent::declined;
  }
  logging::log_info(kLogTarget, std::string("Computer-use consent ") + (yes ? "allowed" : "declined") +
                                    " (prompt " + std::string(platform::prompts::outcome_name(outcome)) +
                                    ")");
  co_return yes ? Consent::allowed : Consent::declined;
}

namespace {

bool is_partial_failure(const json::Value& result) {
  const json::Value* data = result.find("data");
  const json::Value* status = data ? data->find("status") : nullptr;
  return status && status->is_string() && status->as_string() == "partial_failure";
}

}  // namespace

asio::awaitable<tools::ToolOutcome> ui_run(ComputerUseState& state, const NativeServices& services,
                                           std::string turn_text, json::Value window_id,
                                           json::Value request) {
  clear_observations(state);
  tools::ToolOutcome outcome =
      co_await native_ui::run_with_deadline(state, services.ui_worker_program, std::move(request));
  if (!outcome) co_return outcome;
  json::Value& result = *outcome;
  const json::Value* ok = result.find("ok");
  // An outright failure is returned as it is. A partial failure goes on, since some of its steps
  // may have changed the window and the caller needs its new state.
  if (!(ok && ok->is_bool() && ok->as_bool()) && !is_partial_failure(result)) co_return outcome;

  // What the action did, seen afresh: the window's controls (held as the next snapshot) and the screen.
  json::Value again = json::Object{};
  again.set("window_id", std::move(window_id));
  tools::ToolOutcome inspected =
      co_await native_ui::inspect(state, services.ui_worker_program, std::move(again));
  // If the inspection itself errors, the action's result still stands, without "ui" or
  // "inspection_error", and no new snapshot is held.
  if (inspected) {
    // Must run before the data is copied into "ui" below, because it adds the snapshot_id that the
    // copy has to carry.
    Result<void> held = snapshot_result(state, turn_text, *inspected);
    if (!held) co_return held.error();
    json::Value& data = result.as_object()["data"];
    if (!data.is_object()) data = json::Object{};
    const json::Value* inspected_ok = inspected->find("ok");
    if (inspected_ok && inspected_ok->is_bool() && inspected_ok->as_bool()) {
      const json::Value* ui = inspected->find("data");
      data.set("ui", ui ? *ui : json::Value());
    } else {
      const json::Value* error = inspected->find("error");
      data.set("inspection_error", error ? *error : json::Value());
    }
  }
  json::Value wait = json::Object{};
  wait.set("wait_ms", kFollowUpObservationWaitMs);
  tools::ToolOutcome observed = co_await screenshot::observe_screen(services.observation, std::move(wait));
  // The result goes without the observation then, so the log is the one place that says why.
  if (!observed)
    logging::log_warn(kLogTarget, "Follow-up screen observation failed: " + observed.error().message);
  const json::Value* action_data = result.find("data");
  const json::Value* observed_data = observed ? observed->find("data") : nullptr;
  if (action_data && action_data->is_object() && observed_data && observed_data->is_object()) {
    json::Value& data = result.as_object()["data"];
    // Observed fields replace those of the same name in the action's data, except "status" and
    // "effect", which keep reporting on the action.
    for (const auto& [key, value] : observed_data->as_object())
      if (key != "status" && key != "effect") data.set(key, value);
  }
  co_return outcome;
}

// The shared pointers are taken by value so that the coroutine's frame keeps state and services
// alive across each suspension.
asio::awaitable<tools::ToolOutcome> execute_native_tool(std::shared_ptr<ComputerUseState> state,
                                                        std::shared_ptr<const NativeServices> services,
                                                        tools::ToolCall call) {
  // Checked before the consent, so an unknown name does not bring up a prompt.
  if (!tools::is_computer_use_tool(call.name)) co_return fail(std::string(kUnknownNativeTool));
  const Consent consent = co_await consent_step(*state, *services->prompts, call.stop);
  if (consent == Consent::abandoned) co_return fail(std::string(kConsentAbandoned));
  if (consent == Consent::declined) co_return fail(std::string(kDeclined));

  if (call.name == "ui_inspect") {
    // Cleared first, so a failed inspection leaves no older snapshot to act on.
    clear_observations(*state);
    tools::ToolOutcome inspected =
        co_await native_ui::inspect(*state, services->ui_worker_program, std::move(call.arguments));
    if (!inspected) co_return inspected;
    Result<void> held = snapshot_result(*state, call.turn_id, *inspected);
    if (!held) co_return held.error();
    co_return inspected;
  }
  if (browser::is_browser_tool(call.name)) {
    // This precedes the validation, so even a refused browser call uses up the held snapshot.
    clear_observations(*state);
    if (Result<void> valid = browser::validate_tool_call(call.name, call.arguments); !valid)
      co_return valid.error();
    // Named first: g++ 12 frees a callable built inside a co_await expression twice.
    BrowserOperation operation = [services, turn = call.turn_id, name = call.name,
                                  arguments = call.arguments](std::unique_ptr<SessionWorker>& worker) {
      // The captures are copies, and the captured shared pointer keeps services->browser valid for
      // as long as the callable exists.
      return browser::run_browser_tool(worker, services->browser, turn, name, arguments);
    };
    co_return co_await run_browser_operation(*state, std::move(operation));
  }
  // Every other tool consumes the held snapshot: it serves one ui_action or ui_batch at most, and any
  // observation or direct tool discards it.
  NUVEL_CO_TRY(taken, state->take_snapshot());
  if (call.name == "screen_observe")
    co_return co_await screenshot::observe_screen(services->observation, std::move(call.arguments));
  if (call.name == "ui_batch") {
    NUVEL_CO_TRY(batch, native_desktop::ui_batch(taken, call.turn_id, call.arguments));
    co_return co_await ui_run(*state, *services, call.turn_id, std::move(batch.window_id),
                              std::move(batch.request));
  }
  if (call.name == "ui_action") {
    NUVEL_CO_TRY(target, native_desktop::resolve_snapshot_element(taken, call.turn_id, call.arguments));
    const json::Value* window_id = target.find("window_id");
    // Copied out before `target` is moved into parse_action; ui_run needs the window to inspect it
    // again after the action. A missing id becomes a null value.
    json::Value window = window_id ? *window_id : json::Value();
    NUVEL_CO_TRY(act, native_ui::parse_action(std::move(target), call.arguments));
    co_return co_await ui_run(*state, *services, call.turn_id, std::move(window), std::move(act));
  }
  // What remains are names that is_computer_use_tool accepts but no branch above handles; they run
  // without a follow-up inspection here.
  co_return co_await direct_tools::execute(std::move(call.name), std::move(call.arguments), *services,
                                           std::move(call.stop));
}

Result<HeldSnapshotSlot::Guard> lock_held_snapshot(ComputerUseState& state) {
  return state.held_snapshot.lock();
}

}  // namespace nuvel::runtime::computer_use
