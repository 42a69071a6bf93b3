#include "bridge/tasks/shared_runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <thread>

#include "support/named_thread.hpp"

namespace nuvel::desktop::tasks {
namespace {

namespace asio = boost::asio;

// Each thread is this name and its number.
constexpr util::ThreadName kRuntimeThreadName{"nuvel-async-"};

struct Runtime {
  asio::io_context context{kRuntimeThreadCount};
  // Keeps the threads running while no operation is in flight.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(context);
};

using RuntimeState = std::variant<asio::any_io_executor, std::string>;

RuntimeState create_runtime() {
  // Never destroyed: its threads run until the process ends.
  auto* runtime = new Runtime;
  for (int i = 0; i < kRuntimeThreadCount; ++i) {
    auto thread = util::start_named_thread(kRuntimeThreadName.numbered(static_cast<unsigned>(i)),
                                           [runtime] { runtime->context.run(); });
    if (!thread) return "Could not initialize the desktop async runtime: " + thread.error().message;
    thread->detach();
  }
  return asio::any_io_executor(runtime->context.get_executor());
}

}  // namespace

Result<asio::any_io_executor> shared_runtime() {
  static const RuntimeState state = create_runtime();
  if (const std::string* failure = std::get_if<std::string>(&state)) return fail(*failure);
  return std::get<asio::any_io_executor>(state);
}

}  // namespace nuvel::desktop::tasks
