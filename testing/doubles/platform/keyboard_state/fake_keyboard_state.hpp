// A KeyboardState for tests: a key reads as held from the test's set_held until it is released.
//
// Threading: like the system's, is_held may be called from any thread and never blocks; set_held too.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>

#include "platform/keyboard_state/keyboard_state.hpp"

namespace nuvel::platform::keyboard_state {

class FakeKeyboardState : public KeyboardState {
 public:
  void set_held(Key key, bool held) { held_[static_cast<std::size_t>(key)].store(held); }
  bool is_held(Key key) const override { return held_[static_cast<std::size_t>(key)].load(); }

 private:
  std::array<std::atomic<bool>, 3> held_{};
};

}  // namespace nuvel::platform::keyboard_state
