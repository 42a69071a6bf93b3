// The tray icon and its menu: they bring back the launcher, return to the overlay, unlock or stop the
// overlay and quit, also while the overlay window is click-through or hidden. They act only by calling QML
// functions of the root window. "Unlock Overlay Interaction" is enabled, each time the menu opens, only in
// overlay mode with the overlay's position locked. "Quit" asks the root to quit (the program ends once the
// controller has shut down) and quits the application itself only when there is no root or the root
// cannot be asked. A click or double click on the icon brings the launcher back.
//
// Without a system tray on the display the icon stays hidden for the whole run; the window's own controls
// remain. The tray is created once the root window has loaded and destroyed after the event loop, the icon
// before its menu, both before the engine. GUI thread only.
#pragma once

#include <QApplication>
#include <QMenu>
#include <QQmlApplicationEngine>
#include <QSystemTrayIcon>
#include <memory>

namespace nuvel::desktop::shell {

struct TrayIcon {
  std::unique_ptr<QMenu> menu;
  std::unique_ptr<QSystemTrayIcon> icon;  // after the menu, so that it is destroyed first
};

// Builds the menu and the icon (with the application's window icon, tooltip "Nuvel") and shows the icon
// when a system tray exists. `engine` must outlive the tray.
TrayIcon createTrayIcon(QApplication& application, QQmlApplicationEngine& engine);

// Whether "Unlock Overlay Interaction" is offered for this root (null: no root).
bool unlockEntryEnabled(const QObject* root);

}  // namespace nuvel::desktop::shell
