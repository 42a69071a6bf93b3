// Leaves a PoisonMutex (or a slot of tool state) as a holder that failed while holding it would, for tests of
// what a poisoned lock does to the state it guards.
#pragma once

#include <stdexcept>

#include "agent/tools/tool_state.hpp"
#include "support/poison_mutex.hpp"

namespace nuvel::runtime::test_support {

inline void poison(util::PoisonMutex& mutex) {
  try {
    auto guard = mutex.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

// The same for a slot of tool state, through its own lock: the holder fails while it holds the guard.
template <class T>
void poison(tools::ToolStateSlot<T>& slot) {
  try {
    auto guard = slot.lock();
    if (!guard) return;
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

}  // namespace nuvel::runtime::test_support
