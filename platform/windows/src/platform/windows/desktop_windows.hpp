// The desktop's windows as the tools see them: on X11 the top-level windows the window manager lists (EWMH
// on xcb), on Windows the window functions of user32. A window is named by its id (the X window id of the
// client window, the HWND on Windows); 0 is no window. Rectangles are the window's outer frame in desktop
// pixels, as GetWindowRect gives them; on X the client window plus the window manager's frame extents.
//
// Requests that change a window (move, resize, state, close, activation) go to the window manager as EWMH
// and ICCCM client messages, so they take effect when it carries them out, shortly after the call returns.
//
// Threading: any thread; each call opens its own connection to the display and may block briefly on it.
// watch_application_windows blocks its thread for as long as the display is reachable.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/result.hpp"

namespace nuvel::platform::windows {

// The longest window title kept, in UTF-16 units (GetWindowTextW's 512-unit buffer less its terminator).
inline constexpr std::size_t kMaxTitleUtf16Units = 511;

struct WindowRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  friend bool operator==(const WindowRect&, const WindowRect&) = default;
};

// One shown top-level window with a title.
struct WindowInfo {
  std::uint64_t window = 0;
  std::string title;  // UTF-8, invalid sequences replaced, at most kMaxTitleUtf16Units UTF-16 units
  pid_t pid = 0;      // 0 when the window does not say
  WindowRect rect;
};

// The foreground window's id: the window manager's _NET_ACTIVE_WINDOW of the default screen; 0 when
// there is none, no window manager says, or no display is reachable.
std::uint64_t active_window();

// Whether the id names a window that exists now.
bool is_window(std::uint64_t window);

// The process that owns the window (its _NET_WM_PID); 0 when it does not say or the window is gone.
pid_t window_process_id(std::uint64_t window);

// Every shown top-level window with a non-empty title, top of the stacking order first (the window
// manager's _NET_CLIENT_LIST_STACKING; without a window manager the mapped children of the root). Minimised
// windows are listed, as Windows lists them. Error: the reason, such as "the X display is unreachable".
Result<std::vector<WindowInfo>> list_windows();

// The top-level windows that are not shown at all (withdrawn, so not in the window manager's list) and
// have a title, top of the stacking order first.
Result<std::vector<WindowInfo>> list_hidden_windows();

// The topmost window that is shown, not minimised, and whose rectangle holds the point; 0 when the point
// is over none (the bare desktop).
std::uint64_t window_at(std::int32_t x, std::int32_t y);

// The window's outer rectangle.
Result<WindowRect> window_rect(std::uint64_t window);
// The window with its outer top-left corner at (x, y), its size kept; or with the outer size
// width x height, its top-left corner kept. Errors for values outside X's coordinate and size ranges are
// given before anything is sent.
Result<void> move_window(std::uint64_t window, std::int32_t x, std::int32_t y);
Result<void> resize_window(std::uint64_t window, std::int32_t width, std::int32_t height);

// Asks the window to close (_NET_CLOSE_WINDOW; WM_DELETE_WINDOW without a window manager).
Result<void> close_window(std::uint64_t window);

enum class ShowCommand { minimize, maximize, restore };
// Minimises (ICCCM iconic state), maximises (_NET_WM_STATE) or restores the window: a minimised or hidden
// window is shown again, a maximised one returns to its normal size.
void show_window(std::uint64_t window, ShowCommand command);

// Asks the window manager to make the window the foreground window (_NET_ACTIVE_WINDOW as a pager asks,
// which raises and un-minimises it); without a window manager the window is raised and given the focus.
void request_activation(std::uint64_t window);
// Asks the window manager to keep the window above every window that is not kept above itself
// (_NET_WM_STATE_ABOVE), as a topmost window is on Windows; among kept-above windows the one raised last is
// on top.
void keep_above(std::uint64_t window);
// Whether the window is minimised (_NET_WM_STATE_HIDDEN or the ICCCM iconic state), and whether it is
// mapped and viewable.
bool is_minimized(std::uint64_t window);
bool is_viewable(std::uint64_t window);

// Whether a listed window is out of the user's sight, as Windows' cloaked windows are: minimised
// (_NET_WM_STATE_HIDDEN or the ICCCM iconic state) or not mapped. A window that is gone counts as cloaked.
bool is_cloaked(std::uint64_t window);

// Whether the window's client answers within `limit`, as a hung Windows program leaves a null message
// unanswered: _NET_WM_PING for a client that lists it in WM_PROTOCOLS; a client that takes no part in
// the protocol cannot be asked and counts as answering while its window exists. Blocks up to `limit`.
bool answers_ping(std::uint64_t window, std::chrono::milliseconds limit);

// The window list followed without a thread of its own, for a caller that waits for a window among its other
// waits: descriptor() turns readable when the display has news, and take_change() then reads it all.
class WindowListWatch {
 public:
  virtual ~WindowListWatch() = default;
  virtual int descriptor() const = 0;
  // True when a property of the root window changed (the window list, the stacking order, the foreground
  // window) or a top-level window was mapped since the last call.
  virtual bool take_change() = 0;
};

// Listens on a connection of its own. Error: "the X display is unreachable".
Result<std::unique_ptr<WindowListWatch>> watch_window_list();

// Calls `on_change` on the calling thread whenever a top-level window is created or mapped or a property
// of the root window changes (the foreground window, the window list), until the display goes away. Error
// when the display cannot be reached at all.
Result<void> watch_application_windows(const std::function<void()>& on_change);

}  // namespace nuvel::platform::windows
