#include "capabilities/blocking_work.hpp"

#include <pthread.h>

#include <thread>
#include <vector>

namespace nuvel::blocking {
namespace {

struct Pool {
  Pool() : keep_running(boost::asio::make_work_guard(io)) {
    for (std::size_t i = 0; i < kPoolThreads; ++i) {
      std::thread worker([this] {
        ::pthread_setname_np(::pthread_self(), "nuvel-blocking");
        io.run();
      });
      worker.detach();
    }
  }
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keep_running;
};

}  // namespace

boost::asio::io_context::executor_type pool() {
  // Never destroyed: its threads run for the life of the process.
  static auto* threads = new Pool();
  return threads->io.get_executor();
}

}  // namespace nuvel::blocking
