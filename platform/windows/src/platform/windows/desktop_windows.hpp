// The desktop's windows as the tools see them: on X11 the top-level windows the window manager lists (EWMH
// on xcb), on Windows the window functions of user32. A window is named by its id (the X window id, the
// HWND on Windows); 0 is no window.
//
// Threading: any thread; each call opens its own connection to the display and may block briefly on it.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace nuvel::platform::windows {

// The foreground window's id: the window manager's _NET_ACTIVE_WINDOW of the default screen; 0 when
// there is none, no window manager says, or no display is reachable.
std::uint64_t active_window();

// Whether the id names a window that exists now.
bool is_window(std::uint64_t window);

// The process that owns the window (its _NET_WM_PID); 0 when it does not say or the window is gone.
pid_t window_process_id(std::uint64_t window);

}  // namespace nuvel::platform::windows
