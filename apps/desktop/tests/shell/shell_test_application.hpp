// The one application of a shell test process: a Widgets application, which the tray menu needs, on the
// offscreen platform, created on first use on the test's main thread. It is destroyed when the test run
// ends, as at the end of main: left to the static destructors, it would go after Qt's own lists of input
// devices, which its destructor still reads.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QtGlobal>

namespace nuvel::desktop::shell {

inline QApplication& shell_test_application() {
  class Teardown final : public ::testing::Environment {
   public:
    explicit Teardown(QApplication* application) : application_(application) {}
    void TearDown() override { delete application_; }

   private:
    QApplication* application_;
  };
  static int argc = 1;
  static char name[] = "nuvel_desktop_shell_tests";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    auto* created = new QApplication(argc, argv);
    ::testing::AddGlobalTestEnvironment(new Teardown(created));
    return created;
  }();
  return *app;
}

}  // namespace nuvel::desktop::shell
