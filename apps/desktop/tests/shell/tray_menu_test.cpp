// The tray menu and icon over a real QML root: the entries and what each calls on the root, the rule of
// "Unlock Overlay Interaction", the icon's clicks, and "Quit", which leaves the ending to the root. The test
// display has no system tray, so the icon itself stays hidden and the menu is driven through its Qt objects.
#include "shell/tray_menu.hpp"

#include <gtest/gtest.h>

#include <QAction>
#include <QQmlApplicationEngine>
#include <QTimer>
#include <memory>

#include "shell_test_application.hpp"

namespace nuvel::desktop::shell {
namespace {

// A root that records every call the shell makes and quits only when told that the shutdown is done.
constexpr const char* kRootDocument = R"(
import QtQuick
import QtQuick.Window

Window {
    property bool overlayMode: false
    property bool overlayPositionLocked: false
    property var calls: []
    function record(name) { calls = calls.concat([name]) }
    function activateFromSecondInstance() { record("activateFromSecondInstance") }
    function focusOverlay() { record("focusOverlay") }
    function unlockOverlayInteraction() { record("unlockOverlayInteraction") }
    function stopOverlay() { record("stopOverlay") }
    function requestQuit() { record("requestQuit") }
    function shutdownDone() { Qt.quit() }
}
)";

// A root without a way to be asked to quit.
constexpr const char* kRootWithoutQuit = R"(
import QtQuick
import QtQuick.Window
Window {}
)";

class TrayMenuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tray icon is expected to be the application's window icon, so there must be one before a
    // test creates the tray.
    QGuiApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/nuvel-launcher.ico")));
  }

  // A failed assertion here returns only from load(), not from the test that called it.
  void load(const char* document) {
    engine_.loadData(document);
    ASSERT_FALSE(engine_.rootObjects().isEmpty());
  }
  // Needs a successful load() first, since constFirst() must not be called on an empty list.
  QObject* root() const { return engine_.rootObjects().constFirst(); }
  QStringList calls() const { return root()->property("calls").toStringList(); }
  // Finds an entry by its exact text, so a renamed entry fails here with the text that was looked
  // for.
  QAction* entry(const TrayIcon& tray, const QString& text) const {
    for (QAction* action : tray.menu->actions()) {
      if (action->text() == text) return action;
    }
    ADD_FAILURE() << "no entry " << text.toStdString();
    return nullptr;
  }

  QApplication& application_ = shell_test_application();  // before the engine, which needs it
  QQmlApplicationEngine engine_;
};

TEST_F(TrayMenuTest, TheMenuHoldsItsEntriesInOrderAndTheIconStaysHiddenWithoutATray) {
  load(kRootDocument);
  const TrayIcon tray = createTrayIcon(shell_test_application(), engine_);
  QStringList texts;
  for (const QAction* action : tray.menu->actions()) texts << (action->isSeparator() ? "--" : action->text());
  EXPECT_EQ(texts, (QStringList{"Show Launcher", "Focus Overlay", "Unlock Overlay Interaction",
                                "Stop Overlay", "--", "Quit"}));
  // Without a Qt parent, the menu's life is in the hands of the smart pointer in the TrayIcon
  // alone.
  EXPECT_EQ(tray.menu->parent(), nullptr);
  EXPECT_EQ(tray.icon->parent(), nullptr);
  EXPECT_EQ(tray.icon->toolTip(), "Nuvel");
  EXPECT_EQ(tray.icon->contextMenu(), tray.menu.get());
  EXPECT_FALSE(tray.icon->icon().isNull());
  // Equal cache keys mean the very icon that SetUp gave the application, not just some icon that
  // is not null.
  EXPECT_EQ(tray.icon->icon().cacheKey(), QGuiApplication::windowIcon().cacheKey());
  // The check after this one tells something only where there is no tray, so the test stops if
  // there is one.
  ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
  EXPECT_FALSE(tray.icon->isVisible());
}

TEST_F(TrayMenuTest, EachEntryCallsItsRootFunction) {
  load(kRootDocument);
  const TrayIcon tray = createTrayIcon(shell_test_application(), engine_);
  const std::pair<const char*, const char*> table[] = {
      {"Show Launcher", "activateFromSecondInstance"},
      {"Focus Overlay", "focusOverlay"},
      {"Unlock Overlay Interaction", "unlockOverlayInteraction"},
      {"Stop Overlay", "stopOverlay"},
  };
  for (const auto& [text, method] : table) {
    // Cleared for each entry, so the comparison with a list of one finds an extra call as well as
    // a missing one.
    root()->setProperty("calls", QVariantList());
    // Nothing has emitted aboutToShow yet, so the unlock rule has not been applied and that entry
    // can be triggered although the root is not in overlay mode.
    entry(tray, text)->trigger();
    EXPECT_EQ(calls(), QStringList{method}) << text;
  }
}

TEST_F(TrayMenuTest, UnlockIsOfferedOnlyInOverlayModeWhileLocked) {
  load(kRootDocument);
  const TrayIcon tray = createTrayIcon(shell_test_application(), engine_);
  QAction* unlock = entry(tray, "Unlock Overlay Interaction");
  struct Case {
    bool overlay_mode;
    bool locked;
    bool enabled;
  };
  // The last row repeats the second on purpose: coming after the one enabled row, it shows that
  // the entry is also switched off again.
  const Case cases[] = {{false, false, false},
                        {false, true, false},
                        {true, false, false},
                        {true, true, true},
                        {false, true, false}};
  for (const Case& c : cases) {
    root()->setProperty("overlayMode", c.overlay_mode);
    root()->setProperty("overlayPositionLocked", c.locked);
    // Stands for opening the menu, which is when the rule reads the two properties from the root.
    emit tray.menu->aboutToShow();
    EXPECT_EQ(unlock->isEnabled(), c.enabled) << c.overlay_mode << c.locked;
    for (QAction* action : tray.menu->actions()) {
      if (action != unlock) {
        EXPECT_TRUE(action->isEnabled());
      }
    }
  }
  // Recomputed only when the menu opens.
  root()->setProperty("overlayMode", true);
  root()->setProperty("overlayPositionLocked", true);
  // The loop ended with the entry disabled. Both properties now call for enabled, but without
  // another aboutToShow the old state stays.
  EXPECT_FALSE(unlock->isEnabled());
}

TEST_F(TrayMenuTest, UnlockIsNotOfferedWithoutARootOrItsProperties) {
  const TrayIcon tray = createTrayIcon(shell_test_application(), engine_);
  emit tray.menu->aboutToShow();
  EXPECT_FALSE(entry(tray, "Unlock Overlay Interaction")->isEnabled());
  // The entries do nothing without a root.
  for (QAction* action : tray.menu->actions()) {
    // "Quit" is left out because without a root it ends the program itself, which the last test
    // covers.
    if (action->text() != "Quit") action->trigger();
  }
  load(kRootWithoutQuit);
  emit tray.menu->aboutToShow();
  // This time there is a root, but it has neither overlayMode nor overlayPositionLocked; missing
  // properties must count as false.
  EXPECT_FALSE(entry(tray, "Unlock Overlay Interaction")->isEnabled());
}

TEST_F(TrayMenuTest, AClickOrDoubleClickOnTheIconBringsTheLauncherBack) {
  load(kRootDocument);
  const TrayIcon tray = createTrayIcon(shell_test_application(), engine_);
  const std::pair<QSystemTrayIcon::ActivationReason, bool> table[] = {
      {QSystemTrayIcon::Trigger, true},  {QSystemTrayIcon::DoubleClick, true},
      {QSystemTrayIcon::Context, false}, {QSystemTrayIcon::MiddleClick, false},
      {QSystemTrayIcon::Unknown, false},
  };
  for (const auto& [reason, activates] : table) {
    root()->setProperty("calls", QVariantList());
    // The icon is hidden and cannot be clicked, so its signal is emitted directly with each
    // reason.
    emit tray.icon->activated(reason);
    EXPECT_EQ(calls(), activates ? QStringList{"activateFromSecondInstance"} : QStringList{}) << reason;
  }
}

TEST_F(TrayMenuTest, QuitAsksTheRootAndTheProgramRunsUntilTheRootEndsIt) {
  load(kRootDocument);
  const TrayIcon tray = createTrayIcon(shell_test_application(), engine_);
  bool quitting = false;
  // The handler writes to a local variable while the application outlives this test, so it has to
  // be disconnected before the end.
  const QMetaObject::Connection watch =
      QObject::connect(&shell_test_application(), &QCoreApplication::aboutToQuit, [&] { quitting = true; });
  bool still_running_after_quit = false;
  // Runs as the first turn of exec() below, since a quit asked for before the loop runs would not
  // end it.
  QTimer::singleShot(0, [&] {
    entry(tray, "Quit")->trigger();
    // A turn of the loop later the program still runs: only the root's shutdown ends it.
    QTimer::singleShot(0, [&] {
      // Taken inside the loop, before the root ends it: no aboutToQuit so far, and requestQuit as
      // the only call.
      still_running_after_quit = !quitting && calls() == QStringList{"requestQuit"};
      // The root's Qt.quit() ends the loop through the engine. It is called whatever the line
      // above found, so a failure shows in the expectation below and not as a test that hangs.
      QMetaObject::invokeMethod(root(), "shutdownDone");
    });
  });
  EXPECT_EQ(QApplication::exec(), 0);
  QObject::disconnect(watch);
  EXPECT_TRUE(still_running_after_quit);
}

TEST_F(TrayMenuTest, QuitEndsTheProgramItselfWhenTheRootCannotBeAsked) {
  // The cast gives both elements the type const char*, without which the list's type could not be
  // deduced.
  for (const char* document : {static_cast<const char*>(nullptr), kRootWithoutQuit}) {
    SCOPED_TRACE(document ? "a root without requestQuit" : "no root");
    // An engine of its own for each pass, so the first really has no root. The tray is declared
    // after it and goes before it.
    QQmlApplicationEngine engine;
    if (document) engine.loadData(document);
    const TrayIcon tray = createTrayIcon(shell_test_application(), engine);
    QTimer::singleShot(0, [&] { entry(tray, "Quit")->trigger(); });
    // Neither document can end the loop, so exec() returning at all shows that the "Quit" entry
    // did it.
    EXPECT_EQ(QApplication::exec(), 0);
  }
}

}  // namespace
}  // namespace nuvel::desktop::shell
