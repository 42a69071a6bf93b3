// The overlay's input filter: in overlay mode the root window (a transparent window that may cover much of
// the screen) takes pointer input only over the character and over the overlay's own controls; everywhere
// else clicks fall through to what lies beneath, and clicking the overlay never takes the keyboard focus
// from the application the user works in. In launcher mode it leaves the window alone, apart from undoing
// what it did in overlay mode within one poll period.
//
// A click-through window receives no pointer events, so in overlay mode the filter polls the cursor every
// 16 ms (and once as soon as the event loop runs) to make the window hit-testable again when the cursor
// comes over a hit region; pointer motion over the window, seen through the native event filter, switches
// it at once. In launcher mode nothing polls: a change of the root's "overlayMode" starts or stops the poll
// (a root whose property has no change signal is polled throughout). The input shape is the filter's own,
// so it remembers what it set rather than asking the window system on every step.
// The root is read by name on every step: "overlayMode" (bool), "characterHitRect" (rect),
// "characterHitItem" (the character item or null) and "controlHitRects" (list of rects), all in window
// logical coordinates; a missing or mistyped property reads as false, empty or null. Nothing is logged.
//
// Created after the root window exists, installed as the application's native event filter, destroyed after
// the event loop and before the window: destruction makes the window hit-testable again. GUI thread only.
#pragma once

#include <QAbstractNativeEventFilter>
#include <QObject>
#include <QPointer>
#include <QWindow>
#include <optional>

#include "shell/window_input_port.hpp"

class QTimer;

namespace nuvel::desktop::shell {

inline constexpr int kOverlayPollIntervalMs = 16;

class OverlayInputFilter final : public QObject, public QAbstractNativeEventFilter {
  Q_OBJECT

 public:
  // `port` must outlive the filter.
  OverlayInputFilter(QWindow* window, WindowInputPort& port);
  ~OverlayInputFilter() override;

  // Never consumes a message: pointer motion over the window in overlay mode re-runs the decision first.
  bool nativeEventFilter(const QByteArray& event_type, void* message, qintptr* result) override;

  // The poll step.
  void updateClickThrough();
  // Whether the cursor is over a hit region of the window; false for a null handle or a hidden window.
  bool cursorInHitRegion(WId handle);
  // Sets or clears the click-through state, writing it only when it changes; nothing for a null handle.
  void setClickThrough(WId handle, bool click_through);

 private slots:
  // The root's mode changed: the next step follows it at once.
  void followMode();

 private:
  void decide(WId handle);
  void keepFocusAway(bool overlay_mode);

  QPointer<QWindow> window_;
  WindowInputPort& port_;
  QTimer* timer_;
  WId handle_ = 0;
  // Whether a change of the root's mode is signalled, so that the poll can stop in launcher mode.
  bool follows_mode_ = false;
  // The click-through state of `shaped_handle_` as the filter last read or set it.
  WId shaped_handle_ = 0;
  std::optional<bool> shaped_click_through_;
  // Whether the filter itself turned the window's focus off, so that only it turns it back on.
  bool focus_refused_ = false;
};

}  // namespace nuvel::desktop::shell
