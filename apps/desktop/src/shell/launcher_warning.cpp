#include "shell/launcher_warning.hpp"

#include <QMessageBox>

namespace nuvel::desktop::shell {

void showLauncherWarning(const QString& text) {
  QMessageBox::warning(nullptr, QString::fromLatin1(kLauncherWarningTitle), text, QMessageBox::Ok);
}

void showStartFailure(const QString& reason) {
  showLauncherWarning(QStringLiteral("Nuvel could not start: %1").arg(reason));
}

}  // namespace nuvel::desktop::shell
