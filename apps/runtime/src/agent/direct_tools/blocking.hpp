// Blocking desktop work (window enumeration and focus, whose waits sleep the calling thread) run off the
// agent thread, on a small process-wide pool, and awaited. The awaiting coroutine resumes only once the work
// has ended, also when the call is cancelled meanwhile: no effect of the work can follow its tool's end.
//
// Threading: run_blocking is awaited on the agent thread's io_context; `work` runs on a pool thread and must
// not touch what the agent thread owns.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace nuvel::runtime::direct_tools {

boost::asio::thread_pool& blocking_pool();

template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work>> run_blocking(Work work) {
  using Value = std::invoke_result_t<Work>;
  // g++ 12 destroys a temporary with a destructor twice when it stands inside a co_await expression, so
  // every object handed over here is a named variable, and callers name their work before awaiting it. The
  // work is posted to the pool as a plain function, which hands the completion back to the coroutine's
  // executor and keeps that executor's loop from running out of work meanwhile. The completion takes no
  // cancellation slot, so a cancelled call still waits here for the work to end.
  auto done = std::make_shared<std::optional<Value>>();
  auto initiation = [done](auto handler, Work carried) {
    auto guard = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
    boost::asio::post(blocking_pool().get_executor(),
                      [done, carried = std::move(carried), handler = std::move(handler),
                       guard = std::move(guard)]() mutable {
                        done->emplace(carried());
                        auto back = guard.get_executor();
                        boost::asio::post(back, std::move(handler));
                        guard.reset();
                      });
  };
  const boost::asio::use_awaitable_t<> token;
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void()>(initiation, token, work);
  co_return std::move(**done);
}

}  // namespace nuvel::runtime::direct_tools
