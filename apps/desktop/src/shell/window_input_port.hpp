// What the overlay input filter needs of the window system, so that the filter's decisions can be tested
// with a recording fake. The platform's port (window_input_port()) works on X11: click-through is an empty
// input shape of the window (the X server then hands pointer input to whatever lies beneath), and keeping
// the focus away is the window's does-not-accept-focus flag; on any other platform click-through does
// nothing.
//
// Threading: GUI thread only. Window handles are the native ids of QWindow::winId().
#pragma once

#include <QPointF>
#include <QWindow>
#include <optional>

namespace nuvel::desktop::shell {

class WindowInputPort {
 public:
  virtual ~WindowInputPort() = default;

  // The cursor in the window's client area, in device pixels; nullopt when it cannot be read.
  virtual std::optional<QPointF> cursorInClientPixels(const QWindow& window) = 0;
  // Whether the window holds the pointer (a button went down over it and is still down: a window drag or a
  // slider being dragged).
  virtual bool holdsMouseCapture(const QWindow& window) = 0;
  // Whether the window lets pointer input through.
  virtual bool isClickThrough(WId window) = 0;
  virtual void setClickThrough(WId window, bool click_through) = 0;
  // Whether clicking the window may give it the keyboard focus.
  virtual bool takesFocus(const QWindow& window) = 0;
  virtual void setTakesFocus(QWindow& window, bool takes_focus) = 0;
};

// The port of the platform the application runs on; it lives until the process ends.
WindowInputPort& window_input_port();

}  // namespace nuvel::desktop::shell
