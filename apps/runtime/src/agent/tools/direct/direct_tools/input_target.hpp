// The keyboard input target of the process: the window that was in the foreground when the assistant last
// looked at the screen or last acted on the desktop. Keyboard input is only sent while that window still
// has the focus, so typed text never lands in a window the assistant has not seen.
//
// Threading: one process-wide record behind a lock (created on first use, safely against concurrent first
// use), touched from the tool tasks and from blocking workers; the lock is held only to read, store or
// drop the handle. A poisoned lock is unavailable for good: remember and clear leave it as it is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "support/poison_mutex.hpp"

namespace nuvel::runtime::direct_tools {

// A top-level window of the desktop; 0 is no window.
using WindowHandle = std::uint64_t;

// "0x" and the handle in upper-case hexadecimal without leading zeros.
std::string window_id_text(WindowHandle window);

struct InputTargetReading {
  bool available = false;  // false once the lock is poisoned
  std::optional<WindowHandle> window;
};

class InputTargetStore {
 public:
  // Records the window (0 changes nothing and gives nothing) and gives its id text.
  std::optional<std::string> remember(WindowHandle window);
  void clear();
  InputTargetReading read();

 private:
  friend struct InputTargetStoreTestAccess;
  util::PoisonMutex mutex_;
  std::optional<WindowHandle> window_;
};

// The process-wide record and its operations.
InputTargetStore& input_target();
std::optional<std::string> remember_input_target(WindowHandle window);
void clear_input_target();

}  // namespace nuvel::runtime::direct_tools
