// The pool for blocking work: the value comes back on the caller's thread, a throwing task is reported,
// and a cancelled wait completes at once while the task runs to its end.
#include "capabilities/blocking_work.hpp"

#include <gtest/gtest.h>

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
    Result<int> value = co_await run([&] {
      worker = std::this_thread::get_id();
      return 42;
    });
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
    co_return co_await run([]() -> int { throw std::runtime_error("disk on fire"); });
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

}  // namespace
}  // namespace nuvel::blocking
