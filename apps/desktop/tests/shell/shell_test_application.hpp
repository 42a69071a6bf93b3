// The one application of a shell test process: a Widgets application, which the tray menu needs, on the
// offscreen platform, created on first use on the test's main thread.
#pragma once

#include <QApplication>

#include "gui_test_application.hpp"

namespace nuvel::desktop {

inline QApplication& shell_test_application() { return offscreen_test_application<QApplication>(); }

}  // namespace nuvel::desktop
