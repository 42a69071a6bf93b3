// The pool for blocking work: the value comes back on the caller's thread, a throwing task is reported,
// a cancelled wait completes at once while the task runs to its end, and a wait to the end holds a cancelled
// caller until the task has ended.
#include "capabilities/blocking_work.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "asio/coroutine_frames.hpp"

namespace nuvel::blocking {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

template <class T>
T run_on_fresh_context(asio::awaitable<T> work) {
  asio::io_context io(1);
  std::future<T> done = asio::co_spawn(io, std::move(work), asio::use_future);
  io.run();
  return done.get();
}

TEST(BlockingWork, TheValueComesBackOnTheCallersThread) {
  const std::thread::id caller = std::this_thread::get_id();
  std::thread::id worker;
  auto work = [&]() -> asio::awaitable<std::pair<Result<int>, bool>> {
    const auto note_worker = [&] {
      worker = std::this_thread::get_id();
      return 42;
    };
    Result<int> value = co_await run(note_worker);
    co_return std::pair(std::move(value), std::this_thread::get_id() == caller);
  };
  const auto [value, resumed_on_caller] = run_on_fresh_context(work());
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 42);
  EXPECT_TRUE(resumed_on_caller);
  EXPECT_NE(worker, caller);
}

TEST(BlockingWork, AThrowingTaskIsReportedAsEndedAbnormally) {
  auto work = []() -> asio::awaitable<Result<int>> {
    const auto fail_hard = []() -> int { throw std::runtime_error("disk on fire"); };
    co_return co_await run(fail_hard);
  };
  const Result<int> value = run_on_fresh_context(work());
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().message, std::string(kEndedAbnormally) + "disk on fire");
}

TEST(BlockingWork, ALostRaceCompletesAtOnceAndTheTaskStillRunsToItsEnd) {
  using namespace asio::experimental::awaitable_operators;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> finished;
  auto work = [&]() -> asio::awaitable<std::string> {
    asio::steady_timer soon(co_await asio::this_coro::executor, 20ms);
    auto blocked = [released, &finished] {
      released.wait();
      finished.set_value();
      return 1;
    };
    auto raced = co_await (run(std::move(blocked)) || soon.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (raced.index() == 0) co_return "the task won";
    co_return "the timer won";
  };
  asio::io_context io(1);
  std::future<std::string> raced = asio::co_spawn(io, work(), asio::use_future);
  // The race is decided while the task is still blocked: the wait must not hold the coroutine.
  while (raced.wait_for(0s) != std::future_status::ready) io.run_one_for(10ms);
  EXPECT_EQ(raced.get(), "the timer won");
  release.set_value();
  // The task's end is still delivered to the context, which keeps running until then.
  io.restart();
  io.run();
  EXPECT_EQ(finished.get_future().wait_for(0s), std::future_status::ready);
}

TEST(BlockingWork, AWaitToTheEndHoldsACancelledCallerUntilTheTaskHasEnded) {
  using namespace asio::experimental::awaitable_operators;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> finished = false;
  bool timer_fired = false;
  auto work = [&]() -> asio::awaitable<std::string> {
    auto blocked = [released, &finished] {
      released.wait();
      finished = true;
      return 1;
    };
    auto soon = [&]() -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      timer_fired = true;
    };
    auto raced = co_await (run_to_end(std::move(blocked)) || soon());
    co_return raced.index() == 0 ? "the task won" : "the timer won";
  };
  asio::io_context io(1);
  std::future<std::string> raced = asio::co_spawn(io, work(), asio::use_future);
  // The timer's end cancels the wait to the end, which takes no notice while the task is blocked.
  while (!timer_fired) io.run_one();
  io.poll();
  EXPECT_NE(raced.wait_for(0s), std::future_status::ready);
  EXPECT_FALSE(finished);
  release.set_value();
  io.restart();
  io.run();
  EXPECT_TRUE(finished);
  EXPECT_EQ(raced.get(), "the timer won");
}

}  // namespace
}  // namespace nuvel::blocking
