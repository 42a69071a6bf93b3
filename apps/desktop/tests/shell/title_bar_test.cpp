// The title bar's colours: the attribute table per scheme, and a recording styler that follows the
// application's colour scheme as the appearance setting, QML and the system palette change it.
#include "shell/title_bar.hpp"

#include <QtQml/qqml.h>
#include <gtest/gtest.h>

#include <QPalette>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QTest>
#include <memory>
#include <utility>
#include <vector>

#include "doubles/desktop/shell/recording_title_bar_styler.hpp"
#include "shell/color_scheme_hints.hpp"
#include "shell_test_application.hpp"

namespace nuvel::desktop::shell {
namespace {

using Scheme = ColorSchemeHints::ColorScheme;

using Attributes = std::vector<TitleBarAttribute>;
// The comparisons below are between vectors, so the order of the entries counts as well as their
// values.
const Attributes kDark = {{20, 1}, {35, 0x1F1C15}, {36, 0xFFFFFF}};
// The same three attributes as in the dark table, so going from dark to light overwrites each
// value that dark had set and leaves none behind.
const Attributes kNotDark = {{20, 0}, {35, 0xFFFFFFFF}, {36, 0xFFFFFFFF}};

TEST(TitleBarAttributes, DarkGivesTheThemeColoursAndAnyOtherSchemeTheSystemDefaults) {
  const std::pair<Scheme, Attributes> table[] = {
      {Scheme::Dark, kDark}, {Scheme::Light, kNotDark}, {Scheme::Unknown, kNotDark}};
  for (const auto& [scheme, expected] : table) {
    const auto attributes = titleBarAttributes(scheme);
    // Copied into a vector first, so one comparison covers length, order and values.
    EXPECT_EQ(Attributes(attributes.begin(), attributes.end()), expected) << static_cast<int>(scheme);
  }
}

// The window is declared after the styler and so is destroyed first, which ends the connection
// that followColorScheme ties to it while the styler still exists.
class TitleBarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shell_test_application();
    QGuiApplication::setPalette(QPalette(Qt::white));  // a light system
    window_ = std::make_unique<QQuickWindow>();
  }
  // The palette belongs to the whole process; a default one takes back what a test set, such as
  // the dark one below.
  void TearDown() override { QGuiApplication::setPalette(QPalette()); }

  // Empties the record as it reads it, so each expectation sees only what was written since the
  // last take().
  Attributes take() { return std::exchange(styler_.written, {}); }

  RecordingStyler styler_;
  std::unique_ptr<QQuickWindow> window_;
};

TEST_F(TitleBarTest, ANullWindowIsLeftAloneAndAWindowGetsItsNativeHandleStyled) {
  applyWindowTitleBarColors(nullptr, Scheme::Dark, styler_);
  EXPECT_TRUE(styler_.written.empty());
  applyWindowTitleBarColors(window_.get(), Scheme::Dark, styler_);
  EXPECT_EQ(take(), kDark);
  EXPECT_NE(window_->handle(), nullptr);  // created for the purpose
  // One window id per attribute written, hence three; take() clears only the values, and the null
  // call added no id.
  EXPECT_EQ(styler_.windows, std::vector<WId>(3, window_->winId()));
}

TEST_F(TitleBarTest, TheTitleBarFollowsTheSchemeTheSettingAndTheSystemGive) {
  ColorSchemeHints hints;
  EXPECT_EQ(hints.colorScheme(), Scheme::Light);
  followColorScheme(*window_, hints, styler_);
  // Following writes the current scheme at once, without waiting for a change.
  EXPECT_EQ(take(), kNotDark);

  hints.setColorScheme(Scheme::Dark);
  EXPECT_EQ(take(), kDark);
  hints.setColorScheme(Scheme::Dark);
  EXPECT_EQ(take(), Attributes{});  // no change, no signal
  hints.setColorScheme(Scheme::Light);
  EXPECT_EQ(take(), kNotDark);

  // Following the system: a dark palette makes the system dark.
  hints.unsetColorScheme();
  // The system is light and so was the setting: the scheme in force stays the same and nothing is
  // written.
  EXPECT_EQ(take(), Attributes{});
  QPalette dark(QColor(0x20, 0x20, 0x20));
  dark.setColor(QPalette::WindowText, Qt::white);
  QGuiApplication::setPalette(dark);
  EXPECT_EQ(hints.colorScheme(), Scheme::Dark);
  EXPECT_EQ(take(), kDark);
  // ...unless the setting fixes the scheme.
  hints.setColorScheme(Scheme::Light);
  QGuiApplication::setPalette(QPalette(Qt::white));
  QGuiApplication::setPalette(dark);
  // Only the three entries of the setting's own change from dark to light; a write for either
  // palette change would make the list longer.
  EXPECT_EQ(take(), kNotDark);

  // The connection goes with the window.
  window_.reset();
  // Light was in force, so this is a real change that would be written if the connection still
  // lived.
  hints.setColorScheme(Scheme::Dark);
  EXPECT_EQ(take(), Attributes{});
}

TEST_F(TitleBarTest, QmlSetsTheSchemeThroughTheSingleton) {
  ColorSchemeHints hints;
  // QML uses this very object and does not own it; declared before the engine, it outlives it.
  qmlRegisterSingletonInstance("Nuvel.Shell", 1, 0, "ColorSchemeHints", &hints);
  followColorScheme(*window_, hints, styler_);
  // Drops the write that following makes at the start.
  take();
  QQmlApplicationEngine engine;
  engine.loadData(R"(
import QtQml
import Nuvel.Shell
QtObject {
    function setDark() { ColorSchemeHints.colorScheme = ColorSchemeHints.Dark }
    function followSystem() { ColorSchemeHints.colorScheme = undefined }
    function current() { return ColorSchemeHints.colorScheme }
}
)");
  ASSERT_FALSE(engine.rootObjects().isEmpty());
  QObject* theme = engine.rootObjects().constFirst();
  QMetaObject::invokeMethod(theme, "setDark");
  EXPECT_EQ(take(), kDark);
  QVariant current;
  QMetaObject::invokeMethod(theme, "current", Q_RETURN_ARG(QVariant, current));
  EXPECT_EQ(current.toInt(), static_cast<int>(Scheme::Dark));
  QMetaObject::invokeMethod(theme, "followSystem");
  // Assigning undefined resets the property, so the light palette from SetUp decides again.
  EXPECT_EQ(take(), kNotDark);
}

}  // namespace
}  // namespace nuvel::desktop::shell
