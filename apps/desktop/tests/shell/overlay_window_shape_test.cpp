// The overlay window's shape: the character's mask as a region and the shape the window needs, as tables,
// then the shape over a real QML window with a compositing watch the test drives through a pipe, as the
// display's events would reach it.
#include "shell/overlay_window_shape.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQmlExpression>
#include <QTest>
#include <memory>
#include <vector>

#include "doubles/platform/windows/pipe_compositing_watch.hpp"
#include "shell_test_application.hpp"
#include "support/unique_fd.hpp"

namespace nuvel::desktop::shell {
namespace {

// Builds a mask with one byte of alpha per cell. The list must not be empty and every row needs at
// least the length of the first, which sets the width. Cells are written through scanLine because
// image rows are padded to four bytes.
QImage alpha_rows(const std::vector<std::vector<uchar>>& rows) {
  QImage image(static_cast<int>(rows.front().size()), static_cast<int>(rows.size()), QImage::Format_Alpha8);
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) image.scanLine(y)[x] = rows[y][x];
  return image;
}

// Unites the rectangles, so overlaps and order make no difference to the result.
QRegion region_of(std::initializer_list<QRect> rects) {
  QRegion region;
  for (const QRect& rect : rects) region |= rect;
  return region;
}

TEST(OverlayWindowShapeRegion, Table) {
  // One transparent and one opaque cell: stretched over a target 20 wide, each takes 10 pixels, so
  // the right half from x 10 remains.
  QImage argb(2, 1, QImage::Format_ARGB32);
  argb.setPixel(0, 0, qRgba(0, 0, 0, 0));
  argb.setPixel(1, 0, qRgba(10, 20, 30, 255));
  struct Case {
    const char* name;
    QImage mask;
    QRectF target;
    QRegion expected;
  };
  // In the first case four cells share a width of 40 from x 10, so cells two and three cover 20 to
  // 40. In the narrow gap case a cell is half a pixel wide: the opaque ones, 0 to 0.5 and 1 to
  // 1.5, take pixels 0 and 1 and close the gap. A target from 0.4 to 10.4 becomes 0 to 10, not 11
  // pixels.
  const Case cases[] = {
      {"opaque cells cover their share of the target", alpha_rows({{0, 255, 255, 0}, {0, 255, 255, 0}}),
       QRectF(10, 20, 40, 20), QRegion(20, 20, 20, 20)},
      {"alpha at the floor is transparent, above it opaque", alpha_rows({{8, 9}}), QRectF(0, 0, 2, 1),
       QRegion(1, 0, 1, 1)},
      {"two runs of a row are two rectangles", alpha_rows({{255, 0, 255, 0}}), QRectF(0, 0, 4, 1),
       region_of({QRect(0, 0, 1, 1), QRect(2, 0, 1, 1)})},
      {"a gap narrower than a pixel leaves no gap", alpha_rows({{255, 0, 255, 0}}), QRectF(0, 0, 2, 1),
       QRegion(0, 0, 2, 1)},
      {"rows of other runs make bands of their own", alpha_rows({{255, 255}, {255, 0}, {255, 0}}),
       QRectF(0, 0, 20, 30), region_of({QRect(0, 0, 20, 10), QRect(0, 10, 10, 20)})},
      {"cells between pixels land on whole pixels", alpha_rows({{255, 255, 255}}), QRectF(0.4, 0.4, 10, 1),
       QRegion(0, 0, 10, 1)},
      {"a mask of another format is read by its alpha", argb, QRectF(0, 0, 20, 10), QRegion(10, 0, 10, 10)},
      {"a transparent mask shows nothing", alpha_rows({{0, 8}, {3, 0}}), QRectF(0, 0, 10, 10), QRegion()},
      {"no mask shows nothing", QImage(), QRectF(0, 0, 10, 10), QRegion()},
      {"an empty target shows nothing", alpha_rows({{255}}), QRectF(5, 5, 0, 10), QRegion()},
  };
  // The last argument is the alpha floor: 8 is still transparent and 9 is opaque.
  for (const Case& c : cases) EXPECT_EQ(opaqueRegion(c.mask, c.target, 8), c.expected) << c.name;
}

TEST(OverlayWindowShapeRounded, CornersAreCutAndTheRadiusIsBounded) {
  // A radius of half the height turns both ends into half circles.
  const QRegion pill = roundedRegion(QRectF(0, 0, 40, 10), 5);
  EXPECT_TRUE(pill.contains(QPoint(20, 0))) << "the straight edge";
  EXPECT_TRUE(pill.contains(QPoint(0, 5))) << "the middle of the round end";
  EXPECT_FALSE(pill.contains(QPoint(0, 0))) << "a corner";
  EXPECT_FALSE(pill.contains(QPoint(39, 9))) << "a corner";
  // Cutting the corners must not shrink the shape's outer bounds.
  EXPECT_EQ(pill.boundingRect(), QRect(0, 0, 40, 10));
  // Without a radius the result is the plain rectangle.
  EXPECT_EQ(roundedRegion(QRectF(2, 3, 10, 4), 0), QRegion(2, 3, 10, 4));
  EXPECT_EQ(roundedRegion(QRectF(0, 0, 10, 4), 50).boundingRect(), QRect(0, 0, 10, 4))
      << "a radius over half the height is half the height";
  EXPECT_TRUE(roundedRegion(QRectF(0, 0, 0, 4), 2).isEmpty());
}

TEST(OverlayWindowShapeParts, Table) {
  const QRegion character(100, 50, 40, 80);
  // The first rectangle spans 10.5 to 30.5 and is widened to whole pixels, 10 to 31, which gives
  // the 21 by 21 expected below. The second has no width and adds nothing.
  const QList<ShownShape> shown = {{QRectF(10.5, 10.5, 20, 20), 0}, {QRectF(300, 0, 0, 10), 0}};
  struct Case {
    const char* name;
    // Filled in the order overlay mode, compositor present, character region, other shown shapes.
    OverlayShapeParts parts;
    // No value means the window is left unshaped and drawn whole, which differs from a region that
    // shows nothing.
    std::optional<QRegion> expected;
  };
  const Case cases[] = {
      {"launcher mode has no shape", {false, false, character, shown}, std::nullopt},
      {"a compositor blends the overlay: no shape", {true, true, character, shown}, std::nullopt},
      {"without a compositor: the character and what else it shows, empty rectangles left out",
       {true, false, character, shown},
       character | QRect(10, 10, 21, 21)},
      {"nothing shown: a shape outside the window", {true, false, QRegion(), {}}, QRegion(-1, -1, 1, 1)},
  };
  for (const Case& c : cases) EXPECT_EQ(overlayShape(c.parts), c.expected) << c.name;
}

// The root window as the shape reads it.
constexpr const char* kShapedRootDocument = R"(
import QtQuick
import QtQuick.Window

Window {
    width: 400
    height: 300
    visible: true
    property bool overlayMode: true
    property var characterHitItem: null
    property rect characterHitRect: Qt.rect(0, 0, 0, 0)
    property var overlayShownShapes: [Qt.rect(300, 200, 50, 50), { x: 10, y: 10, width: 30, height: 20, radius: 0 }]
}
)";

// Holds a shown window and a pipe that plays the display's part: the watch gets the read end and
// the test writes to the other.
class OverlayWindowShapeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shell_test_application();
    engine_ = std::make_unique<QQmlEngine>();
    QQmlComponent component(engine_.get());
    component.setData(kShapedRootDocument, QUrl());
    window_.reset(qobject_cast<QQuickWindow*>(component.create()));
    ASSERT_TRUE(window_) << component.errorString().toStdString();
    int ends[2];
    // Non-blocking, so that reading an empty pipe returns at once and does not stall the event
    // loop.
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    news_.reset(ends[1]);
    watch_read_end_ = ends[0];
  }

  std::unique_ptr<OverlayWindowShape> make_shape() {
    return std::make_unique<OverlayWindowShape>(
        window_.get(), std::make_unique<platform::windows::PipeCompositingWatch>(watch_read_end_));
  }
  // One byte is one change of the compositor: the first brings it, the next takes it away. A
  // failed assertion here returns from this helper only, and the calling test runs on.
  void compositor_comes_or_goes() { ASSERT_EQ(::write(news_.get(), "x", 1), 1); }
  // Runs the event loop until the window's mask matches, for at most five seconds. It succeeds at
  // once if the mask already matches, so the expected region should differ from the current one.
  bool mask_becomes(const QRegion& expected) {
    return QTest::qWaitFor([&] { return window_->mask() == expected; }, 5000);
  }
  void set_script(const char* property, const QString& expression) {
    QQmlExpression script(engine_->rootContext(), window_.get(), expression);
    window_->setProperty(property, script.evaluate());
  }

  std::unique_ptr<QQmlEngine> engine_;
  std::unique_ptr<QQuickWindow> window_;
  UniqueFd news_;
  int watch_read_end_ = -1;
};

TEST_F(OverlayWindowShapeTest, FollowsTheOverlayItsRectanglesAndTheCompositor) {
  const auto shape = make_shape();
  // The document gives one shape as a plain rect and one as an object with a radius of 0; both
  // have to be read.
  const QRegion shown = region_of({QRect(300, 200, 50, 50), QRect(10, 10, 30, 20)});
  ASSERT_TRUE(mask_becomes(shown)) << "without a compositor the overlay shows only what it draws";

  set_script("overlayShownShapes", "[{ x: 0, y: 0, width: 100, height: 100, radius: 10 }]");
  ASSERT_TRUE(mask_becomes(roundedRegion(QRectF(0, 0, 100, 100), 10)))
      << "the shape follows what the overlay shows";

  compositor_comes_or_goes();
  ASSERT_TRUE(mask_becomes(QRegion())) << "a compositor blends the window: no shape";
  // An empty mask is how an unshaped window looks from outside, so the shape's own record is
  // checked as well.
  EXPECT_EQ(shape->appliedShape(), std::nullopt);
  compositor_comes_or_goes();
  ASSERT_TRUE(mask_becomes(roundedRegion(QRectF(0, 0, 100, 100), 10)))
      << "the compositor went: the shape is back";

  window_->setProperty("overlayMode", false);
  ASSERT_TRUE(mask_becomes(QRegion())) << "the launcher is never shaped";
  window_->setProperty("overlayMode", true);
  // Setting the mode back is enough: the rectangles and the compositor have not changed since.
  ASSERT_TRUE(mask_becomes(roundedRegion(QRectF(0, 0, 100, 100), 10)));
}

TEST_F(OverlayWindowShapeTest, AnOverlayThatShowsNothingIsNotDrawnAndTheShapeGoesWithItsOwner) {
  // Emptied before the shape exists, so its first look already finds nothing to show.
  set_script("overlayShownShapes", "[]");
  auto shape = make_shape();
  ASSERT_TRUE(mask_becomes(QRegion(-1, -1, 1, 1))) << "an empty region would draw the whole window";
  shape.reset();
  // No event loop runs after the reset, so the destructor itself has to clear the mask.
  EXPECT_EQ(window_->mask(), QRegion());
}

TEST_F(OverlayWindowShapeTest, WithoutAWatchTheWindowIsNeverShaped) {
  const OverlayWindowShape shape(window_.get(), nullptr);
  // The shape's first look is queued for the next pass of the event loop.
  QCoreApplication::processEvents();
  // A second pass also runs whatever the first one queued, so a late shape would be seen.
  QCoreApplication::processEvents();
  // The window is in overlay mode with two shapes to show, which the first test sees become a
  // mask; the absent watch is what prevents it here.
  EXPECT_EQ(window_->mask(), QRegion());
  EXPECT_EQ(shape.appliedShape(), std::nullopt);
}

}  // namespace
}  // namespace nuvel::desktop::shell
