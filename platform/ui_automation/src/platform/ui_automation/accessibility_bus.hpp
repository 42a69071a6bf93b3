// Finding the accessibility bus before the accessibility library is let near it. The library looks for the
// bus itself, waits without a bound on the session bus, and ends the process (a fatal error) when it finds
// none; so the UI worker asks here first, within its own bounds, and hands the library the one address that
// answered.
//
// Threading: any thread; blocks for at most about `patience`.
#pragma once

#include <chrono>
#include <string>

#include "support/result.hpp"

namespace nuvel::platform::ui_automation {

// The address of a bus that answers, looked for in the library's own order: AT_SPI_BUS_ADDRESS; the
// AT_SPI_BUS property of the X root window when an X display is named and no Wayland one; the launcher
// org.a11y.Bus on the session bus (DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus), which is never
// started for this. A bus answers when it replies to Hello. Every step shares `patience`: a bus or launcher
// that is there but slow (its daemon busy on a loaded machine) is waited for until the whole search has
// taken that long, while one that is not there (no socket, no launcher) fails its step at once. The error
// says what was missing.
Result<std::string> find_accessibility_bus(std::chrono::milliseconds patience);

}  // namespace nuvel::platform::ui_automation
