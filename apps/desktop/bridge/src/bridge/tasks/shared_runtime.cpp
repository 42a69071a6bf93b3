#include "bridge/tasks/shared_runtime.hpp"

#include <pthread.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <system_error>
#include <thread>

namespace nuvel::desktop::tasks {
namespace {

namespace asio = boost::asio;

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
    try {
      std::thread thread([runtime, i] {
        const std::string name = "nuvel-async-" + std::to_string(i);
        ::pthread_setname_np(::pthread_self(), name.c_str());
        runtime->context.run();
      });
      thread.detach();
    } catch (const std::system_error& error) {
      return std::string("Could not initialize the desktop async runtime: ") + error.what();
    }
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
