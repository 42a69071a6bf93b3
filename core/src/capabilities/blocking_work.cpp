#include "capabilities/blocking_work.hpp"

#include <stdexcept>

#include "support/named_thread.hpp"

namespace nuvel::blocking {
namespace {

struct Pool {
  Pool() : keep_running(boost::asio::make_work_guard(io)) {
    for (std::size_t i = 0; i < kPoolThreads; ++i) {
      auto worker = util::start_named_thread("nuvel-blocking", [this] { io.run(); });
      // As std::thread would: the first use of the pool fails, and the next one tries again.
      if (!worker) throw std::runtime_error(worker.error().message);
      worker->detach();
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
