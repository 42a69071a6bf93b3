/*
 * Shows a modal warning through QMessageBox, which runs its own event loop meanwhile.
 */
#include "shell/launcher_warning.hpp"

#include <QMessageBox>

namespace nuvel::desktop::shell {

void showLauncherWarning(const QString& text) {
  QMessageBox::warning(nullptr, QString::fromLatin1(kLauncherWarningTitle), text, QMessageBox::Ok);
}

}  // namespace nuvel::desktop::shell
