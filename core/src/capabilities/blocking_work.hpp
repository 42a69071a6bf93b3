// The process's pool for blocking work: calls that may block for a while (walking a folder tree, a sound
// server round trip, a window enumeration) run on one of its threads while the coroutine that asked for
// them waits without blocking its own thread.
//
// Threading and ownership: run() may be awaited from any executor; it completes on the awaiting
// coroutine's executor. The work runs on a pool thread and must not touch state of the caller's thread.
// A cancelled wait (the awaiting coroutine's cancellation slot, or a lost race) completes at once with an
// error; the work still runs to its end and its result is dropped. Until then it keeps the caller's
// executor from running out of work, so the io_context it belongs to outlives it. The pool is made on
// first use and never destroyed: abandoned work may still be finishing while the process exits.
//
// run_to_end() is the other way to wait: for work that acts on the desktop (window enumeration and focus,
// whose waits sleep the calling thread), no effect of which may follow the end of the call that asked for
// it. It takes no cancellation: a cancelled caller still resumes only once the work has ended.
//
// g++ 12 mishandles the lifetime of a lambda made inside a co_await expression (its captures are freed
// wrongly): make the task a named variable and move it into run() or run_to_end().
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "support/result.hpp"

namespace nuvel::blocking {

inline constexpr std::size_t kPoolThreads = 4;

// The error texts of a wait that did not get the work's value.
inline constexpr std::string_view kAbandoned = "the blocking task was cancelled";
inline constexpr std::string_view kEndedAbnormally = "the blocking task ended abnormally: ";

// The pool's threads are named "nuvel-blocking".
boost::asio::io_context::executor_type pool();

namespace detail {

template <class T>
struct Completion {
  explicit Completion(const boost::asio::any_io_executor& executor)
      : timer(executor, boost::asio::steady_timer::time_point::max()),
        keep_running(boost::asio::make_work_guard(executor)) {}
  boost::asio::steady_timer timer;  // touched only on the caller's executor
  boost::asio::executor_work_guard<boost::asio::any_io_executor> keep_running;
  std::optional<Result<T>> outcome;
};

}  // namespace detail

// The value of `work()` (which returns a T), or an error: kAbandoned when the wait was cancelled first,
// kEndedAbnormally followed by the exception's text when the work threw.
template <class Work, class T = std::invoke_result_t<Work&>>
boost::asio::awaitable<Result<T>> run(Work work) {
  static_assert(!std::is_void_v<T>, "blocking work returns a value");
  namespace asio = boost::asio;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto completion = std::make_shared<detail::Completion<T>>(executor);
  asio::post(pool(), [completion, executor, work = std::move(work)]() mutable {
    // Errors are put in place explicitly: T may itself be a Result, which an Error would convert to.
    Result<T> outcome(boost::system::in_place_error, fail(std::string(kEndedAbnormally) + "unknown failure"));
    try {
      outcome = Result<T>(boost::system::in_place_value, work());
    } catch (const std::exception& error) {
      outcome = Result<T>(boost::system::in_place_error, fail(std::string(kEndedAbnormally) + error.what()));
    } catch (...) {
    }
    // The last reference goes back with the outcome, so the timer is destroyed on its own thread.
    asio::post(executor, [completion = std::move(completion), outcome = std::move(outcome)]() mutable {
      completion->outcome.emplace(std::move(outcome));
      completion->timer.cancel();
      completion->keep_running.reset();
    });
  });
  while (!completion->outcome) {
    auto [error] = co_await completion->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // Only the completion cancels the timer after storing the outcome; anything else is the caller's
    // cancellation.
    if (error && !completion->outcome)
      co_return Result<T>(boost::system::in_place_error, fail(std::string(kAbandoned)));
  }
  co_return std::move(*completion->outcome);
}

// The value of `work()`, awaited to the work's end whatever happens to the caller meanwhile. The work must
// not throw: an exception would end the process.
template <class Work, class T = std::invoke_result_t<Work&>>
boost::asio::awaitable<T> run_to_end(Work work) {
  namespace asio = boost::asio;
  // The work is posted as a plain function, which hands the completion back to the coroutine's executor and
  // keeps that executor's loop from running out of work meanwhile. The completion takes no cancellation
  // slot, so a cancelled call still waits here for the work to end.
  auto done = std::make_shared<std::optional<T>>();
  auto initiation = [done](auto handler, Work carried) {
    auto guard = asio::make_work_guard(asio::get_associated_executor(handler));
    asio::post(pool(), [done, carried = std::move(carried), handler = std::move(handler),
                        guard = std::move(guard)]() mutable {
      done->emplace(carried());
      auto back = guard.get_executor();
      asio::post(back, std::move(handler));
      guard.reset();
    });
  };
  const asio::use_awaitable_t<> token;
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(initiation, token, work);
  co_return std::move(**done);
}

}  // namespace nuvel::blocking
