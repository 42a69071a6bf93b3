#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <memory>
#include <string>

#include "platform/windows/compositing.hpp"

namespace nuvel::platform::windows {
namespace {

struct DisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};

class X11CompositingWatch final : public CompositingWatch {
 public:
  X11CompositingWatch(std::unique_ptr<Display, DisplayCloser> display, int fixes_event_base)
      : display_(std::move(display)), fixes_event_base_(fixes_event_base) {
    const int screen = DefaultScreen(display_.get());
    const std::string name = "_NET_WM_CM_S" + std::to_string(screen);
    selection_ = XInternAtom(display_.get(), name.c_str(), False);
    // Every way the selection can change hands: a new owner, the owner's window destroyed, its client gone.
    XFixesSelectSelectionInput(display_.get(), RootWindow(display_.get(), screen), selection_,
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    compositing_ = owned();
    // The round trip may have queued events already, which would leave the descriptor quiet.
    (void)take_change();
  }

  bool compositing() const override { return compositing_; }
  int descriptor() const override { return ConnectionNumber(display_.get()); }

  bool take_change() override {
    bool selection_news = false;
    while (XPending(display_.get()) > 0) {
      XEvent event;
      XNextEvent(display_.get(), &event);
      if (event.type == fixes_event_base_ + XFixesSelectionNotify) selection_news = true;
    }
    if (!selection_news) return false;
    const bool now = owned();
    // The owner's reply may have brought further events along: they are read now, not left unseen.
    while (XPending(display_.get()) > 0) {
      XEvent event;
      XNextEvent(display_.get(), &event);
    }
    if (now == compositing_) return false;
    compositing_ = now;
    return true;
  }

 private:
  bool owned() const { return XGetSelectionOwner(display_.get(), selection_) != None; }

  std::unique_ptr<Display, DisplayCloser> display_;
  int fixes_event_base_ = 0;
  Atom selection_ = None;
  bool compositing_ = false;
};

}  // namespace

Result<std::unique_ptr<CompositingWatch>> watch_compositing() {
  std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
  if (!display) return fail("the X display is unreachable");
  int event_base = 0;
  int error_base = 0;
  if (!XFixesQueryExtension(display.get(), &event_base, &error_base))
    return fail("the X display has no XFixes extension");
  int major = 0;
  int minor = 0;
  // Selection events came with version 1; the version must be asked for before any XFixes request.
  if (!XFixesQueryVersion(display.get(), &major, &minor) || major < 1)
    return fail("the X display has no XFixes extension");
  return std::unique_ptr<CompositingWatch>(
      std::make_unique<X11CompositingWatch>(std::move(display), event_base));
}

}  // namespace nuvel::platform::windows
