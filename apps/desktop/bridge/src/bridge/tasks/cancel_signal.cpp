#include "bridge/tasks/cancel_signal.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <vector>

#include "asio/coroutine_frames.hpp"
#include "bridge/tasks/cancellable.hpp"

namespace nuvel::desktop::tasks {

namespace asio = boost::asio;

void CancelSignal::cancel() {
  std::map<std::uint64_t, std::function<void()>> woken;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_.exchange(true)) return;
    woken.swap(waiters_);
  }
  for (auto& [id, wake] : woken) wake();
}

std::uint64_t CancelSignal::subscribe(std::function<void()> wake) {
  {
    std::lock_guard lock(mutex_);
    if (!cancelled_.load()) {
      const std::uint64_t id = next_id_++;
      waiters_.emplace(id, std::move(wake));
      return id;
    }
  }
  wake();
  return 0;
}

void CancelSignal::unsubscribe(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  waiters_.erase(id);
}

asio::awaitable<void> CancelSignal::cancelled() {
  // A timer that never expires by itself, cancelled on its own executor (an Asio timer may only be touched
  // there) to wake this coroutine.
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                    asio::steady_timer::time_point::max());
  const std::uint64_t id =
      subscribe([timer] { asio::post(timer->get_executor(), [timer] { timer->cancel(); }); });
  if (is_cancelled()) {
    unsubscribe(id);
    co_return;
  }
  boost::system::error_code ignored;
  // Ends when the signal wakes it or when whoever awaits this abandons it.
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  unsubscribe(id);
}

namespace detail {

void abandon_terminally(asio::cancellation_signal& signal) { signal.emit(asio::cancellation_type::terminal); }

}  // namespace detail

}  // namespace nuvel::desktop::tasks
