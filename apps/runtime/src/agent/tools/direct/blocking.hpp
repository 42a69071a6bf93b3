// Blocking desktop work (window enumeration and focus, whose waits sleep the calling thread) run off the
// agent thread, on a small process-wide pool, and awaited. The awaiting coroutine resumes only once the work
// has ended, also when the call is cancelled meanwhile: no effect of the work can follow its tool's end.
//
// Threading: run_blocking is awaited on the agent thread's io_context; `work` runs on a pool thread and must
// not touch what the agent thread owns.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <type_traits>
#include <utility>

namespace nuvel::runtime::direct_tools {

boost::asio::thread_pool& blocking_pool();

template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work>> run_blocking(Work work) {
  using Value = std::invoke_result_t<Work>;
  // Wrapped in an optional: the completion's value need not be default-constructible.
  std::optional<Value> done = co_await boost::asio::co_spawn(
      blocking_pool().get_executor(),
      [work = std::move(work)]() mutable -> boost::asio::awaitable<std::optional<Value>> {
        co_return std::optional<Value>(work());
      },
      boost::asio::use_awaitable);
  co_return std::move(*done);
}

}  // namespace nuvel::runtime::direct_tools
