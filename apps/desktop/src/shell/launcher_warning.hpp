// The one kind of message the shell shows the user itself: a warning box titled "Nuvel Launcher" with one
// OK button and no parent, shown when the program cannot start or cannot reach the instance already
// running. Blocks until the user closes it. GUI thread only, after the Qt application exists.
#pragma once

#include <QString>

namespace nuvel::desktop::shell {

inline constexpr const char* kLauncherWarningTitle = "Nuvel Launcher";

void showLauncherWarning(const QString& text);

// The box for a start-up that ends because of `reason` (already logged): "Nuvel could not start: <reason>".
void showStartFailure(const QString& reason);

}  // namespace nuvel::desktop::shell
