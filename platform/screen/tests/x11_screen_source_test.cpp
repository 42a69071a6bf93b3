/*
 * Runs the X11 screen source against a live X server showing a painted test scene, and compares
 * monitor lists, captured pixels and error texts with fixed values. The fixture skips its tests
 * when the scene reports a reason to, and otherwise paints afresh before each one. The expected
 * numbers describe a 3840x1080 screen of two 1920x1080 monitors side by side, so they hold only on
 * a server set up that way. The unreachable-display test stands outside the fixture because it
 * needs no server.
 */
#include "platform/screen/x11_screen_source.hpp"

#include <gtest/gtest.h>

#include "testing/x11_test_scene.hpp"

namespace nuvel::platform::screen {
namespace {

namespace scene = testing::x11_scene;

class X11ScreenSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto reason = scene::missing_display_reason(); !reason.empty()) GTEST_SKIP() << reason;
    ASSERT_TRUE(scene::paint()) << "painting the test scene failed";
  }
};

void expect_pixel(const RgbaImage& image, std::uint32_t x, std::uint32_t y, scene::Rgb colour) {
  ASSERT_LT(x, image.width);
  ASSERT_LT(y, image.height);
  // Rows follow each other without padding, four bytes a pixel: in a 200-wide image, (20, 0)
  // starts at byte 80 and (0, 1) at byte 800. The assertions above leave the function before an
  // index out of range is used.
  const std::uint8_t* p = &image.pixels[(static_cast<std::size_t>(y) * image.width + x) * 4];
  EXPECT_EQ(p[0], colour.r) << "red at " << x << "," << y;
  EXPECT_EQ(p[1], colour.g) << "green at " << x << "," << y;
  EXPECT_EQ(p[2], colour.b) << "blue at " << x << "," << y;
  EXPECT_EQ(p[3], 255) << "alpha at " << x << "," << y;
}

TEST_F(X11ScreenSourceTest, ListsTheRandrMonitorsWithTheirRectangles) {
  auto source = open_x11_screen_source();
  ASSERT_TRUE(source) << source.error().message;
  auto displays = (*source)->list_displays();
  ASSERT_TRUE(displays) << displays.error().message;
  const std::vector<DisplayInfo> expected = {{"DISPLAY1", {0, 0, 1920, 1080}, true},
                                             {"DISPLAY2", {1920, 0, 1920, 1080}, false}};
  EXPECT_EQ(*displays, expected);
  auto primary = (*source)->primary_bounds();
  ASSERT_TRUE(primary) << primary.error().message;
  EXPECT_EQ(*primary, (DisplayRect{0, 0, 1920, 1080}));
}

TEST_F(X11ScreenSourceTest, GrabsTheDrawnPixelsThroughSharedMemoryAndPlainRequests) {
  for (const bool shared : {true, false}) {
    SCOPED_TRACE(shared ? "shared memory" : "GetImage");
    X11Options options;
    options.use_shared_memory = shared;
    auto source = open_x11_screen_source(options);
    ASSERT_TRUE(source) << source.error().message;
    // A rectangle across the border of the two monitors and over the marker's corner.
    const DisplayRect rect{1900, 90, 200, 50};
    for (int round = 0; round < 2; ++round) {  // the second grab reuses the shared segment
      auto image = (*source)->grab(rect);
      ASSERT_TRUE(image) << image.error().message;
      // Correct pixels alone would not show which of the two transports delivered them.
      EXPECT_EQ(x11_uses_shared_memory(**source), shared);
      ASSERT_EQ(image->width, 200u);
      ASSERT_EQ(image->height, 50u);
      ASSERT_EQ(image->pixels.size(), 200u * 50u * 4u);
      // Image coordinates are screen coordinates minus (1900, 90). Column 19 is screen x 1919, the
      // last of the first monitor, and column 20 is x 1920, the first of the second; (100, 10) is
      // screen (2000, 100), the marker's corner.
      expect_pixel(*image, 0, 0, scene::kDisplay1Colour);
      expect_pixel(*image, 19, 49, scene::kDisplay1Colour);
      expect_pixel(*image, 20, 0, scene::kDisplay2Colour);
      expect_pixel(*image, 99, 9, scene::kDisplay2Colour);
      expect_pixel(*image, 100, 10, scene::kMarkerColour);
      expect_pixel(*image, 199, 49, scene::kMarkerColour);
    }
  }
}

TEST_F(X11ScreenSourceTest, RefusesRectanglesOutsideTheScreen) {
  auto source = open_x11_screen_source();
  ASSERT_TRUE(source) << source.error().message;
  const struct {
    DisplayRect rect;
    const char* text;
  } cases[] = {
      {{3800, 0, 100, 10}, "the rectangle 100x10 at 3800,0 is outside the X screen 3840x1080"},
      {{-1, 0, 10, 10}, "the rectangle 10x10 at -1,0 is outside the X screen 3840x1080"},
      {{0, 0, 0, 10}, "the rectangle 0x10 at 0,0 is outside the X screen 3840x1080"},
  };
  // In turn: 3800 + 100 passes the right edge at 3840, x starts below zero, and the width is
  // empty.
  for (const auto& c : cases) {
    auto image = (*source)->grab(c.rect);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().message, c.text);
  }
}

TEST(X11ScreenSource, ReportsADisplayItCannotReach) {
  X11Options options;
  options.display = ":65000";
  auto source = open_x11_screen_source(options);
  ASSERT_FALSE(source);
  EXPECT_EQ(source.error().message, "could not connect to the X display :65000: the connection failed");
}

}  // namespace
}  // namespace nuvel::platform::screen
