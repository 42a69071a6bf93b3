#include "agent/direct_tools/blocking.hpp"

namespace nuvel::runtime::direct_tools {

// Two threads: a focus that sleeps through its tries never holds up the other desktop work of the call.
boost::asio::thread_pool& blocking_pool() {
  static boost::asio::thread_pool pool(2);
  return pool;
}

}  // namespace nuvel::runtime::direct_tools
