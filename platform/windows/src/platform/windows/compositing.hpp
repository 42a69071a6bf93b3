// Whether a compositing manager draws the desktop, and when that changes. Without one a window's transparent
// pixels are not blended with what lies beneath: they show as the window's own (black) background, so a
// window that should show only part of itself must be given that part as its shape. On X the compositing
// manager is the owner of the manager selection _NET_WM_CM_S<screen> of the default screen (EWMH); the watch
// follows that owner through the XFixes selection events, on a display connection of its own. On Windows,
// where the desktop is always composited, compositing() is always true.
//
// Threading: a watch is used from one thread at a time (the desktop's GUI thread). Nothing blocks but the
// round trips of open() and of take_change() after an event.
#pragma once

#include <memory>

#include "support/result.hpp"

namespace nuvel::platform::windows {

class CompositingWatch {
 public:
  virtual ~CompositingWatch() = default;

  // Whether a compositing manager ran when the watch last looked.
  virtual bool compositing() const = 0;
  // Readable when the display has sent news; the owner then calls take_change(). -1 when the platform has
  // nothing to watch.
  virtual int descriptor() const = 0;
  // Takes in what the display sent and looks at the selection's owner again when it changed hands: true when
  // compositing() changed.
  virtual bool take_change() = 0;
};

// Watches the display named by DISPLAY. Errors: "the X display is unreachable", "the X display has no
// XFixes extension".
Result<std::unique_ptr<CompositingWatch>> watch_compositing();

}  // namespace nuvel::platform::windows
