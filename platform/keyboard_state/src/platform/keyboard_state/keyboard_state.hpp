// Whether a key is held down right now, for the push-to-talk key (Ctrl). On Windows GetAsyncKeyState stands
// behind it; on Linux the X server's key events; tests use the fake in testing/doubles/.
//
// Threading: is_held may be called from any thread, the audio callback included: it never blocks and never
// allocates. The system implementation follows the X server's key events on a background thread of its
// own and answers from the latest reading; with no X display every key reads as not held.
#pragma once

#include <memory>

namespace nuvel::platform::keyboard_state {

enum class Key { control, left_control, right_control };

class KeyboardState {
 public:
  virtual ~KeyboardState() = default;
  virtual bool is_held(Key key) const = 0;
};

// The process's keyboard, made on first use and kept for the life of the process.
std::shared_ptr<KeyboardState> system_keyboard_state();

}  // namespace nuvel::platform::keyboard_state
