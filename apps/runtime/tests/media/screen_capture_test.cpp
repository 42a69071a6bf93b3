/*
 * These tests drive screen capture from the display setting to the finished JPEG. The first group
 * checks the pure steps: parsing the setting into a selector, bounding the capture size and
 * resolving a selector to a rectangle. The second feeds raw pixels to the JPEG encoder and pins
 * how it shrinks a picture to meet a byte limit. The worker tests then run all of it on a
 * background thread, mostly against a fake desktop that the test and the worker share, so a layout
 * changed by the test shows up in the next request. The last two tests use a real X server and are
 * skipped without one.
 */
#include "agent/vision/screen/screen_capture.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "doubles/platform/screen/fake_screen_source.hpp"
#include "testing/run_coroutine.hpp"
#include "testing/x11_test_scene.hpp"
#include "vision_test_support.hpp"

namespace nuvel::runtime::screen {
namespace {

using namespace std::chrono_literals;
using platform::screen::DisplayInfo;
using platform::screen::DisplayRect;
using platform::screen::FakeDesktop;
using test_support::run_coroutine;
using vision_test::Colour;
using vision_test::kPatientDeadline;
using vision_test::LogCapture;
using vision_test::mean_colour;
using vision_test::near_colour;
using vision_test::ScopedEnv;

constexpr const char* kVariable = "NUVEL_TARGET_DISPLAY";
using Kind = DisplaySelector::Kind;

// Unset, blank, all-zero, overlong numeric and malformed values fall back to the main display, so
// a bad setting still selects something. Other numbers lose their leading zeros and gain the
// DISPLAY prefix ("007" gives DISPLAY7). Names are trimmed, upper-cased and stripped of repeated
// device prefixes in either slash style. The 0xFF literal is split in two because a hex escape
// swallows every hex digit after it, including the 2.
TEST(ScreenSelection, ParsesTheTargetDisplayValue) {
  const struct {
    // nullopt stands for a variable that is not set, which is distinct from one set to an empty
    // string, though both must give the same selector.
    std::optional<std::string> value;
    DisplaySelector selector;
  } cases[] = {
      {std::nullopt, {Kind::main_display, ""}},
      {"", {Kind::main_display, ""}},
      {" \t", {Kind::main_display, ""}},
      {"0", {Kind::main_display, ""}},
      {"000", {Kind::main_display, ""}},
      {"123456789012345678901234567890", {Kind::main_display, ""}},
      {"\xFF"
       "2",
       {Kind::main_display, ""}},
      {"primary", {Kind::primary, ""}},
      {" PRIMARY ", {Kind::primary, ""}},
      {"Primary", {Kind::primary, ""}},
      {"primary2", {Kind::named, "PRIMARY2"}},
      {"2", {Kind::named, "DISPLAY2"}},
      {"007", {Kind::named, "DISPLAY7"}},
      {" 3 ", {Kind::named, "DISPLAY3"}},
      {"display2", {Kind::named, "DISPLAY2"}},
      {"\\\\.\\DISPLAY2", {Kind::named, "DISPLAY2"}},
      {"//./display2", {Kind::named, "DISPLAY2"}},
      {"\\\\.\\\\\\.\\//./display4", {Kind::named, "DISPLAY4"}},
      {" hdmi-1 ", {Kind::named, "HDMI-1"}},
      {"-1", {Kind::named, "-1"}},
  };
  for (const auto& c : cases) {
    const auto selector =
        c.value ? parse_display_selector(std::string_view(*c.value)) : parse_display_selector(std::nullopt);
    EXPECT_EQ(selector, c.selector) << (c.value ? *c.value : "unset");
  }
  // Both kinds without a name share the label "primary", so a label in a log or message cannot
  // tell them apart; compare the kind instead.
  EXPECT_EQ((DisplaySelector{Kind::main_display, ""}).label(), "primary");
  EXPECT_EQ((DisplaySelector{Kind::primary, ""}).label(), "primary");
  EXPECT_EQ((DisplaySelector{Kind::named, "DISPLAY2"}).label(), "DISPLAY2");

  ScopedEnv set(kVariable, "2");
  EXPECT_EQ(target_display_selector(), (DisplaySelector{Kind::named, "DISPLAY2"}));
}

// The long edge is capped at 1600, smaller pictures are left alone, and fractions are cut off:
// 3440x1440 gives a height of 669.77, kept as 669. For 2736x1824 even the width comes out as 1599,
// so a change to the order or rounding of the arithmetic shows here. An edge that would vanish is
// held at 1: 100000x10 scales to a height of 0.16.
TEST(ScreenSelection, CaptureSizeKeepsTheLongEdgeWithinBounds) {
  const struct {
    std::uint32_t w, h, cw, ch;
  } cases[] = {
      {3840, 2160, 1600, 900},  {3440, 1440, 1600, 669}, {2736, 1824, 1599, 1066}, {1280, 720, 1280, 720},
      {1600, 1600, 1600, 1600}, {1080, 1920, 900, 1600}, {1601, 1, 1600, 1},       {100000, 10, 1600, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(capture_size(c.w, c.h), (vision::ImageSize{c.cw, c.ch})) << c.w << "x" << c.h;
  }
}

// The two unnamed kinds take different routes. The main display comes from the separate rectangle
// passed last to set_displays, while the primary one is looked up by its flag in the list.
// DISPLAY2 lies left of the origin, so negative coordinates must survive. DP-3 is found by name
// but rejected for its zero width, which is a different error from not being found.
TEST(ScreenSelection, ResolvesTheTargetRectangle) {
  auto desktop = std::make_shared<FakeDesktop>();
  desktop->set_displays({{"\\\\.\\DISPLAY1", {0, 0, 1920, 1080}, false},
                         {"\\\\.\\DISPLAY2", {-1280, 0, 1280, 1024}, true},
                         {"DP-3", {1920, 0, 0, 1080}, false}},
                        DisplayRect{-1280, 0, 1280, 1024});
  auto source = platform::screen::open_fake_screen_source(desktop);
  const struct {
    DisplaySelector selector;
    std::optional<DisplayRect> rect;
    const char* error;
  } cases[] = {
      {{Kind::main_display, ""}, DisplayRect{-1280, 0, 1280, 1024}, ""},
      {{Kind::primary, ""}, DisplayRect{-1280, 0, 1280, 1024}, ""},
      {{Kind::named, "DISPLAY1"}, DisplayRect{0, 0, 1920, 1080}, ""},
      {{Kind::named, "DISPLAY9"}, std::nullopt, "Requested NUVEL_TARGET_DISPLAY target was not found."},
      {{Kind::named, "DP-3"}, std::nullopt, "target monitor has invalid dimensions 0x1080"},
  };
  for (const auto& c : cases) {
    auto rect = resolve_target_monitor(*source, c.selector);
    if (c.rect) {
      ASSERT_TRUE(rect) << c.selector.label() << ": " << rect.error().message;
      EXPECT_EQ(*rect, *c.rect) << c.selector.label();
    } else {
      ASSERT_FALSE(rect) << c.selector.label();
      EXPECT_EQ(rect.error().message, c.error);
    }
  }

  // The list holds a usable DISPLAY1 here, yet the main display still fails, because its own
  // rectangle is empty. The source opened earlier sees the new layout since it shares the desktop.
  desktop->set_displays({{"DISPLAY1", {0, 0, 1920, 1080}, false}}, DisplayRect{0, 0, 0, 0});
  auto main = resolve_target_monitor(*source, {Kind::main_display, ""});
  ASSERT_FALSE(main);
  EXPECT_EQ(main.error().message, "primary monitor has invalid dimensions 0x0");
  // No display flagged primary: asking for the primary one finds nothing.
  auto primary = resolve_target_monitor(*source, {Kind::primary, ""});
  ASSERT_FALSE(primary);
  EXPECT_EQ(primary.error().message, "Requested NUVEL_TARGET_DISPLAY target was not found.");

  desktop->set_failure("the X connection was lost");
  // DISPLAY1 is still in the layout, so only the injected failure can make this fail, and its text
  // must come through unchanged rather than turn into "not found".
  auto lost = resolve_target_monitor(*source, {Kind::named, "DISPLAY1"});
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().message, "the X connection was lost");
}

// Builds the capture the encoder expects from an RGB picture: four bytes per pixel with an opaque
// alpha, and equal source and capture sizes. Pixel i is read from bytes 3i to 3i+2, so the result
// holds width * height * 4 bytes, a length the encoder checks.
RawScreenCapture raw_of(const vision::RgbImage& image) {
  RawScreenCapture raw;
  raw.capture_width = raw.source_width = image.width;
  raw.capture_height = raw.source_height = image.height;
  for (std::size_t i = 0; i < std::size_t{image.width} * image.height; ++i) {
    raw.rgba.insert(raw.rgba.end(),
                    {image.pixels[i * 3], image.pixels[i * 3 + 1], image.pixels[i * 3 + 2], 255});
  }
  return raw;
}

TEST(ScreenJpeg, AnOrdinaryPictureFitsAtTheFirstEncoding) {
  const auto picture = vision_test::solid_image(1280, 720, {30, 140, 90});
  auto bounded = encode_bounded_jpeg(raw_of(picture));
  ASSERT_TRUE(bounded) << bounded.error().message;
  EXPECT_EQ(bounded->width, 1280u);
  EXPECT_EQ(bounded->height, 720u);
  EXPECT_LE(bounded->jpeg.size(), kMaxJpegBytes);
  auto decoded = vision::decode_image(bounded->jpeg);
  ASSERT_TRUE(decoded);
  // JPEG is lossy, so the colour is compared within a tolerance rather than exactly.
  EXPECT_TRUE(near_colour(mean_colour(*decoded, 640, 360), {30, 140, 90}, 3));

  // A capture wider than the long edge is scaled down first.
  auto wide = encode_bounded_jpeg(raw_of(vision_test::solid_image(2000, 1000, {30, 140, 90})));
  ASSERT_TRUE(wide) << wide.error().message;
  EXPECT_EQ(wide->width, 1600u);
  EXPECT_EQ(wide->height, 800u);
}

// Noise compresses badly, so each larger size overshoots a limit taken from the fourth one. The
// test builds that fourth picture itself and uses its exact byte count as the limit.
TEST(ScreenJpeg, ShrinksUntilTheBoundHoldsAndGivesUpAfterTheFourthSize) {
  const auto picture = vision_test::noise_image(1600, 900);
  // The ladder's fourth size, reached as the encoder does: three shrinks by 0.85, each from the last.
  std::vector<std::uint8_t> pixels = picture.pixels;
  vision::ImageSize size{1600, 900};
  // These sizes are rounded to the nearest pixel, unlike capture_size, which cuts off: 1156 * 0.85
  // is 982.6 and becomes 983, and 650 * 0.85 is 552.5 and becomes 553. Resizing straight from
  // 1600x900 would give other pixels and break the byte comparison below.
  for (const vision::ImageSize next : {vision::ImageSize{1360, 765}, {1156, 650}, {983, 553}}) {
    auto resized = vision::resize_pixels(pixels.data(), size, 3, next);
    ASSERT_TRUE(resized);
    pixels = std::move(*resized);
    size = next;
  }
  // The result is compared byte for byte with the encoder's output, so these arguments must stay
  // equal to what the encoder uses at its fourth size.
  auto last = vision::encode_jpeg(pixels.data(), size.width, size.height, 3, 66);
  ASSERT_TRUE(last);

  const auto raw = raw_of(picture);
  // The limit is inclusive: a JPEG of exactly this many bytes is accepted. One byte less, tried
  // next, leaves no size that fits, and the encoder reports an error instead of returning an
  // oversized picture.
  auto bounded = encode_bounded_jpeg(raw, last->size());
  ASSERT_TRUE(bounded) << bounded.error().message;
  EXPECT_EQ(bounded->width, 983u);
  EXPECT_EQ(bounded->height, 553u);
  EXPECT_EQ(bounded->jpeg, *last);

  auto unbounded = encode_bounded_jpeg(raw, last->size() - 1);
  ASSERT_FALSE(unbounded);
  EXPECT_EQ(unbounded.error().message, "screen JPEG could not be bounded for the tool protocol");

  // The real bound holds for the worst picture of the largest capture size.
  auto real = encode_bounded_jpeg(raw);
  ASSERT_TRUE(real) << real.error().message;
  EXPECT_LE(real->jpeg.size(), kMaxJpegBytes);

  // The dimensions still say 1600x900, which calls for 5,760,000 bytes, so 100 bytes must be
  // refused before encoding.
  RawScreenCapture short_buffer = raw;
  short_buffer.rgba.resize(100);
  auto broken = encode_bounded_jpeg(short_buffer);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "captured screen buffer had an invalid length");
}

// A desktop of two displays side by side, each painted in its own colour.
std::shared_ptr<FakeDesktop> two_display_desktop() {
  auto desktop = std::make_shared<FakeDesktop>();
  desktop->set_displays({{"DISPLAY1", {0, 0, 1920, 1080}, true}, {"DISPLAY2", {1920, 0, 2560, 1440}, false}},
                        DisplayRect{0, 0, 1920, 1080});
  // The fills use desktop coordinates and match the display rectangles, so a capture taken from
  // the wrong origin shows up as the wrong colour.
  desktop->set_fills({{{0, 0, 1920, 1080}, 200, 80, 20}, {{1920, 0, 2560, 1440}, 20, 80, 200}});
  return desktop;
}

// The factory keeps its own reference to the desktop. The test can therefore alter the desktop
// while the worker uses it, and the reference count shows whether anything still holds it.
ScreenSourceFactory sources_of(std::shared_ptr<FakeDesktop> desktop) {
  return [desktop]() -> Result<std::unique_ptr<platform::screen::ScreenSource>> {
    return platform::screen::open_fake_screen_source(desktop);
  };
}

Colour centre_colour(const ScreenFrame& frame) {
  auto decoded = vision::decode_image(frame.jpeg);
  // ASSERT_TRUE cannot be used in a function that returns a value, so a failed decode is recorded
  // here and black is returned, which is far from the colours the callers expect.
  EXPECT_TRUE(decoded);
  if (!decoded) return {0, 0, 0};
  return mean_colour(*decoded, decoded->width / 2, decoded->height / 2);
}

// Waits, up to a generous limit, for something another thread does.
template <class Predicate>
bool eventually(Predicate done) {
  // Polls for at most 500 * 10 ms, about five seconds. The predicate runs many times and once more
  // for the result, so it must be repeatable.
  for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

TEST(ScreenWorker, CapturesTheSelectedDisplayWithItsGeometry) {
  ScopedEnv target(kVariable, "2");
  LogCapture logs;
  auto desktop = two_display_desktop();
  auto worker = spawn_screen_thread(sources_of(desktop), kPatientDeadline);
  ASSERT_TRUE(worker) << worker.error().message;
  // The line is checked before any request, so the target must be resolved and logged by the time
  // spawning returns. 2560x1440 scales by 0.625 to 1600x900.
  EXPECT_EQ(logs.count("screen capture target display selector=DISPLAY2 source=2560x1440 at 1920,0 "
                       "capture=1600x900"),
            1u);

  auto frame = run_coroutine(worker->request_frame());
  // The result has two layers: the outer one must hold a value before the inner one can be tested
  // for a capture error, and only then may the frame be read.
  ASSERT_TRUE(frame);
  ASSERT_TRUE(*frame) << frame->error().message;
  const ScreenFrame& f = **frame;
  // Origin and source size are in desktop pixels, the encoded size in JPEG pixels. Here encoded x
  // 800 stands for desktop x 1920 + 800 * 1.6 = 3200.
  EXPECT_EQ(f.origin_x, 1920);
  EXPECT_EQ(f.origin_y, 0);
  EXPECT_EQ(f.source_width, 2560u);
  EXPECT_EQ(f.source_height, 1440u);
  EXPECT_EQ(f.encoded_width, 1600u);
  EXPECT_EQ(f.encoded_height, 900u);
  EXPECT_LE(f.jpeg.size(), kMaxJpegBytes);
  EXPECT_TRUE(near_colour(centre_colour(f), {20, 80, 200}));
  const auto perf =
      logs.starting_with("screen_capture_perf source=screen src=2560x1440 encoded=1600x900 bytes=");
  ASSERT_EQ(perf.size(), 1u);
  EXPECT_EQ(perf[0].level, logging::LogLevel::debug);
  EXPECT_EQ(perf[0].target, "nuvel_runtime::agent::screen");
}

TEST(ScreenWorker, FollowsTheDisplayLayoutBetweenRequests) {
  ScopedEnv target(kVariable, "display2");
  LogCapture logs;
  auto desktop = two_display_desktop();
  auto worker = spawn_screen_thread(sources_of(desktop), kPatientDeadline);
  ASSERT_TRUE(worker) << worker.error().message;
  // This first request succeeds on the old geometry, so the next one has something to differ from.
  ASSERT_TRUE(run_coroutine(worker->request_frame()).value());

  desktop->set_displays({{"DISPLAY1", {0, 0, 1920, 1080}, true}, {"DISPLAY2", {1920, 0, 1280, 720}, false}},
                        DisplayRect{0, 0, 1920, 1080});
  auto changed = run_coroutine(worker->request_frame());
  ASSERT_TRUE(changed && *changed) << (changed && !*changed ? changed->error().message : "");
  // 1280x720 is already under the long-edge limit, so the frame is encoded at its source size.
  EXPECT_EQ((*changed)->encoded_width, 1280u);
  EXPECT_EQ((*changed)->encoded_height, 720u);
  EXPECT_EQ((*changed)->source_width, 1280u);
  EXPECT_EQ(logs.count("screen capture geometry changed for selector=DISPLAY2 to capture=1280x720 from "
                       "source=1280x720 at 1920,0"),
            1u);

  // The display goes away: each request fails until it is back; the worker stays up.
  desktop->set_displays({{"DISPLAY1", {0, 0, 1920, 1080}, true}}, DisplayRect{0, 0, 1920, 1080});
  for (int i = 0; i < 2; ++i) {
    auto gone = run_coroutine(worker->request_frame());
    ASSERT_TRUE(gone && !*gone);
    EXPECT_EQ(gone->error().message, "Requested NUVEL_TARGET_DISPLAY target was not found.");
  }
  // The variable is read afresh for every request.
  ScopedEnv main_display(kVariable, nullptr);
  auto primary = run_coroutine(worker->request_frame());
  ASSERT_TRUE(primary && *primary);
  EXPECT_EQ((*primary)->origin_x, 0);
  EXPECT_EQ((*primary)->encoded_width, 1600u);
  EXPECT_EQ((*primary)->encoded_height, 900u);
  EXPECT_TRUE(near_colour(centre_colour(**primary), {200, 80, 20}));
}

// Errors met while starting come back from the spawn call itself, with their text unchanged,
// whether the display is not found or the source cannot be opened.
TEST(ScreenWorker, StartFailuresAreReturned) {
  {
    ScopedEnv target(kVariable, "5");
    auto worker = spawn_screen_thread(sources_of(two_display_desktop()));
    ASSERT_FALSE(worker);
    EXPECT_EQ(worker.error().message, "Requested NUVEL_TARGET_DISPLAY target was not found.");
  }
  auto no_display = spawn_screen_thread(
      []() -> Result<std::unique_ptr<platform::screen::ScreenSource>> { return fail("could not connect"); });
  ASSERT_FALSE(no_display);
  EXPECT_EQ(no_display.error().message, "could not connect");
}

TEST(ScreenWorker, ARequesterThatGivesUpDoesNotDisturbTheWorker) {
  LogCapture logs;
  // A small display, so that the request after the late one is answered well within the product deadline.
  auto desktop = std::make_shared<FakeDesktop>();
  desktop->set_displays({{"DISPLAY1", {0, 0, 64, 48}, true}}, DisplayRect{0, 0, 64, 48});
  // No deadline is passed, so the default one applies; the 2300 ms grab set below must stay longer
  // than it for the timeout to occur.
  auto worker = spawn_screen_thread(sources_of(desktop));
  ASSERT_TRUE(worker) << worker.error().message;
  desktop->set_grab_delay(2300ms);
  auto late = run_coroutine(worker->request_frame());
  ASSERT_TRUE(late && !*late);
  EXPECT_EQ(late->error().message, "screen capture timed out");
  desktop->set_grab_delay(0ms);
  // Waiting for the late result to be dropped leaves the worker free, so the next request does not
  // spend its own deadline behind the slow grab.
  EXPECT_TRUE(
      eventually([&] { return logs.count("screen capture result arrived after caller timed out") == 1; }));
  auto next = run_coroutine(worker->request_frame());
  ASSERT_TRUE(next && *next) << (next && !*next ? next->error().message : "");
}

// Copies of a worker share one thread, which must run until the last copy is destroyed. The
// desktop's reference count reveals the end: it returns to 1, the test's own pointer, once the
// thread has released its source. That happens on the other thread, hence the polling.
TEST(ScreenWorker, EndsWhenTheLastHandleIsGone) {
  auto desktop = two_display_desktop();
  {
    auto worker = spawn_screen_thread(sources_of(desktop), kPatientDeadline);
    ASSERT_TRUE(worker) << worker.error().message;
    ScreenWorker copy = *worker;
    ASSERT_TRUE(run_coroutine(copy.request_frame()).value());
    EXPECT_GT(desktop.use_count(), 1);
  }
  // The thread let go of its source, and with it the desktop.
  EXPECT_TRUE(eventually([&] { return desktop.use_count() == 1; }));
}

namespace scene = testing::x11_scene;

// Paints the known scene before each test. A skip or a failed assertion in SetUp also keeps the
// test body from running, so the bodies can rely on the scene being there.
class ScreenWorkerOnX : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto reason = scene::missing_display_reason(); !reason.empty()) GTEST_SKIP() << reason;
    ASSERT_TRUE(scene::paint());
  }
};

Colour colour_of(scene::Rgb rgb) { return {rgb.r, rgb.g, rgb.b}; }

// Both displays are 1920x1080, so only the origin and the painted colour prove which one was
// captured. Each case starts a new worker under its own setting.
TEST_F(ScreenWorkerOnX, CapturesTheSelectedDisplayOfTheXServer) {
  const struct {
    const char* value;
    std::int32_t origin_x;
    scene::Rgb colour;
  } cases[] = {
      {nullptr, 0, scene::kDisplay1Colour},
      {"primary", 0, scene::kDisplay1Colour},
      {"2", 1920, scene::kDisplay2Colour},
      {"//./display2", 1920, scene::kDisplay2Colour},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    ScopedEnv target(kVariable, c.value);
    auto worker = spawn_screen_thread(system_screen_sources(), kPatientDeadline);
    ASSERT_TRUE(worker) << worker.error().message;
    auto frame = run_coroutine(worker->request_frame());
    ASSERT_TRUE(frame && *frame) << (frame && !*frame ? frame->error().message : "");
    const ScreenFrame& f = **frame;
    EXPECT_EQ(f.origin_x, c.origin_x);
    EXPECT_EQ(f.origin_y, 0);
    EXPECT_EQ(f.source_width, 1920u);
    EXPECT_EQ(f.source_height, 1080u);
    EXPECT_EQ(f.encoded_width, 1600u);
    EXPECT_EQ(f.encoded_height, 900u);
    EXPECT_LE(f.jpeg.size(), kMaxJpegBytes);
    auto decoded = vision::decode_image(f.jpeg);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, 1600u);
    EXPECT_EQ(decoded->height, 900u);
    // The point (800, 600) maps to (960, 720) within the display, well clear of the marker, which
    // covers 80..179 by 100..199 there.
    EXPECT_TRUE(near_colour(mean_colour(*decoded, 800, 600), colour_of(c.colour)));
    // Relative to this display the marker starts at x 80, so it spans roughly 67..150 across and
    // 83..166 down in the frame, and (108, 125) is its middle. This catches a shifted or wrongly
    // scaled capture that the plain background would hide.
    if (c.origin_x == 1920) {
      // The marker at 2000..2099, 100..199 of the desktop, scaled by 1600/1920 into the frame.
      EXPECT_TRUE(near_colour(mean_colour(*decoded, 108, 125), colour_of(scene::kMarkerColour)));
    }
  }
}

// The fixture has already reached the server, so the failure comes from the display lookup and not
// from the connection. Calling without arguments also exercises the default source and deadline.
TEST_F(ScreenWorkerOnX, ADisplayTheServerDoesNotHaveIsNotFound) {
  ScopedEnv target(kVariable, "3");
  auto worker = spawn_screen_thread();
  ASSERT_FALSE(worker);
  EXPECT_EQ(worker.error().message, "Requested NUVEL_TARGET_DISPLAY target was not found.");
}

}  // namespace
}  // namespace nuvel::runtime::screen
