// The X11 implementation of the keyboard state, for tests that point it at a display of their own and
// want to know when it has read the keys; the process's keyboard is system_keyboard_state().
//
// Threading: the state runs one thread of its own, which sleeps until the server reports a key; on_update
// is called on that thread after every reading (a connection made, a Ctrl key pressed or released, the
// connection lost) and must not block. Dropping the state stops and joins the thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/keyboard_state/keyboard_state.hpp"

namespace nuvel::platform::keyboard_state {

struct X11KeyboardOptions {
  // The display to follow, as in DISPLAY; nothing for DISPLAY itself, read at each connection.
  std::optional<std::string> display;
  std::function<void()> on_update;
};

std::shared_ptr<KeyboardState> make_x11_keyboard_state(X11KeyboardOptions options);

}  // namespace nuvel::platform::keyboard_state
