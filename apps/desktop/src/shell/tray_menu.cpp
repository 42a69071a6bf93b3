/*
 * Builds a tray menu whose entries call QML methods on the engine's root object by name. The
 * handlers keep a pointer to the engine, not to the root, so the root is looked up anew at each
 * click or menu opening. The returned struct owns menu and icon.
 */
#include "shell/tray_menu.hpp"

#include <QAction>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QIcon>

#include "shell/root_window.hpp"

namespace nuvel::desktop::shell {
namespace {

QString tray_text(const char* text) { return QCoreApplication::translate("TrayMenu", text); }

}  // namespace

bool unlockEntryEnabled(const QObject* root) {
  return root != nullptr && rootFlag(*root, "overlayMode") && rootFlag(*root, "overlayPositionLocked");
}

TrayIcon createTrayIcon(QApplication& application, QQmlApplicationEngine& engine) {
  TrayIcon tray;
  tray.menu = std::make_unique<QMenu>();
  tray.icon = std::make_unique<QSystemTrayIcon>(QGuiApplication::windowIcon());
  QQmlApplicationEngine* engine_ptr = &engine;

  // The handler stores the bare method pointer, so pass string literals, which live as long as the
  // program.
  const auto add_root_call = [&](const char* text, const char* method) {
    QAction* action = tray.menu->addAction(tray_text(text));
    QObject::connect(action, &QAction::triggered, &application,
                     [engine_ptr, method] { invokeRootMethod(*engine_ptr, method); });
    return action;
  };
  add_root_call("Show Launcher", "activateFromSecondInstance");
  add_root_call("Focus Overlay", "focusOverlay");
  QAction* unlock = add_root_call("Unlock Overlay Interaction", "unlockOverlayInteraction");
  add_root_call("Stop Overlay", "stopOverlay");
  tray.menu->addSeparator();
  QAction* quit = tray.menu->addAction(tray_text("Quit"));
  QObject::connect(quit, &QAction::triggered, &application, [engine_ptr] {
    // A false result means the request did not reach the root, so the application ends itself
    // here.
    if (!invokeRootMethod(*engine_ptr, "requestQuit")) QCoreApplication::quit();
  });

  tray.icon->setToolTip(QStringLiteral("Nuvel"));
  // The icon does not take ownership of its context menu, which is why the struct keeps both.
  tray.icon->setContextMenu(tray.menu.get());

  // Kept up to date only when the menu opens.
  QObject::connect(tray.menu.get(), &QMenu::aboutToShow, &application,
                   [engine_ptr, unlock] { unlock->setEnabled(unlockEntryEnabled(rootObject(*engine_ptr))); });

  QObject::connect(tray.icon.get(), &QSystemTrayIcon::activated, &application,
                   [engine_ptr](QSystemTrayIcon::ActivationReason reason) {
                     // Other reasons, such as the right click that opens the menu, must not raise
                     // the launcher.
                     if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
                       invokeRootMethod(*engine_ptr, "activateFromSecondInstance");
                     }
                   });

  // A tray that appears later is not looked for again.
  if (QSystemTrayIcon::isSystemTrayAvailable()) tray.icon->show();
  return tray;
}

}  // namespace nuvel::desktop::shell
