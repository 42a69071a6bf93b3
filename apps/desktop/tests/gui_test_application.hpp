// The one Qt application of a test process that needs a GUI thread, on the offscreen platform. Created on
// first use, on the calling thread, which must be the test's main thread; it lives until the process ends.
#pragma once

#include <QGuiApplication>
#include <QtGlobal>
#include <memory>

namespace nuvel::desktop {

inline QGuiApplication& gui_test_application() {
  static int argc = 1;
  static char name[] = "nuvel_desktop_tests";
  static char* argv[] = {name, nullptr};
  static std::unique_ptr<QGuiApplication> app = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return std::make_unique<QGuiApplication>(argc, argv);
  }();
  return *app;
}

}  // namespace nuvel::desktop
