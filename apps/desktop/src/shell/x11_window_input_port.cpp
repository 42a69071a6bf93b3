#include <QtGui/qguiapplication_platform.h>

#include <QCursor>
#include <QGuiApplication>

#include "shell/window_input_port.hpp"

// Xlib last: its macros (None, Bool, Status...) would break the Qt headers.
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

namespace nuvel::desktop::shell {
namespace {

class X11WindowInputPort final : public WindowInputPort {
 public:
  std::optional<QPointF> cursorInClientPixels(const QWindow& window) override {
    // QCursor and the window's mapping both work in device-independent pixels; the filter's hit test takes
    // device pixels and divides by the window's ratio itself.
    const QPointF logical = window.mapFromGlobal(QPointF(QCursor::pos(window.screen())));
    return logical * window.devicePixelRatio();
  }

  // Button presses over another application never reach this one, so a button held down as this
  // application sees it is a press that began over one of its windows, which X keeps grabbed until release.
  bool holdsMouseCapture(const QWindow&) override { return QGuiApplication::mouseButtons() != Qt::NoButton; }

  bool isClickThrough(WId window) override {
    Display* display = x11_display();
    if (display == nullptr) return false;
    int count = 0;
    int ordering = 0;
    XRectangle* rectangles =
        XShapeGetRectangles(display, static_cast<Window>(window), ShapeInput, &count, &ordering);
    if (rectangles != nullptr) XFree(rectangles);
    return count == 0;
  }

  void setClickThrough(WId window, bool click_through) override {
    Display* display = x11_display();
    if (display == nullptr) return;
    if (click_through) {
      XShapeCombineRectangles(display, static_cast<Window>(window), ShapeInput, 0, 0, nullptr, 0, ShapeSet,
                              Unsorted);
    } else {
      // No mask: the input region is the whole window again.
      XShapeCombineMask(display, static_cast<Window>(window), ShapeInput, 0, 0, 0, ShapeSet);
    }
    XFlush(display);
  }

  bool takesFocus(const QWindow& window) override {
    return !window.flags().testFlag(Qt::WindowDoesNotAcceptFocus);
  }
  void setTakesFocus(QWindow& window, bool takes_focus) override {
    window.setFlag(Qt::WindowDoesNotAcceptFocus, !takes_focus);
  }

 private:
  static Display* x11_display() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 != nullptr ? x11->display() : nullptr;
  }
};

}  // namespace

WindowInputPort& window_input_port() {
  static X11WindowInputPort port;
  return port;
}

}  // namespace nuvel::desktop::shell
