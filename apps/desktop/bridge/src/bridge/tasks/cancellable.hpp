// Driving an asynchronous operation from a desktop worker thread, raced against the command's CancelSignal:
// whichever finishes first decides. A lost operation is abandoned where it suspended (its cancellation slot
// fires, so an HTTP transfer is taken out of curl at once); whatever it already did stays done.
//
// Threading: block_on_cancellable is called on a worker thread (never on a runtime thread or inside an
// operation) and blocks it until the race is decided; the race runs on the shared runtime.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <exception>
#include <future>
#include <optional>
#include <utility>
#include <variant>

#include "bridge/tasks/cancel_signal.hpp"
#include "bridge/tasks/shared_runtime.hpp"
#include "support/result.hpp"

namespace nuvel::desktop::tasks {

namespace detail {

// The operation's value or its exception, as a value.
template <class T>
boost::asio::awaitable<std::variant<T, std::exception_ptr>> captured(boost::asio::awaitable<T> operation) {
  try {
    co_return co_await std::move(operation);
  } catch (...) {
    co_return std::current_exception();
  }
}

// Emits a terminal cancellation on the signal. Out of line, so that this header may follow Qt's headers,
// whose `emit` keyword would swallow the member's name.
void abandon_terminally(boost::asio::cancellation_signal& signal);

}  // namespace detail

// Runs the operation on a strand of the shared runtime and races it against the signal: when the signal
// fires first, the operation's cancellation slot is emitted on that strand (so it is abandoned where it
// waits) and the result is empty; otherwise the result is the operation's. Returns once the operation has
// finished or unwound. Errors: the runtime's creation failure. An exception that escapes the operation is
// raised again here, on the calling thread.
template <class T>
Result<std::optional<T>> block_on_cancellable(boost::asio::awaitable<T> operation, CancelSignal& signal) {
  namespace asio = boost::asio;
  const Result<asio::any_io_executor> runtime = shared_runtime();
  // Spelled out: an optional of a Result could take the error too.
  if (!runtime) return Result<std::optional<T>>(boost::system::in_place_error, runtime.error());

  struct Race {
    explicit Race(const asio::any_io_executor& executor) : strand(asio::make_strand(executor)) {}
    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal abandon;
    bool cancelled = false;  // on the strand only
    std::promise<std::variant<T, std::exception_ptr>> finished;
  };
  auto race = std::make_shared<Race>(*runtime);
  std::future<std::variant<T, std::exception_ptr>> finished = race->finished.get_future();

  asio::co_spawn(
      race->strand, detail::captured(std::move(operation)),
      asio::bind_cancellation_slot(race->abandon.slot(), [race](std::exception_ptr failure,
                                                                std::variant<T, std::exception_ptr> result) {
        if (failure) result = failure;
        race->finished.set_value(std::move(result));
      }));
  const std::uint64_t subscription = signal.subscribe([race] {
    asio::post(race->strand, [race] {
      race->cancelled = true;
      detail::abandon_terminally(race->abandon);
    });
  });

  std::variant<T, std::exception_ptr> result = finished.get();
  signal.unsubscribe(subscription);
  // Decided on the strand: the cancellation won when it was applied before the operation completed.
  std::promise<bool> decided;
  asio::post(race->strand, [&decided, race] { decided.set_value(race->cancelled); });
  const bool cancelled = decided.get_future().get();
  if (cancelled) return std::optional<T>();
  if (result.index() == 1) std::rethrow_exception(std::get<1>(result));
  return std::optional<T>(std::move(std::get<0>(result)));
}

}  // namespace nuvel::desktop::tasks
