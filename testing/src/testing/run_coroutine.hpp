// Runs one coroutine of the agent's kind to completion on a fresh single-threaded io_context, as the agent
// thread does, for tests of the voice loop and the backend client.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>

namespace nuvel::runtime::test_support {

// The value the coroutine returned (true for a coroutine of void), or nothing when it threw or did not
// finish within `give_up`, run on `io`: a context the caller keeps, for work whose objects outlive one
// coroutine (a worker process and its socket, kept between requests), which must go before the context.
template <class T>
auto run_coroutine_on(boost::asio::io_context& io, boost::asio::awaitable<T> work,
                      std::chrono::milliseconds give_up = std::chrono::seconds(30)) {
  using Value = std::conditional_t<std::is_void_v<T>, bool, T>;
  std::optional<Value> out;
  if (io.stopped()) io.restart();
  bool finished = false;
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(io, std::move(work), [&](std::exception_ptr error) {
      finished = true;
      if (!error) out = true;
    });
  } else {
    boost::asio::co_spawn(io, std::move(work), [&](std::exception_ptr error, T value) {
      finished = true;
      if (!error) out = std::move(value);
    });
  }
  // The awaited work may live on another thread (the shared HTTP client), so the context can run out of
  // handlers for a while; it is restarted until the coroutine is done.
  const auto deadline = std::chrono::steady_clock::now() + give_up;
  while (!finished && std::chrono::steady_clock::now() < deadline) {
    if (io.stopped()) io.restart();
    io.run_one_for(std::chrono::milliseconds(10));
  }
  // Work that another thread still holds on this context (a transfer's completion that has just been
  // delivered) is let go before the context goes away, as run() would wait for it.
  while (finished && !io.stopped() && std::chrono::steady_clock::now() < deadline)
    io.run_one_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(out.has_value()) << "the coroutine threw or did not finish";
  return out;
}

// The same on a fresh context of its own.
template <class T>
auto run_coroutine(boost::asio::awaitable<T> work,
                   std::chrono::milliseconds give_up = std::chrono::seconds(30)) {
  boost::asio::io_context io(1);
  return run_coroutine_on(io, std::move(work), give_up);
}

}  // namespace nuvel::runtime::test_support
