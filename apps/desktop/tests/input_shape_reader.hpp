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
  // Whether the X server gives the pointer to `window` where it is now: what the window's input region and
  // bounding shape, and the window manager's frame around it, let through. Where no compositing manager
  // runs, the overlay's bounding shape follows the character's frames, so an empty input region is not
  // enough to tell that a press there reaches the window.
  bool holds_pointer(xcb_window_t window) {
    ::Window at = DefaultRootWindow(display_);
    for (int depth = 0; depth < 32; ++depth) {
      ::Window root = 0;
      ::Window child = 0;
      int root_x = 0, root_y = 0, x = 0, y = 0;
      unsigned int buttons = 0;
      if (!XQueryPointer(display_, at, &root, &child, &root_x, &root_y, &x, &y, &buttons) || child == 0)
        return false;
      if (child == window) return true;
      at = child;
    }
    return false;
  }
  // Waits until the X server gives the pointer to `window`, or lets it through to what lies beneath.
  bool comes_to_hold(xcb_window_t window, bool expected,
                     std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
    return waits_for([&] { return holds_pointer(window) == expected; }, timeout);
  }
  // Waits for the filter's next polls to bring the shape to `expected`.
  bool becomes(xcb_window_t window, bool expected,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
    return waits_for([&] { return click_through(window) == expected; }, timeout);
  }

 private:
  template <typename Done>
  static bool waits_for(Done done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  ::Display* display_;
};

}  // namespace nuvel::desktop
