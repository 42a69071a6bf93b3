/*
 * Plays the system's light or dark mode by swapping the application palette and exposes that
 * switch, with three QML fakes, to QML tests. The palette is captured once at construction, and
 * both later switches and the restore start from that copy.
 */
#include "doubles/desktop/shell/fake_system_color_scheme.hpp"

#include <QtQml/qqml.h>

#include <QColor>
#include <QGuiApplication>
#include <QUrl>

namespace nuvel::desktop::testing {

FakeSystemColorScheme::FakeSystemColorScheme(QObject* parent)
    : QObject(parent), original_(QGuiApplication::palette()) {}

FakeSystemColorScheme::~FakeSystemColorScheme() = default;

void FakeSystemColorScheme::setDark(bool dark) {
  // Starting from the captured palette keeps repeated switches from building on each other; roles
  // not set below keep their original colours.
  QPalette palette = original_;
  const QColor window = dark ? QColor(0x20, 0x20, 0x20) : QColor(0xf0, 0xf0, 0xf0);
  const QColor text = dark ? QColor(0xf0, 0xf0, 0xf0) : QColor(0x10, 0x10, 0x10);
  palette.setColor(QPalette::Window, window);
  palette.setColor(QPalette::WindowText, text);
  palette.setColor(QPalette::Base, window);
  palette.setColor(QPalette::Text, text);
  QGuiApplication::setPalette(palette);
}

void FakeSystemColorScheme::restore() { QGuiApplication::setPalette(original_); }

void register_qml_test_doubles() {
  // Static storage, because QML is handed this very object and it must outlive the engines using
  // it.
  static FakeSystemColorScheme scheme;
  qmlRegisterSingletonInstance("Nuvel.Testing", 1, 0, "SystemColorScheme", &scheme);
  qmlRegisterType(QUrl(QStringLiteral("qrc:/nuvel/testing/FakeAppController.qml")), "Nuvel.Testing", 1, 0,
                  "FakeAppController");
  qmlRegisterType(QUrl(QStringLiteral("qrc:/nuvel/testing/FakeCharacterItem.qml")), "Nuvel.Testing", 1, 0,
                  "FakeCharacterItem");
  qmlRegisterType(QUrl(QStringLiteral("qrc:/nuvel/testing/FakeRewardsPanel.qml")), "Nuvel.Testing", 1, 0,
                  "FakeRewardsPanel");
}

}  // namespace nuvel::desktop::testing
