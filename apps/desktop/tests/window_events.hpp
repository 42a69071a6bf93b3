// Keys and mouse buttons delivered to a window as the window system delivers them. QTest's key and mouse
// functions take the application for a QApplication whenever Qt Widgets is linked, which the desktop's test
// programs link but whose application is a QGuiApplication: the sanitizer build's undefined-behaviour check
// stops at that downcast. Header-only; GUI thread.
#pragma once

#include <QChar>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPointF>
#include <QString>
#include <QStyleHints>
#include <QTest>
#include <QWindow>

namespace nuvel::desktop::testing {

inline void send_key_click(QWindow& window, int key, const QString& text = {}) {
  QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
  QCoreApplication::sendEvent(&window, &press);
  QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
  QCoreApplication::sendEvent(&window, &release);
}

// A character typed as its key: letters and digits by their key codes, anything else by its text alone.
inline void send_character(QWindow& window, QChar character) {
  const char16_t code = character.toUpper().unicode();
  const bool keyed = (code >= 'A' && code <= 'Z') || (code >= '0' && code <= '9');
  send_key_click(window, keyed ? static_cast<int>(code) : static_cast<int>(Qt::Key_unknown), QString(character));
}

// Through the window system's queue, as QTest's own clicks go, with QTest's clock: handlers that look at the
// press and release times see a click, never a double click.
inline void send_mouse_click(QWindow& window, QPointF at) {
  const QPointF global = window.mapToGlobal(at);
  QTest::lastMouseTimestamp += 1;
  qt_handleMouseEvent(&window, at, global, Qt::LeftButton, Qt::LeftButton, QEvent::MouseButtonPress,
                      Qt::NoModifier, QTest::lastMouseTimestamp);
  QTest::lastMouseTimestamp += 1;
  qt_handleMouseEvent(&window, at, global, Qt::NoButton, Qt::LeftButton, QEvent::MouseButtonRelease,
                      Qt::NoModifier, QTest::lastMouseTimestamp);
  QTest::lastMouseTimestamp += QGuiApplication::styleHints()->mouseDoubleClickInterval();
  QCoreApplication::processEvents();
}

}  // namespace nuvel::desktop::testing
