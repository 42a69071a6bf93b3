// The desktop's windows as the tools see them. The foreground window: on X11 the window manager's
// _NET_ACTIVE_WINDOW of the default screen (EWMH), GetForegroundWindow on Windows.
//
// Threading: any thread; each call opens its own connection to the display and may block briefly on it.
#pragma once

#include <cstdint>

namespace nuvel::platform::windows {

// The foreground window's id; 0 when there is none, no window manager says, or no display is reachable.
std::uint64_t active_window();

}  // namespace nuvel::platform::windows
