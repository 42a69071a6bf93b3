// The one Qt application of a test process that needs a GUI thread, on the offscreen platform. Created on
// first use, on the calling thread, which must be the test's main thread; it lives until the process ends.
// Also the wait that runs the GUI thread's events until something holds.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QString>
#include <QUrl>
#include <QtGlobal>
#include <chrono>
#include <functional>

#include "shell/startup.hpp"
#include "testing/build_paths.hpp"

namespace nuvel::desktop {

// Never destroyed: the exit handlers would run its destructor after those of the Qt globals made once it
// existed (the font database's, after a window with text), and its clean-up routines would then read them.
inline QGuiApplication& gui_test_application() {
  static int argc = 1;
  static char name[] = "nuvel_desktop_tests";
  static char* argv[] = {name, nullptr};
  static QGuiApplication* const app = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return new QGuiApplication(argc, argv);
  }();
  return *app;
}

namespace testing {

// A document of the tests' own, tests/qml/<name>.
inline QUrl test_document(const char* name) {
  return QUrl::fromLocalFile(QString::fromUtf8(nuvel::testing::build_paths::kSourceDir) +
                             "/apps/desktop/tests/qml/" + QString::fromLatin1(name));
}

// The root document as the program loads it.
inline QUrl root_document() { return QUrl(QString::fromLatin1(shell::kRootDocumentUrl)); }

// Runs the GUI thread's events until `done` holds or the limit passes; whether it held.
inline bool process_events_until(const std::function<bool()>& done,
                                 std::chrono::milliseconds limit = std::chrono::milliseconds(30'000)) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > limit.count()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

}  // namespace testing
}  // namespace nuvel::desktop
