// The one asynchronous runtime of the desktop's jobs: a Boost.Asio io_context run by two threads of its own,
// created on first use and kept until the process ends. Backend requests and downloads run on it; a job on
// a worker thread drives one with block_on_cancellable (cancellable.hpp).
//
// Threading: shared_runtime() from any thread; a creation failure is kept and returned to every caller.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <string>
#include <variant>

#include "support/result.hpp"

namespace nuvel::desktop::tasks {

inline constexpr int kRuntimeThreadCount = 2;

// The runtime's executor, or "Could not initialize the desktop async runtime: " + the system's message.
Result<boost::asio::any_io_executor> shared_runtime();

}  // namespace nuvel::desktop::tasks
