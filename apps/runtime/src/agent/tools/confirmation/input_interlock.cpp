/*
 * Keeps assistant input and user confirmations apart with two counts under one mutex. begin_input
 * refuses while a confirmation is counted; begin_confirmation counts itself first and then sleeps
 * on a timer until the input count is zero or a stop is requested. The last input turn to end
 * wakes those timers, and ask_between_input holds its confirmation turn across the whole prompt.
 */
#include "agent/tools/confirmation/input_interlock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "asio/coroutine_frames.hpp"

namespace nuvel::runtime::confirmation {

namespace asio = boost::asio;

namespace {

// Ends a timer's wait, or the next one when it is not waiting yet (an expiry in the past completes it at
// once), on the timer's own executor.
void wake(const asio::any_io_executor& executor, const std::weak_ptr<asio::steady_timer>& timer) {
  // Posted because a timer must not be used by two threads at once, and the last input turn may
  // end on another thread than the waiting coroutine's.
  asio::post(executor, [timer] {
    if (const std::shared_ptr<asio::steady_timer> waiting = timer.lock())
      waiting->expires_at(asio::steady_timer::time_point::min());
  });
}

}  // namespace

InputInterlock::InputTurn::~InputTurn() {
  if (owner_ != nullptr) owner_->end_input();
}

InputInterlock::ConfirmationTurn::~ConfirmationTurn() {
  if (owner_ != nullptr) owner_->end_confirmation();
}

std::optional<InputInterlock::InputTurn> InputInterlock::begin_input() {
  std::lock_guard lock(mutex_);
  if (confirmations_ > 0) return std::nullopt;
  ++inputs_;
  // The temporary dies while mutex_ is still locked; its move into the optional has emptied it, so
  // its destructor does not lock again.
  return InputTurn(this);
}

bool InputInterlock::confirmation_waiting() {
  std::lock_guard lock(mutex_);
  return confirmations_ > 0;
}

void InputInterlock::end_input() {
  std::vector<std::pair<asio::any_io_executor, std::weak_ptr<asio::steady_timer>>> woken;
  {
    std::lock_guard lock(mutex_);
    if (--inputs_ > 0) return;
    woken.swap(waiting_);
  }
  for (const auto& [executor, timer] : woken) wake(executor, timer);
}

void InputInterlock::end_confirmation() {
  std::lock_guard lock(mutex_);
  // Nobody is woken: input calls are refused, not queued, so none waits for this.
  --confirmations_;
}

asio::awaitable<InputInterlock::ConfirmationTurn> InputInterlock::begin_confirmation(std::stop_token stop) {
  {
    std::lock_guard lock(mutex_);
    ++confirmations_;
  }
  // From here the turn's destructor undoes the count on an early exit, a throw included.
  ConfirmationTurn turn(this);
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const auto timer = std::make_shared<asio::steady_timer>(executor);
  std::stop_callback wake_on_stop(stop, [executor, weak = std::weak_ptr(timer)] { wake(executor, weak); });
  for (;;) {
    // Set before the check below: a stop requested after that check posts a wake, which this line
    // can then no longer overwrite.
    timer->expires_at(asio::steady_timer::time_point::max());
    {
      std::lock_guard lock(mutex_);
      // Checked and listed under one lock, so the last input turn cannot end unnoticed between the
      // two.
      if (inputs_ == 0 || stop.stop_requested()) break;
      waiting_.emplace_back(executor, timer);
    }
    auto [error] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    (void)error;  // a wake-up and a cancellation of the wait alike look again
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) break;
  }
  co_return turn;
}

InputInterlock& input_interlock() {
  static InputInterlock interlock;
  return interlock;
}

asio::awaitable<platform::prompts::PromptOutcome> ask_between_input(
    platform::prompts::ConfirmationPrompt& prompt, platform::prompts::PromptQuestion question,
    std::chrono::milliseconds limit, std::stop_token stop) {
  const InputInterlock::ConfirmationTurn turn = co_await input_interlock().begin_confirmation(stop);
  co_return co_await prompt.ask(question, limit, std::move(stop));
}

}  // namespace nuvel::runtime::confirmation
