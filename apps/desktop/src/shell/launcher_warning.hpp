// The one kind of message the shell shows the user itself: a warning box titled "Nuvel Launcher" with one
// OK button and no parent, shown when a second start cannot reach the instance already running. Blocks
// until the user closes it. A failed start-up shows none: it logs its reason and ends. GUI thread only,
// after the Qt application exists.
#pragma once

#include <QString>

namespace nuvel::desktop::shell {

inline constexpr const char* kLauncherWarningTitle = "Nuvel Launcher";

void showLauncherWarning(const QString& text);

}  // namespace nuvel::desktop::shell
