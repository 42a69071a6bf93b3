// A window input port for tests: the cursor and the mouse capture are what the test sets, and every change
// of a window's click-through or focus state is recorded in order.
#pragma once

#include <QPointF>
#include <QString>
#include <QStringList>
#include <map>
#include <optional>

#include "shell/window_input_port.hpp"

namespace nuvel::desktop::shell {

class RecordingWindowInputPort final : public WindowInputPort {
 public:
  std::optional<QPointF> cursor;  // client pixels; nullopt: the cursor cannot be read
  bool capture = false;
  QStringList changes;  // "click-through on", "click-through off", "focus off", "focus on"
  int cursor_reads = 0;
  int click_through_reads = 0;  // what a real port asks the window system

  bool click_through(WId window) const {
    const auto found = click_through_.find(window);
    return found != click_through_.end() && found->second;
  }

  std::optional<QPointF> cursorInClientPixels(const QWindow&) override {
    ++cursor_reads;
    return cursor;
  }
  bool holdsMouseCapture(const QWindow&) override { return capture; }
  bool isClickThrough(WId window) override {
    ++click_through_reads;
    return click_through(window);
  }
  void setClickThrough(WId window, bool on) override {
    click_through_[window] = on;
    changes << (on ? QStringLiteral("click-through on") : QStringLiteral("click-through off"));
  }
  bool takesFocus(const QWindow& window) override { return !refused_.contains(&window); }
  void setTakesFocus(QWindow& window, bool takes_focus) override {
    if (takes_focus) {
      refused_.erase(&window);
    } else {
      refused_[&window] = true;
    }
    changes << (takes_focus ? QStringLiteral("focus on") : QStringLiteral("focus off"));
  }

 private:
  std::map<WId, bool> click_through_;
  std::map<const QWindow*, bool> refused_;
};

}  // namespace nuvel::desktop::shell
