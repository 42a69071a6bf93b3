// Leaves a PoisonMutex as a holder that failed while holding it would, for tests of what a poisoned
// lock does to the state it guards.
#pragma once

#include <stdexcept>

#include "support/poison_mutex.hpp"

namespace nuvel::runtime::test_support {

inline void poison(util::PoisonMutex& mutex) {
  try {
    auto guard = mutex.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

}  // namespace nuvel::runtime::test_support
