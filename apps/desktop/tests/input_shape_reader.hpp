// Whether a window's X input region is empty, as the X server has it: the overlay input filter empties it
// where the overlay lets the pointer through to the desktop. Xlib's macros break the Qt headers, so only
// sources compiled outside the batches include this, after everything else. Header-only; one thread.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <xcb/xcb.h>

#include <chrono>
#include <thread>

namespace nuvel::desktop {

class InputShapeReader {
 public:
  InputShapeReader() : display_(XOpenDisplay(nullptr)) {}
  ~InputShapeReader() {
    if (display_) XCloseDisplay(display_);
  }
  InputShapeReader(const InputShapeReader&) = delete;
  InputShapeReader& operator=(const InputShapeReader&) = delete;

  bool ok() const { return display_ != nullptr; }
  bool click_through(xcb_window_t window) {
    int count = 0;
    int ordering = 0;
    XRectangle* rectangles = XShapeGetRectangles(display_, window, ShapeInput, &count, &ordering);
    if (rectangles) XFree(rectangles);
    return count == 0;
  }
  // Waits for the filter's next polls to bring the shape to `expected`.
  bool becomes(xcb_window_t window, bool expected,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (click_through(window) == expected) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

 private:
  ::Display* display_;
};

}  // namespace nuvel::desktop
