// The overlay input filter: the pure hit test as a table, then the filter over a real QML window with a
// recording window port: what each poll switches, the native motion path, the properties it reads by name
// and what it leaves behind when it goes.
#include "shell/overlay_input_filter.hpp"

#include <QtQml/qqmlextensionplugin.h>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlExpression>
#include <QQuickWindow>
#include <QTest>
#include <QTimer>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "doubles/desktop/shell/fake_character_mask.hpp"
#include "doubles/desktop/shell/recording_window_input_port.hpp"
#include "shell/overlay_hit_test.hpp"
#include "shell_test_application.hpp"

// A statically linked QML plugin has to be referenced from the program, or the import of
// Nuvel.Native in the root document below fails. The macro has to stand outside the namespaces.
Q_IMPORT_QML_PLUGIN(Nuvel_NativePlugin)

namespace nuvel::desktop::shell {
namespace {

TEST(OverlayHitTest, ClientPixelsAreDividedByTheRatioWithoutRounding) {
  // 300 / 1.5 = 200 and 150 / 1.5 = 100.
  EXPECT_EQ(logicalPoint({300, 150}, 1.5), QPointF(200, 100));
  // 301 / 2 = 150.5: the half is kept, since rounding it could move a point across a rectangle's
  // edge.
  EXPECT_EQ(logicalPoint({301, 151}, 2.0), QPointF(150.5, 75.5));
  const double bad_ratios[] = {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(),
                               std::numeric_limits<double>::infinity()};
  // A zero, negative, NaN or infinite ratio yields no point at all, which callers have to treat as
  // a miss.
  for (const double ratio : bad_ratios) EXPECT_FALSE(logicalPoint({300, 150}, ratio)) << ratio;
}

TEST(OverlayHitTest, Table) {
  const FakeMask no_mask_yet(false, QRectF(0, 0, 1000, 1000));
  // Opaque from x 100 to 150, the left half of the character's rectangle: (175, 100) is inside the
  // rectangle but transparent, (120, 100) is opaque.
  const FakeMask mask_left_half(true, QRectF(100, 50, 50, 100));
  const QRectF character(100, 50, 100, 100);  // right edge 200, bottom edge 150
  struct Case {
    const char* name;
    // Filled in the order character rectangle, mask, control rectangles. A null mask leaves the
    // decision to the rectangle.
    HitRegion region;
    QPointF pixels;
    double ratio;
    bool inside;
  };
  // Points are in client pixels and rectangles in logical units, so the ratio matters: (300, 150)
  // misses the character at ratio 1 but lies on its right edge at 1.5.
  const Case cases[] = {
      {"inside the rectangle", {character, nullptr, {}}, {150, 100}, 1.0, true},
      {"outside every rectangle", {character, nullptr, {}}, {50, 40}, 1.0, false},
      {"ratio 1.5: (300, 150) is tested at (200, 100), the right edge",
       {character, nullptr, {}},
       {300, 150},
       1.5,
       true},
      {"the bottom-right corner counts as inside", {character, nullptr, {}}, {200, 150}, 1.0, true},
      {"the top-left corner counts as inside", {character, nullptr, {}}, {100, 50}, 1.0, true},
      {"just past the right edge", {character, nullptr, {}}, {200.01, 100}, 1.0, false},
      {"an empty rectangle contains nothing, not even its own corner",
       {QRectF(100, 50, 0, 100), nullptr, {}},
       {100, 50},
       1.0,
       false},
      {"a rectangle without height contains nothing",
       {QRectF(100, 50, 100, 0), nullptr, {}},
       {150, 50},
       1.0,
       false},
      {"a bad ratio is never inside", {character, nullptr, {}}, {150, 100}, 0.0, false},
      {"a NaN ratio is never inside",
       {character, nullptr, {}},
       {150, 100},
       std::numeric_limits<double>::quiet_NaN(),
       false},
      {"an item without a mask yet is tested by the rectangle",
       {character, &no_mask_yet, {}},
       {150, 100},
       1.0,
       true},
      {"the mask beats the rectangle: transparent inside it",
       {character, &mask_left_half, {}},
       {175, 100},
       1.0,
       false},
      {"the mask beats the rectangle: opaque outside it",
       {QRectF(), &mask_left_half, {}},
       {120, 100},
       1.0,
       true},
      {"a control rectangle takes input",
       {QRectF(), nullptr, {QRectF(0, 0, 10, 10), QRectF(300, 200, 50, 50)}},
       {350, 250},
       1.0,
       true},
      {"a hidden character leaves only the controls",
       {QRectF(), nullptr, {QRectF(300, 200, 50, 50)}},
       {150, 100},
       1.0,
       false},
      {"a control beside a transparent mask pixel",
       {character, &mask_left_half, {QRectF(170, 90, 20, 20)}},
       {175, 100},
       1.0,
       true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hitRegionContains(c.region, c.pixels, c.ratio), c.inside) << c.name;
  }
}

TEST(OverlayHitTest, TheMaskIsAskedAboutTheLogicalPoint) {
  const FakeMask mask(true, QRectF(0, 0, 1, 1));
  // The answer is ignored, because what counts is the point the mask was asked about. The window
  // pixel (300, 150) has to reach it as (200, 100).
  hitRegionContains({QRectF(), &mask, {}}, {300, 150}, 1.5);
  // One hit test asks the mask once.
  ASSERT_EQ(mask.asked.size(), 1U);
  EXPECT_EQ(mask.asked.front(), QPointF(200, 100));
}

// The root window as the shell sees it: the four properties the filter reads, writable by the test.
constexpr const char* kOverlayRootDocument = R"(
import QtQuick
import QtQuick.Window
import Nuvel.Native

Window {
    width: 400
    height: 300
    visible: true
    property var overlayMode: true
    property var characterHitRect: Qt.rect(100, 50, 100, 100)
    property var characterHitItem: null
    property var controlHitRects: [Qt.rect(300, 200, 50, 50)]
    property Live2DCharacterItem character: Live2DCharacterItem {}
}
)";

// Builds a real window from the QML document above and a port that records what the filter does to
// it. The engine is declared before the window, so the window is destroyed first.
class OverlayInputFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shell_test_application();
    engine_ = std::make_unique<QQmlEngine>();
    QQmlComponent component(engine_.get());
    component.setData(kOverlayRootDocument, QUrl());
    // The created object has no parent, so the fixture owns it. A document that fails to load
    // leaves this null, and the assertion below prints why.
    window_.reset(qobject_cast<QQuickWindow*>(component.create()));
    ASSERT_TRUE(window_) << component.errorString().toStdString();
    // The filter reports no hit for a hidden window, so the tests must not begin until the window
    // is really shown.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    handle_ = window_->winId();
    // Outside both the character and the control, so an overlay starts out letting clicks through.
    port_.cursor = QPointF(10, 10);  // over nothing
  }

  // Lets the filter's own timer run until the window's click-through state is `expected`.
  bool polls_to(bool expected) {
    // Returns at once when the state already matches, so a wait proves a poll took place only if
    // the expected state differs from the present one. The step tables below alternate for this
    // reason.
    return QTest::qWaitFor([&] { return port_.click_through(handle_) == expected; }, 2000);
  }
  void set(const char* property, const QVariant& value) { window_->setProperty(property, value); }
  void set_script(const char* property, const QString& expression) {
    // Evaluated by the engine with the window as its scope, so the property receives the kind of
    // value QML itself would store, such as a rect or a JavaScript array.
    QQmlExpression expr(engine_->rootContext(), window_.get(), expression);
    set(property, expr.evaluate());
  }

  std::unique_ptr<QQmlEngine> engine_;
  std::unique_ptr<QQuickWindow> window_;
  WId handle_ = 0;
  RecordingWindowInputPort port_;
};

TEST_F(OverlayInputFilterTest, PollsEvery16MsPreciselyAndOnceAsSoonAsTheLoopRuns) {
  OverlayInputFilter filter(window_.get(), port_);
  // The timer is found as a child object of the filter, so it has to keep the filter as its
  // parent.
  auto* timer = filter.findChild<QTimer*>();
  ASSERT_NE(timer, nullptr);
  EXPECT_EQ(timer->interval(), 16);
  EXPECT_EQ(timer->timerType(), Qt::PreciseTimer);
  // Construction alone reads nothing; the first step waits for the event loop.
  EXPECT_EQ(port_.cursor_reads, 0);
  // A single pass is enough for the queued first step, with no need to wait out an interval.
  QCoreApplication::processEvents();
  EXPECT_GE(port_.cursor_reads, 1);
  EXPECT_TRUE(port_.click_through(handle_));
  EXPECT_TRUE(timer->isActive()) << "the first step found the overlay";
}

TEST_F(OverlayInputFilterTest, EachPollFollowsTheCursorTheCaptureAndTheMode) {
  OverlayInputFilter filter(window_.get(), port_);
  ASSERT_TRUE(polls_to(true));
  // Focus is given up before clicks are let through.
  EXPECT_EQ(port_.changes, (QStringList{"focus off", "click-through on"}));
  // Drops the two entries from entering overlay mode, so the comparison at the end covers the
  // steps alone.
  port_.changes.clear();

  struct Step {
    const char* name;
    QPointF cursor;
    bool capture;
    bool click_through;
  };
  // The expected state flips at every step, so no wait can succeed on the state left by the step
  // before. The drag step keeps the cursor at (390, 10), over nothing, and changes the capture
  // alone: a held button has to outweigh the hit test.
  const Step steps[] = {
      {"over the character", {150, 100}, false, false},
      {"off the character", {50, 40}, false, true},
      {"over a control", {320, 220}, false, false},
      {"off again", {390, 10}, false, true},
      {"a drag that leaves the character keeps the window", {390, 10}, true, false},
      {"the drag ends", {390, 10}, false, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    port_.cursor = step.cursor;
    port_.capture = step.capture;
    EXPECT_TRUE(polls_to(step.click_through));
  }
  // The state is written only when it changes, and read from the window system once: afterwards the
  // filter knows it from its own changes.
  EXPECT_EQ(port_.changes, (QStringList{"click-through off", "click-through on", "click-through off",
                                        "click-through on", "click-through off", "click-through on"}));
  EXPECT_EQ(port_.click_through_reads, 1);
}

TEST_F(OverlayInputFilterTest, LeavingOverlayModeUndoesItWithinAPollAndLauncherModeIsLeftAlone) {
  OverlayInputFilter filter(window_.get(), port_);
  // Waits for the overlay state first; otherwise the window would already take clicks and the next
  // wait would pass without any change.
  ASSERT_TRUE(polls_to(true));
  set("overlayMode", false);
  EXPECT_TRUE(polls_to(false));
  // On leaving the mode, focus comes back before the click-through is switched off, the same order
  // as on entering.
  EXPECT_EQ(port_.changes, (QStringList{"focus off", "click-through on", "focus on", "click-through off"}));

  // Launcher mode polls nothing: the timer stops, and the cursor is not read again.
  auto* timer = filter.findChild<QTimer*>();
  ASSERT_NE(timer, nullptr);
  EXPECT_FALSE(timer->isActive());
  const int reads = port_.cursor_reads;
  // About six intervals of 16 ms, enough for a running timer to show itself in the count of reads.
  QTest::qWait(100);
  EXPECT_EQ(port_.cursor_reads, reads);
  EXPECT_EQ(port_.changes.size(), 4);

  // The change back to overlay mode starts the poll again.
  set("overlayMode", true);
  EXPECT_TRUE(polls_to(true));
  EXPECT_TRUE(timer->isActive());
  // Entering overlay mode could switch the state once without a running timer; moving the cursor
  // afterwards shows that polling goes on.
  port_.cursor = QPointF(150, 100);
  EXPECT_TRUE(polls_to(false)) << "the poll follows the cursor";
}

TEST_F(OverlayInputFilterTest, PropertiesThatAreMissingOrMistypedReadAsNothing) {
  OverlayInputFilter filter(window_.get(), port_);
  port_.cursor = QPointF(150, 100);  // inside the character's rectangle, outside the control
  ASSERT_TRUE(polls_to(false));
  // The character item has no alpha mask yet, so its rectangle decides throughout.
  set("characterHitItem", window_->property("character"));
  struct Step {
    const char* name;
    const char* property;
    const char* expression;
    bool click_through;
  };
  // Each step changes one property and keeps the rest, so the order matters. From the third step
  // the character's rectangle is empty and the controls decide: the rectangle from (140, 90) to
  // (160, 110) holds the cursor at (150, 100). After the controls are emptied, an overlay would
  // let clicks through, so false in the mode steps can only mean launcher mode.
  const Step steps[] = {
      {"a rectangle given as text is empty", "characterHitRect", "'100,50,100,100'", true},
      {"a rectangle", "characterHitRect", "Qt.rect(100, 50, 100, 100)", false},
      {"an empty rectangle at the cursor", "characterHitRect", "Qt.rect(150, 100, 0, 0)", true},
      {"a control after an entry that is not a rectangle", "controlHitRects",
       "['x', Qt.rect(140, 90, 20, 20)]", false},
      {"one rectangle that is not a list", "controlHitRects", "Qt.rect(140, 90, 20, 20)", true},
      {"a list of one control", "controlHitRects", "[Qt.rect(140, 90, 20, 20)]", false},
      {"no controls", "controlHitRects", "[]", true},
      {"overlay mode given as text is launcher mode", "overlayMode", "'true'", false},
      {"overlay mode", "overlayMode", "true", true},
      {"a mode of 1 is launcher mode too", "overlayMode", "1", false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    set_script(step.property, QString::fromLatin1(step.expression));
    // The expectation alternates from step to step, starting from the false established above, so
    // each wait needs a real change.
    EXPECT_TRUE(polls_to(step.click_through));
  }
}

TEST_F(OverlayInputFilterTest, AnUnreadableCursorOrAHiddenWindowLetsClicksThrough) {
  OverlayInputFilter filter(window_.get(), port_);
  port_.cursor = QPointF(150, 100);
  ASSERT_TRUE(polls_to(false));
  // An empty cursor stands for a position that could not be read. It counts as no hit, so the
  // desktop below stays usable.
  port_.cursor.reset();
  EXPECT_TRUE(polls_to(true));
  port_.cursor = QPointF(150, 100);
  EXPECT_TRUE(polls_to(false));
  window_->hide();
  // The cursor is still over the character, so it is the hiding that turns the hit into a miss.
  EXPECT_FALSE(filter.cursorInHitRegion(handle_));
  // A handle of 0 is no window and gives a miss too.
  EXPECT_FALSE(filter.cursorInHitRegion(0));
}

// No event loop runs between the direct calls below, so the timer cannot step in: a change seen
// here comes from the native event alone. The return value stays false so that Qt still gets the
// event.
TEST_F(OverlayInputFilterTest, PointerMotionOverTheWindowSwitchesAtOnceAndIsNeverConsumed) {
  OverlayInputFilter filter(window_.get(), port_);
  port_.cursor = QPointF(150, 100);
  ASSERT_TRUE(polls_to(false));
  qintptr result = 0;
  // The coordinates stay zero, because the filter takes the position from the port and not from
  // the event.
  xcb_motion_notify_event_t motion{};
  motion.response_type = XCB_MOTION_NOTIFY;
  // With the cursor already moved off the character, an event for a different window must still
  // leave the state as it was.
  motion.event = static_cast<xcb_window_t>(handle_) + 1;  // another window
  port_.cursor = QPointF(10, 10);
  EXPECT_FALSE(filter.nativeEventFilter("xcb_generic_event_t", &motion, &result));
  EXPECT_FALSE(port_.click_through(handle_));

  motion.event = static_cast<xcb_window_t>(handle_);
  EXPECT_FALSE(filter.nativeEventFilter("xcb_generic_event_t", &motion, nullptr));
  EXPECT_FALSE(port_.click_through(handle_));  // no result to write: not looked at
  EXPECT_FALSE(filter.nativeEventFilter("xcb_generic_event_t", &motion, &result));
  EXPECT_TRUE(port_.click_through(handle_));  // before any poll could run

  xcb_enter_notify_event_t enter{};
  // The top bit of the type marks an event made with SendEvent. It has to be masked off before the
  // type is compared, or this enter event would go unrecognised.
  enter.response_type = XCB_ENTER_NOTIFY | 0x80;  // sent by another client
  enter.event = static_cast<xcb_window_t>(handle_);
  port_.cursor = QPointF(150, 100);
  EXPECT_FALSE(filter.nativeEventFilter("xcb_generic_event_t", &enter, &result));
  // The event's own position is (0, 0), over nothing, so taking input again shows that the port's
  // cursor at (150, 100) was used.
  EXPECT_FALSE(port_.click_through(handle_));

  set("overlayMode", false);
  // Over nothing, where an overlay would switch to click-through; in launcher mode the same motion
  // event has to change nothing.
  port_.cursor = QPointF(10, 10);
  EXPECT_FALSE(filter.nativeEventFilter("xcb_generic_event_t", &motion, &result));
  EXPECT_FALSE(port_.click_through(handle_));
}

TEST_F(OverlayInputFilterTest, AfterTheFilterGoesTheWindowTakesInputAndFocusAgain) {
  {
    OverlayInputFilter filter(window_.get(), port_);
    ASSERT_TRUE(polls_to(true));
  }
  // Checked without running the event loop, so the destructor itself has to undo the state.
  EXPECT_FALSE(port_.click_through(handle_));
  // The destructor undoes the two changes in reverse order, unlike leaving overlay mode, which
  // restores focus first.
  EXPECT_EQ(port_.changes, (QStringList{"focus off", "click-through on", "click-through off", "focus on"}));
  // Its timer went with it.
  port_.changes.clear();
  // About three intervals, during which a surviving timer would have written to the port.
  QTest::qWait(50);
  EXPECT_TRUE(port_.changes.isEmpty());
}

TEST_F(OverlayInputFilterTest, AWindowThatWentFirstIsLeftAlone) {
  OverlayInputFilter filter(window_.get(), port_);
  ASSERT_TRUE(polls_to(true));
  // The window dies while the filter lives on, so the filter must notice that its window is gone
  // and not keep a dangling pointer. The later calls, and its own destructor, run in that state.
  window_.reset();
  // Cleared after the window is gone, so the empty list below covers the direct calls made
  // afterwards.
  port_.changes.clear();
  filter.updateClickThrough();
  qintptr result = 0;
  xcb_motion_notify_event_t motion{};
  motion.response_type = XCB_MOTION_NOTIFY;
  EXPECT_FALSE(filter.nativeEventFilter("xcb_generic_event_t", &motion, &result));
  EXPECT_TRUE(port_.changes.isEmpty());
}

}  // namespace
}  // namespace nuvel::desktop::shell
