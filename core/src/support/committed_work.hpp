// Running the part of an operation that must not be abandoned once it has begun: a purchase, a wish spin
// or a reward claim whose request may already have reached the backend. The work runs to its end even when
// the awaiting operation is cancelled meanwhile, so that its reply is read and its outcome known; the
// awaiting operation sees the cancellation afterwards (was_cancelled) and can still report what happened.
//
// Threading: awaited on any executor; the work runs on the awaiting coroutine's executor.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace nuvel::util {

namespace detail {

template <class T>
boost::asio::awaitable<T> without_cancellation(boost::asio::awaitable<T> work) {
  co_await boost::asio::this_coro::reset_cancellation_state(boost::asio::disable_cancellation());
  T outcome = co_await std::move(work);
  co_return outcome;
}

}  // namespace detail

// Runs `work` to its end whatever happens to the awaiting coroutine's cancellation. The awaiting coroutine
// no longer throws when it resumes cancelled: it must look at was_cancelled itself.
template <class T>
boost::asio::awaitable<T> run_committed(boost::asio::awaitable<T> work) {
  namespace asio = boost::asio;
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto executor = co_await asio::this_coro::executor;
  T outcome =
      co_await asio::co_spawn(executor, detail::without_cancellation(std::move(work)), asio::use_awaitable);
  co_return outcome;
}

// Whether the awaiting coroutine has been asked to stop.
inline boost::asio::awaitable<bool> was_cancelled() {
  const boost::asio::cancellation_state state = co_await boost::asio::this_coro::cancellation_state;
  co_return state.cancelled() != boost::asio::cancellation_type::none;
}

}  // namespace nuvel::util
