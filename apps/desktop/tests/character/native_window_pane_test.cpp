// NativeWindowPane in real windows on the drawing tests' display: its content moves into a native child
// window at the pane's place and follows it, stays in the scene while it must, joins a host's window, and
// gives its window its shape; an item in such a window is placed in its top-level window.
#include "character/native_window_pane.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QPointer>
#include <QPolygon>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QRegion>
#include <QTest>
#include <memory>
#include <vector>

#include "character/live2d_character_item.hpp"
#include "character_test_support.hpp"

namespace nuvel::desktop::character {
namespace {

constexpr int kWaitMs = 5000;

class NativeWindowPaneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::has_test_display()) GTEST_SKIP() << "needs the private display of the drawing tests";
    testing::drawing_test_application();
    engine_ = std::make_unique<QQmlEngine>();
  }

  void TearDown() override {
    windows_.clear();
    engine_.reset();
  }

  // A window of 400 × 300 made from `body`, shown and exposed.
  QQuickWindow* show_window(const QString& body) {
    QQmlComponent component(engine_.get());
    component.setData(
        QStringLiteral(
            "import QtQuick\nimport QtQuick.Window\nimport QtQuick.Controls.Basic\nimport Nuvel.Native\n"
            "Window { width: 400; height: 300; color: \"black\"; visible: true\n%1\n}\n")
            .arg(body)
            .toUtf8(),
        QUrl());
    auto* window = qobject_cast<QQuickWindow*>(component.create());
    EXPECT_NE(window, nullptr) << component.errorString().toStdString();
    if (window == nullptr) return nullptr;
    windows_.emplace_back(window);
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window));
    return window;
  }

  template <typename T = QQuickItem>
  static T* find(QQuickWindow* window, const char* name) {
    // The content of a native pane is the pane's child in the object tree whichever window shows it.
    return window->findChild<T*>(QString::fromLatin1(name));
  }

  static bool becomes_native(NativeWindowPane* pane, bool native) {
    return QTest::qWaitFor([&] { return pane->native() == native; }, kWaitMs);
  }

  // `document` shown, and the two panes of those names once both are native; nulls where that did not happen.
  std::pair<NativeWindowPane*, NativeWindowPane*> show_native_pair(const char* document, const char* first,
                                                                   const char* second) {
    QQuickWindow* window = show_window(QString::fromLatin1(document));
    if (window == nullptr) return {};
    auto* a = find<NativeWindowPane>(window, first);
    auto* b = find<NativeWindowPane>(window, second);
    if (a == nullptr || b == nullptr || !becomes_native(a, true) || !becomes_native(b, true)) return {};
    return {a, b};
  }

  std::unique_ptr<QQmlEngine> engine_;
  std::vector<std::unique_ptr<QQuickWindow>> windows_;
};

const char* const kFollowedPane = R"(
Item {
    objectName: "holder"
    x: 20; y: 30; width: parent.width - 40; height: 240
    transformOrigin: Item.TopLeft
    NativeWindowPane {
        objectName: "pane"
        x: parent.width - 140; y: 50; width: 100; height: 80
        active: true
        Rectangle { anchors.fill: parent; color: "red" }
        MouseArea {
            objectName: "area"
            property int clicks: 0
            anchors.fill: parent
            onClicked: clicks += 1
        }
    }
})";

TEST_F(NativeWindowPaneTest, AnActivePanesContentIsDrawnInAChildWindowThatFollowsThePane) {
  QQuickWindow* window = show_window(QString::fromLatin1(kFollowedPane));
  ASSERT_NE(window, nullptr);
  auto* pane = find<NativeWindowPane>(window, "pane");
  ASSERT_NE(pane, nullptr);
  ASSERT_TRUE(becomes_native(pane, true));
  QQuickWindow* child = pane->childWindow();
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(child->parent(), window);
  EXPECT_EQ(child->geometry(), QRect(240, 80, 100, 80));
  EXPECT_EQ(find(window, "area")->window(), child);
  EXPECT_EQ(pane->windowOffset(), QPointF(240, 80));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(child));
  EXPECT_EQ(child->grabWindow().pixelColor(50, 40), QColor(Qt::red));
  // Its content is drawn in the painter's order, without buffers beside its pixels.
  EXPECT_EQ(child->format().depthBufferSize(), 0);
  EXPECT_EQ(child->format().stencilBufferSize(), 0);

  // A click in the child window reaches the content's items.
  QTest::mouseClick(child, Qt::LeftButton, {}, QPoint(50, 40));
  EXPECT_EQ(find(window, "area")->property("clicks").toInt(), 1);

  struct Step {
    const char* name;
    std::function<void()> change;
    QRect geometry;
  };
  QQuickItem* holder = find(window, "holder");
  const Step steps[] = {
      {"an ancestor moves", [&] { holder->setX(0); }, QRect(220, 80, 100, 80)},
      {"the window is resized", [&] { window->resize(500, 300); }, QRect(320, 80, 100, 80)},
      // 460 wide at twice the scale: the pane at 2 × (460 - 140), cut at the window's edge.
      {"an ancestor is scaled", [&] { holder->setScale(2); }, QRect(640, 160, 0, 160)},
      {"back inside", [&] { holder->setScale(0.5); }, QRect(160, 55, 50, 40)},
  };
  for (const Step& step : steps) {
    step.change();
    if (step.geometry.isEmpty()) {
      EXPECT_TRUE(becomes_native(pane, false)) << step.name;
      continue;
    }
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return pane->native() && child->geometry() == step.geometry; }, kWaitMs))
        << step.name << ": " << child->geometry().x() << "," << child->geometry().y() << " "
        << child->geometry().width() << "x" << child->geometry().height();
  }
  // The content is scaled as the pane is.
  EXPECT_DOUBLE_EQ(pane->contentItem()->scale(), 0.5);
}

TEST_F(NativeWindowPaneTest, APaneStaysInTheSceneWhileInactiveFadingOrCovered) {
  QQuickWindow* window = show_window(QStringLiteral(R"(
Item {
    objectName: "holder"
    anchors.fill: parent
    NativeWindowPane {
        objectName: "pane"
        x: 50; y: 50; width: 100; height: 100
        active: false
        obstacles: [cover]
        popupLayer: layer
        Rectangle { anchors.fill: parent; color: "red" }
    }
    Rectangle { id: cover; objectName: "cover"; x: 300; y: 200; width: 40; height: 40; color: "blue" }
    Item {
        id: layer
        objectName: "layer"
        anchors.fill: parent
        Rectangle { objectName: "popup"; x: 300; y: 20; width: 60; height: 60; visible: false }
    }
})"));
  ASSERT_NE(window, nullptr);
  auto* pane = find<NativeWindowPane>(window, "pane");
  ASSERT_NE(pane, nullptr);
  QQuickItem* holder = find(window, "holder");
  QQuickItem* cover = find(window, "cover");
  QQuickItem* popup = find(window, "popup");
  struct Step {
    const char* name;
    std::function<void()> change;
    bool native;
  };
  const Step steps[] = {
      {"inactive", [] {}, false},
      {"active", [&] { pane->setActive(true); }, true},
      {"an ancestor fades", [&] { holder->setOpacity(0.5); }, false},
      {"opaque again", [&] { holder->setOpacity(1); }, true},
      {"an obstacle moves over it", [&] { cover->setPosition(QPointF(120, 120)); }, false},
      {"the obstacle hides", [&] { cover->setVisible(false); }, true},
      {"a popup beside it shows", [&] { popup->setVisible(true); }, true},
      {"the popup moves over it", [&] { popup->setPosition(QPointF(60, 20)); }, false},
      {"the popup goes", [&] { delete popup; }, true},
      {"the pane hides", [&] { pane->setVisible(false); }, false},
  };
  for (const Step& step : steps) {
    step.change();
    ASSERT_TRUE(becomes_native(pane, step.native)) << step.name;
    // In the scene the content fills the pane in its window; no child window shows.
    if (!step.native) {
      EXPECT_EQ(pane->contentItem()->parentItem(), pane) << step.name;
      EXPECT_EQ(pane->childWindow(), nullptr) << step.name;
    }
  }
}

TEST_F(NativeWindowPaneTest, APaneCoveredByPopupsStaysInTheSceneUnderAnOpenPopup) {
  QQuickWindow* window = show_window(QStringLiteral(R"(
NativeWindowPane {
    objectName: "pane"
    x: 50; y: 50; width: 100; height: 100
    active: true
    coveredByPopups: true
}
Popup { objectName: "popup"; x: 120; y: 120; width: 60; height: 60 }
)"));
  ASSERT_NE(window, nullptr);
  auto* pane = find<NativeWindowPane>(window, "pane");
  ASSERT_TRUE(becomes_native(pane, true));
  QObject* popup = window->findChild<QObject*>(QStringLiteral("popup"));
  ASSERT_NE(popup, nullptr);
  QMetaObject::invokeMethod(popup, "open");
  EXPECT_TRUE(becomes_native(pane, false)) << "under the open popup";
  QMetaObject::invokeMethod(popup, "close");
  EXPECT_TRUE(becomes_native(pane, true)) << "the popup closed";
}

// A pane whose content takes presses, and an obstacle that lies over part of it while it is visible.
const char* const kPressedPane = R"(
NativeWindowPane {
    objectName: "pane"
    x: 50; y: 50; width: 200; height: 150
    active: true
    obstacles: [cover]
    Rectangle { anchors.fill: parent; color: "red" }
    MouseArea {
        objectName: "area"
        property int moves: 0
        property int clicks: 0
        anchors.fill: parent
        onPositionChanged: moves += 1
        onClicked: clicks += 1
    }
}
Rectangle { id: cover; objectName: "cover"; x: 200; y: 160; width: 80; height: 80; color: "blue" }
)";

TEST_F(NativeWindowPaneTest, AHeldPressKeepsTheContentInItsWindowUntilItEnds) {
  struct Case {
    const char* name;
    bool coveredFirst;  // so the content starts in the scene, and moves into its window once uncovered
  };
  const Case cases[] = {{"pressed in the scene, then uncovered", true},
                        {"pressed in its window, then covered", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QQuickWindow* window = show_window(QString::fromLatin1(kPressedPane));
    ASSERT_NE(window, nullptr);
    auto* pane = find<NativeWindowPane>(window, "pane");
    QQuickItem* cover = find(window, "cover");
    QQuickItem* area = find(window, "area");
    ASSERT_TRUE(pane && cover && area);
    cover->setVisible(c.coveredFirst);
    ASSERT_TRUE(becomes_native(pane, !c.coveredFirst));
    // The press lands beside the cover, on the content in whichever window shows it.
    QQuickWindow* pressed = c.coveredFirst ? window : pane->childWindow();
    ASSERT_NE(pressed, nullptr);
    const QPoint origin = c.coveredFirst ? QPoint(0, 0) : pressed->position();
    QTest::mousePress(pressed, Qt::LeftButton, {}, QPoint(100, 100) - origin);
    ASSERT_TRUE(area->property("pressed").toBool());

    cover->setVisible(!c.coveredFirst);
    // The pane's queued step runs, and leaves the content where the press is.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(pane->native(), !c.coveredFirst);
    EXPECT_EQ(area->window(), pressed);
    EXPECT_TRUE(area->property("pressed").toBool());
    QTest::mouseMove(pressed, QPoint(130, 110) - origin);
    EXPECT_GT(area->property("moves").toInt(), 0) << "the press's moves reach the content";
    QTest::mouseRelease(pressed, Qt::LeftButton, {}, QPoint(130, 110) - origin);
    EXPECT_EQ(area->property("clicks").toInt(), 1);
    // Once it ends, the content goes where it is wanted.
    EXPECT_TRUE(becomes_native(pane, c.coveredFirst));
    windows_.clear();
  }
}

TEST_F(NativeWindowPaneTest, APressThePanesWindowTakesInsideTheChildWindowReachesTheContent) {
  QQuickWindow* window = show_window(QString::fromLatin1(kPressedPane));
  ASSERT_NE(window, nullptr);
  auto* pane = find<NativeWindowPane>(window, "pane");
  QQuickItem* area = find(window, "area");
  find(window, "cover")->setVisible(false);
  ASSERT_TRUE(becomes_native(pane, true));
  // As the X server gives the top-level window a press that came before the child window showed.
  QTest::mousePress(window, Qt::LeftButton, {}, QPoint(100, 100));
  EXPECT_TRUE(area->property("pressed").toBool());
  QTest::mouseMove(window, QPoint(130, 110));
  EXPECT_GT(area->property("moves").toInt(), 0);
  QTest::mouseRelease(window, Qt::LeftButton, {}, QPoint(130, 110));
  EXPECT_EQ(area->property("clicks").toInt(), 1);
  EXPECT_FALSE(area->property("pressed").toBool());
  // Outside the child window's place the top-level window's own items take the press.
  QTest::mouseClick(window, Qt::LeftButton, {}, QPoint(20, 20));
  EXPECT_EQ(area->property("clicks").toInt(), 1);
}

TEST_F(NativeWindowPaneTest, AnInactivePaneGivesItsWindowBackAndDrawsInANewOneWhenActiveAgain) {
  QQuickWindow* window = show_window(QString::fromLatin1(kFollowedPane));
  ASSERT_NE(window, nullptr);
  auto* pane = find<NativeWindowPane>(window, "pane");
  ASSERT_TRUE(becomes_native(pane, true));
  const QPointer<QQuickWindow> first = pane->childWindow();
  ASSERT_FALSE(first.isNull());
  pane->setActive(false);
  ASSERT_TRUE(becomes_native(pane, false));
  EXPECT_TRUE(QTest::qWaitFor([&] { return first.isNull(); }, kWaitMs)) << "the child window is kept";

  pane->setActive(true);
  ASSERT_TRUE(becomes_native(pane, true));
  QQuickWindow* again = pane->childWindow();
  ASSERT_NE(again, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(again));
  EXPECT_TRUE(
      QTest::qWaitFor([&] { return again->grabWindow().pixelColor(50, 40) == QColor(Qt::red); }, kWaitMs))
      << "the new window draws the content";
}

// A host pane and a guest pane lying inside its window.
constexpr const char* kHostAndGuest = R"(
NativeWindowPane {
    id: host
    objectName: "host"
    x: 0; y: 0; width: 200; height: 200
    active: true
    Rectangle { anchors.fill: parent; color: "red" }
}
NativeWindowPane {
    objectName: "guest"
    x: 150; y: 150; width: 40; height: 40
    host: host
    active: true
    Rectangle { anchors.fill: parent; color: "lime" }
})";

TEST_F(NativeWindowPaneTest, AGuestIsDrawnByItsHostsWindowWhileItLiesInsideIt) {
  // Named pointers rather than a structured binding: the lambdas below capture them.
  const std::pair<NativeWindowPane*, NativeWindowPane*> panes =
      show_native_pair(kHostAndGuest, "host", "guest");
  NativeWindowPane* const host = panes.first;
  NativeWindowPane* const guest = panes.second;
  ASSERT_TRUE(host != nullptr && guest != nullptr) << "the host and its guest in the host's window";
  EXPECT_EQ(guest->childWindow(), host->childWindow());
  EXPECT_EQ(guest->contentItem()->window(), host->childWindow());
  ASSERT_TRUE(QTest::qWaitForWindowExposed(host->childWindow()));
  // Above the host's own content.
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return host->childWindow()->grabWindow().pixelColor(170, 170) == QColor(Qt::green); }, kWaitMs));

  guest->setX(220);
  ASSERT_TRUE(becomes_native(guest, false)) << "outside the host's window";
  guest->setX(150);
  ASSERT_TRUE(becomes_native(guest, true));
  host->setActive(false);
  EXPECT_TRUE(becomes_native(host, false));
  EXPECT_TRUE(becomes_native(guest, false)) << "the host's content left its window";
  EXPECT_EQ(guest->contentItem()->parentItem(), guest);
}

// The host's window may be moved or hidden on the screen as soon as it says so: a press that comes just after
// must find the guest where it shows, not where the host's window lay before.
TEST_F(NativeWindowPaneTest, AGuestFollowsItsHostsWindowAtOnceWhenItMovesOrLeaves) {
  // Named pointers rather than a structured binding: the lambdas below capture them.
  const std::pair<NativeWindowPane*, NativeWindowPane*> panes =
      show_native_pair(kHostAndGuest, "host", "guest");
  NativeWindowPane* const host = panes.first;
  NativeWindowPane* const guest = panes.second;
  ASSERT_TRUE(host != nullptr && guest != nullptr) << "the host and its guest in the host's window";

  // Where the guest's content showed each time the host said where its window is now.
  std::vector<QPointF> misplaced;
  std::vector<QQuickWindow*> shownIn;
  QObject::connect(host, &NativeWindowPane::windowOffsetChanged, guest, [&] {
    if (!host->native()) return;
    const QPointF shown = guest->contentItem()->mapToScene(QPointF(0, 0)) + host->windowOffset();
    if (guest->contentItem()->window() != host->childWindow() || shown != guest->mapToScene(QPointF(0, 0)))
      misplaced.push_back(shown);
  });
  QObject::connect(host, &NativeWindowPane::nativeChanged, guest,
                   [&] { shownIn.push_back(guest->contentItem()->window()); });

  host->setX(30);
  ASSERT_TRUE(QTest::qWaitFor([&] { return host->windowOffset() == QPointF(30, 0); }, kWaitMs));
  EXPECT_TRUE(misplaced.empty()) << "the guest's content lay at x = " << misplaced.front().x()
                                 << " in the moved window";
  host->setActive(false);
  ASSERT_TRUE(becomes_native(host, false));
  ASSERT_EQ(shownIn.size(), 1U);
  EXPECT_EQ(shownIn.front(), host->window()) << "the guest's content stayed in the host's hidden window";
}

TEST_F(NativeWindowPaneTest, AShapedPanesWindowHasItsOutline) {
  QQuickWindow* window = show_window(QStringLiteral(R"(
NativeWindowPane {
    objectName: "pane"
    x: 100; y: 60; width: 100; height: 80
    active: true
    shape: [Qt.point(0, 0), Qt.point(100, 0), Qt.point(50, 80)]
})"));
  ASSERT_NE(window, nullptr);
  auto* pane = find<NativeWindowPane>(window, "pane");
  ASSERT_TRUE(becomes_native(pane, true));
  const QRegion outline(QPolygon({QPoint(0, 0), QPoint(100, 0), QPoint(50, 80)}));
  EXPECT_EQ(pane->childWindow()->mask(), outline);
  pane->setShape({});
  EXPECT_TRUE(QTest::qWaitFor([&] { return pane->childWindow()->mask().isEmpty(); }, kWaitMs));
}

TEST_F(NativeWindowPaneTest, AnItemInAChildWindowIsPlacedInItsTopLevelWindow) {
  QQuickWindow* window = show_window(QStringLiteral(R"(
NativeWindowPane {
    objectName: "pane"
    x: 100; y: 60; width: 200; height: 200
    active: true
    Item { objectName: "inside"; x: -50; y: 20; width: 300; height: 300 }
})"));
  ASSERT_NE(window, nullptr);
  auto* pane = find<NativeWindowPane>(window, "pane");
  ASSERT_TRUE(becomes_native(pane, true));
  const TopLevelPlace place = topLevelPlaceOf(*find(window, "inside"));
  EXPECT_EQ(place.rect, QRectF(50, 80, 300, 300));
  EXPECT_EQ(place.windowSize, QSizeF(400, 300));
}

}  // namespace
}  // namespace nuvel::desktop::character
