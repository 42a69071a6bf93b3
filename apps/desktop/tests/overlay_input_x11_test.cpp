// The overlay input filter in the real program on the private test display: as the pointer moves, the
// window's X input shape becomes empty off the character and its controls and whole again over them, at a
// scale factor of 1 and of 1.5 (where the window's device pixels are 1.5 of its logical ones).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <thread>

#include "desktop_run.hpp"
#include "testing/x11_test_scene.hpp"

// Xlib last: its macros would break the headers above.
#include "input_shape_reader.hpp"

namespace nuvel::desktop {
namespace {

using namespace std::chrono_literals;
using ::nuvel::testing::ChildProcess;
using ::nuvel::testing::ExitStatus;

class OverlayInputX11Test : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    const std::string reason = ::nuvel::testing::x11_scene::missing_display_reason();
    if (!reason.empty()) GTEST_SKIP() << reason;
  }
};

TEST_P(OverlayInputX11Test, TheInputShapeFollowsTheHitTest) {
  const double scale = std::stod(GetParam());
  DesktopRun run;
  auto options =
      run.options(::nuvel::testing::build_paths::kDesktopStartupProbe, {qml_fixture("overlay_stage.qml")});
  options.environment["QT_SCALE_FACTOR"] = GetParam();
  auto probe = ChildProcess::start(options).value();
  DisplayConnection display;
  const std::optional<xcb_window_t> window = display.wait_for_window(probe);
  ASSERT_TRUE(window);
  const auto place = display.place_of(*window);
  ASSERT_TRUE(place);
  EXPECT_EQ(place->width, static_cast<std::uint16_t>(std::lround(400 * scale)));
  InputShapeReader shapes;
  ASSERT_TRUE(shapes.ok());

  struct Step {
    const char* name;
    double x, y;  // logical window coordinates
    bool click_through;
  };
  const Step steps[] = {
      {"over nothing", 20, 20, true},
      {"over the character", 150, 100, false},
      {"beside the character", 250, 100, true},
      {"over the control", 320, 220, false},
      {"below the character", 150, 180, true},
      {"just inside the character's bottom-right corner", 199, 149, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    display.move_pointer_to(static_cast<std::int16_t>(place->x + std::lround(step.x * scale)),
                            static_cast<std::int16_t>(place->y + std::lround(step.y * scale)));
    EXPECT_TRUE(shapes.becomes(*window, step.click_through));
  }

  probe.send_signal(SIGTERM);
  EXPECT_EQ(probe.wait_exit(kStartTimeout), ExitStatus::killed_by(SIGTERM));
}

INSTANTIATE_TEST_SUITE_P(ScaleFactors, OverlayInputX11Test, ::testing::Values("1", "1.5"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param) == "1" ? std::string("One")
                                                                 : std::string("OneAndAHalf");
                         });

}  // namespace
}  // namespace nuvel::desktop
