#include "bridge/tasks/cancel_signal.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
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
  // A channel that keeps one wake, rather than a timer cancelled to wake this coroutine: the runtime has two
  // threads, and a wake that ran on the other one between the subscription and the start of the wait found no
  // wait to cancel, so the wait never ended.
  using Wake = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  auto wake = std::make_shared<Wake>(co_await asio::this_coro::executor, 1);
  const std::uint64_t id = subscribe([wake] { (void)wake->try_send(boost::system::error_code()); });
  if (is_cancelled()) {
    unsubscribe(id);
    co_return;
  }
  boost::system::error_code ignored;
  // Ends when the signal wakes it or when whoever awaits this abandons it.
  co_await wake->async_receive(asio::redirect_error(asio::use_awaitable, ignored));
  unsubscribe(id);
}

namespace detail {

void abandon_terminally(asio::cancellation_signal& signal) { signal.emit(asio::cancellation_type::terminal); }

}  // namespace detail

}  // namespace nuvel::desktop::tasks
