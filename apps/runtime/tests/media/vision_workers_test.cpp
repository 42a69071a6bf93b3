/*
 * Checks how vision workers open, share, switch, time out and release a screen or camera source,
 * with fake devices in place of real ones. The fixture builds the fakes and the log capture,
 * `devices()` wraps them as openers, and `ensure()` runs the coroutine that returns a worker.
 * Tests change the fakes between calls to cause failures or delays, then judge the outcome by the
 * returned result, by `open_source()` and by exact log lines. The later tests go through
 * `prepare_session` and `capture_turn_frame`, which use the same workers on behalf of a session or
 * a turn.
 */
#include "agent/vision/vision_workers.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "doubles/platform/camera/fake_camera.hpp"
#include "doubles/platform/screen/fake_screen_source.hpp"
#include "testing/run_coroutine.hpp"
#include "vision_test_support.hpp"

namespace nuvel::runtime::vision {
namespace {

using namespace std::chrono_literals;
using platform::camera::CameraFrame;
using platform::camera::FakeCameraRig;
using platform::camera::PixelFormat;
using platform::screen::DisplayRect;
using platform::screen::FakeDesktop;
using test_support::run_coroutine;
using vision_test::LogCapture;
using vision_test::ScopedEnv;

// Fake devices: a one-display desktop in one colour and a camera that plays a flat RGB frame.
class VisionWorkersTest : public ::testing::Test {
 protected:
  // Runs after all members are built, so the fakes exist by now. A test may still change them
  // before it opens a source or while one is open.
  VisionWorkersTest() {
    desktop_->set_displays({{"DISPLAY1", {0, 0, 1280, 720}, true}}, DisplayRect{0, 0, 1280, 720});
    desktop_->set_fills({{{0, 0, 1280, 720}, 10, 120, 240}});
    CameraFrame frame;
    frame.format = PixelFormat::rgb;
    frame.resolution = {640, 480};
    // Three bytes a pixel for `PixelFormat::rgb`: 640 * 480 * 3 = 921,600 bytes, all 90, which
    // gives a flat grey.
    frame.data.assign(640 * 480 * 3, 90);
    camera_->set_frames({frame});
  }

  // The openers share ownership of the fakes with the fixture. A test can therefore call
  // `desktop_->set_failure` or `camera_->set_open_failure` after the workers were built and still
  // reach the device they use.
  CaptureDevices devices() {
    CaptureDevices d;
    d.screen = [desktop = desktop_]() -> Result<std::unique_ptr<platform::screen::ScreenSource>> {
      return platform::screen::open_fake_screen_source(desktop);
    };
    d.camera = camera_->opener();
    d.reply_deadline = vision_test::kPatientDeadline;
    return d;
  }

  // Flattens two layers of result: the outer one is empty when the coroutine did not finish, the
  // inner one carries the worker or the error of opening it. The direct `run_coroutine` calls
  // below keep both layers, which is why they test `frame && *frame` for success and `late &&
  // !*late` for an expected error.
  Result<std::shared_ptr<VisionWorker>> ensure(VisionWorkers& workers, vision_control::VisionSource source) {
    auto worker = run_coroutine(workers.ensure_source(source));
    if (!worker) return fail("the coroutine did not finish");
    return std::move(*worker);
  }

  // A null value removes the variable for the length of the test, so a setting inherited from the
  // shell cannot reach the code under test.
  ScopedEnv main_display_{"NUVEL_TARGET_DISPLAY", nullptr};
  std::shared_ptr<FakeDesktop> desktop_ = std::make_shared<FakeDesktop>();
  std::shared_ptr<FakeCameraRig> camera_ = std::make_shared<FakeCameraRig>();
  // Each test gets a new fixture and so an empty log, which is what lets the tests compare exact
  // counts. Within one test the records add up across all `VisionWorkers` it creates.
  LogCapture logs_;
};

TEST_F(VisionWorkersTest, KeepsOneWorkerPerSource) {
  VisionWorkers workers(devices());
  auto first = ensure(workers, vision_control::VisionSource::screen);
  auto second = ensure(workers, vision_control::VisionSource::screen);
  ASSERT_TRUE(first && second);
  // Compares the shared pointers, so the second call must return the very same worker and not an
  // equal new one. The single start line in the log confirms that the screen was opened once.
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(logs_.count("Screen capture started (vision = primary monitor)"), 1u);
  EXPECT_EQ(workers.open_source(), vision_control::VisionSource::screen);

  auto frame = run_coroutine(workers.capture(*first));
  ASSERT_TRUE(frame && *frame) << (frame && !*frame ? frame->error().message : "");
  EXPECT_EQ((*frame)->width, 1280u);
  EXPECT_EQ((*frame)->height, 720u);

  ASSERT_TRUE(run_coroutine(workers.release()));
  EXPECT_EQ(logs_.count("Realtime vision released screen capture source"), 1u);
  EXPECT_FALSE(workers.open_source());
  // Releasing an empty slot says nothing.
  ASSERT_TRUE(run_coroutine(workers.release()));
  // Still one after the second release. The prefix also covers a release line that names another
  // source.
  EXPECT_EQ(logs_.starting_with("Realtime vision released").size(), 1u);
}

TEST_F(VisionWorkersTest, SwitchingSourceReleasesTheOldOneFirst) {
  VisionWorkers workers(devices());
  auto screen = ensure(workers, vision_control::VisionSource::screen);
  ASSERT_TRUE(screen);
  // Set while the screen worker is open, so only the camera that is to replace it fails.
  camera_->set_open_failure("no camera found");
  auto camera = ensure(workers, vision_control::VisionSource::camera);
  ASSERT_FALSE(camera);
  EXPECT_EQ(camera.error().message, "camera unavailable: open camera: no camera found");
  // The two positions prove the order: the change of source is logged before the camera is first
  // tried. `index_of` gives -1 for a line that is absent, so the check for at least 0 must come
  // first; a missing fallback line then fails the comparison too, because no valid position is
  // below -1.
  const long switched = logs_.index_of(
      "Vision source changed from screen to camera; releasing old source before opening replacement");
  const long fallback = logs_.index_of(
      "camera requested 1280x720 format unavailable, falling back to default stream request: no camera "
      "found");
  ASSERT_GE(switched, 0);
  EXPECT_LT(switched, fallback);
  // The screen was given up before the camera failed, so the slot is empty and does not fall back
  // to the old source.
  EXPECT_FALSE(workers.open_source());

  // After a failure the next call tries again.
  camera_->set_open_failure(std::nullopt);
  auto retried = ensure(workers, vision_control::VisionSource::camera);
  ASSERT_TRUE(retried) << retried.error().message;
  EXPECT_EQ(logs_.count("Camera opened (vision = webcam)"), 1u);
  auto frame = run_coroutine(workers.capture(*retried));
  ASSERT_TRUE(frame && *frame);
  // The 640x480 camera frame comes back scaled by 0.8: 640 * 0.8 = 512 and 480 * 0.8 = 384, which
  // keeps the 4:3 shape. The 1280x720 screen picture in the test above keeps its size.
  EXPECT_EQ((*frame)->width, 512u);
  EXPECT_EQ((*frame)->height, 384u);
}

// A caller may hold a worker that has since been replaced. `release_if_current` takes the worker
// itself and not its source, so releasing the stale screen worker leaves the camera open, and only
// the current worker empties the slot.
TEST_F(VisionWorkersTest, ReleaseIfCurrentLeavesAReplacementAlone) {
  VisionWorkers workers(devices());
  auto screen = ensure(workers, vision_control::VisionSource::screen);
  auto camera = ensure(workers, vision_control::VisionSource::camera);
  ASSERT_TRUE(screen && camera);
  ASSERT_TRUE(run_coroutine(workers.release_if_current(*screen)));
  EXPECT_EQ(workers.open_source(), vision_control::VisionSource::camera);
  ASSERT_TRUE(run_coroutine(workers.release_if_current(*camera)));
  EXPECT_FALSE(workers.open_source());
}

// A source that fails to start gets the "screen capture unavailable: " prefix before the device's
// own message. A failure during a later capture arrives without it, as
// `AFailedCaptureReleasesTheWorkerForTheNextTurn` shows.
TEST_F(VisionWorkersTest, ScreenStartFailureIsPrefixed) {
  desktop_->set_failure("could not connect to the X display :9");
  VisionWorkers workers(devices());
  auto screen = ensure(workers, vision_control::VisionSource::screen);
  ASSERT_FALSE(screen);
  EXPECT_EQ(screen.error().message, "screen capture unavailable: could not connect to the X display :9");
}

// Three blocks with their own workers but one shared log. The flag after the vision state asks for
// a self-test, which opens the source and takes a picture; it has an effect only while vision is
// on. Each block looks for lines that the earlier ones did not write, so the counts stay at one.
TEST_F(VisionWorkersTest, SessionStartSelfTest) {
  {
    VisionWorkers workers(devices());
    ASSERT_TRUE(run_coroutine(prepare_session(
        vision_control::VisionState{0, true, vision_control::VisionSource::screen}, true, workers)));
    EXPECT_EQ(logs_.count("Vision: ON (screen)"), 1u);
    const auto self_test = logs_.starting_with("screen self-test: ");
    ASSERT_EQ(self_test.size(), 1u);
    EXPECT_EQ(self_test[0].level, logging::LogLevel::info);
    EXPECT_TRUE(self_test[0].message.ends_with(" JPEG bytes"));
    EXPECT_EQ(workers.open_source(), vision_control::VisionSource::screen)
        << "the opened source stays for the session";
  }
  {
    VisionWorkers workers(devices());
    ASSERT_TRUE(run_coroutine(prepare_session(
        vision_control::VisionState{0, true, vision_control::VisionSource::camera}, false, workers)));
    EXPECT_EQ(logs_.count("Vision: ON (camera)"), 1u);
    EXPECT_FALSE(workers.open_source()) << "nothing opens before a turn asks for a picture";
    // The flag asks for a self-test here, but vision is off, so the state is logged and no source
    // opens.
    ASSERT_TRUE(run_coroutine(prepare_session(
        vision_control::VisionState{0, false, vision_control::VisionSource::screen}, true, workers)));
    EXPECT_EQ(logs_.count("Vision: off (screen)"), 1u);
    EXPECT_FALSE(workers.open_source());
  }
  {
    camera_->set_open_failure("no camera found");
    VisionWorkers workers(devices());
    // A failed self-test does not stop the session from starting: the coroutine still finishes,
    // and the failure appears only as a warning in the log.
    ASSERT_TRUE(run_coroutine(prepare_session(
        vision_control::VisionState{0, true, vision_control::VisionSource::camera}, true, workers)));
    const auto failed = logs_.starting_with("camera self-test failed: ");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].message, "camera self-test failed: camera unavailable: open camera: no camera found");
    EXPECT_EQ(failed[0].level, logging::LogLevel::warn);
  }
}

// The last argument of `capture_turn_frame` limits the size of the JPEG in bytes. Zero lets the
// picture through, so it does not mean a limit of zero bytes, while 100 bytes is too little for
// the screen picture and gives an error.
TEST_F(VisionWorkersTest, TurnFrameIsCapturedAndFitted) {
  VisionWorkers workers(devices());
  vision_control::VisionControl control(
      vision_control::VisionState{0, true, vision_control::VisionSource::screen});
  vision_control::VisionActivity activity;
  auto frame = run_coroutine(capture_turn_frame(control, activity, workers, 0));
  ASSERT_TRUE(frame && *frame) << (frame && !*frame ? frame->error().message : "");
  EXPECT_EQ((*frame)->width, 1280u);
  EXPECT_EQ((*frame)->height, 720u);
  // The prefix contains the size of the returned JPEG, so the log line must report the bytes that
  // the caller receives. The time after `capture_ms=` varies and is left out of the comparison.
  const auto perf = logs_.starting_with(
      "vision_capture_perf source=screen bytes=" + std::to_string((*frame)->jpeg.size()) + " capture_ms=");
  ASSERT_EQ(perf.size(), 1u);
  EXPECT_EQ(perf[0].level, logging::LogLevel::debug);

  // The fitting failure leaves the worker open.
  auto unfit = run_coroutine(capture_turn_frame(control, activity, workers, 100));
  ASSERT_TRUE(unfit && !*unfit);
  EXPECT_TRUE(unfit->error().message.starts_with("local_image_cap_exceeded: ")) << unfit->error().message;
  EXPECT_EQ(workers.open_source(), vision_control::VisionSource::screen);

  // The source follows the vision state from one turn to the next.
  control.set_source(vision_control::VisionSource::camera);
  auto camera = run_coroutine(capture_turn_frame(control, activity, workers, 0));
  ASSERT_TRUE(camera && *camera);
  EXPECT_EQ((*camera)->width, 512u);
  EXPECT_EQ(workers.open_source(), vision_control::VisionSource::camera);
}

TEST_F(VisionWorkersTest, AFailedCaptureReleasesTheWorkerForTheNextTurn) {
  VisionWorkers workers(devices());
  vision_control::VisionControl control(
      vision_control::VisionState{0, true, vision_control::VisionSource::screen});
  vision_control::VisionActivity activity;
  ASSERT_TRUE(ensure(workers, vision_control::VisionSource::screen));
  // Set after the worker has opened, so the failure hits the capture and not the start.
  desktop_->set_failure("the X connection was lost");
  auto failed = run_coroutine(capture_turn_frame(control, activity, workers, 0));
  ASSERT_TRUE(failed && !*failed);
  EXPECT_EQ(failed->error().message, "the X connection was lost");
  EXPECT_FALSE(workers.open_source());
  EXPECT_TRUE(logs_.starting_with("vision_capture").empty()) << "a failed capture logs no timings";

  desktop_->set_failure(std::nullopt);
  auto next = run_coroutine(capture_turn_frame(control, activity, workers, 0));
  ASSERT_TRUE(next && *next);
  // One start from `ensure` and one from the turn after the failure: the failed capture emptied
  // the slot, so the next turn had to open the screen again.
  EXPECT_EQ(logs_.count("Screen capture started (vision = primary monitor)"), 2u);
}

TEST_F(VisionWorkersTest, TurnFrameObeysTheSwitchAndTheIdleClock) {
  // The activity reads this variable through a reference, so adding to it moves the idle clock
  // without waiting. It goes from 10 s to 310 s, exactly the limit of 300, and then to 611 s,
  // which is 301 s after the last turn.
  auto now = std::chrono::steady_clock::time_point{} + 10s;
  VisionWorkers workers(devices());
  vision_control::VisionControl control(
      vision_control::VisionState{0, false, vision_control::VisionSource::screen});
  vision_control::VisionActivity activity([&now] { return now; });

  auto off = run_coroutine(capture_turn_frame(control, activity, workers, 0));
  ASSERT_TRUE(off && !*off);
  EXPECT_EQ(off->error().message, "screen/camera sharing is disabled in local settings");

  control.set_enabled(true);
  now += 300s;
  auto at_limit = run_coroutine(capture_turn_frame(control, activity, workers, 0));
  ASSERT_TRUE(at_limit && *at_limit) << "300 seconds is not idle yet";

  now += 301s;
  auto idle = run_coroutine(capture_turn_frame(control, activity, workers, 0));
  ASSERT_TRUE(idle && !*idle);
  EXPECT_EQ(idle->error().message, "screen/camera sharing auto-disabled after idle timeout");
  // The idle timeout also switches vision off in `control`. The next turn therefore reports the
  // disabled setting and not the timeout again, although the clock has not moved.
  EXPECT_FALSE(control.snapshot().enabled);
  auto after = run_coroutine(capture_turn_frame(control, activity, workers, 0));
  ASSERT_TRUE(after && !*after);
  EXPECT_EQ(after->error().message, "screen/camera sharing is disabled in local settings");
}

TEST_F(VisionWorkersTest, ASlowWorkerTimesOutAndKeepsServing) {
  // A small display, so that the request after the late one is answered well within the product deadline.
  desktop_->set_displays({{"DISPLAY1", {0, 0, 64, 48}, true}}, DisplayRect{0, 0, 64, 48});
  CaptureDevices product_deadline = devices();
  // Replaces the 20 seconds set by `devices()`, under which a grab delayed by 2.3 seconds would
  // succeed and the test would see no timeout.
  product_deadline.reply_deadline = kReplyDeadline;
  VisionWorkers workers(std::move(product_deadline));
  auto screen = ensure(workers, vision_control::VisionSource::screen);
  ASSERT_TRUE(screen);
  desktop_->set_grab_delay(2300ms);
  auto late = run_coroutine(workers.capture(*screen));
  ASSERT_TRUE(late && !*late);
  EXPECT_EQ(late->error().message, "screen capture timed out");
  desktop_->set_grab_delay(0ms);
  // The worker finishes the abandoned grab, discards it, and serves the next request.
  for (int i = 0; i < 500 && logs_.count("screen capture result arrived after caller timed out") == 0; ++i)
    std::this_thread::sleep_for(10ms);
  // The late result is logged only once the delayed grab ends, after the caller already has its
  // error. The loop above waits up to 500 * 10 ms = 5 s for it and stops as soon as the line
  // appears.
  EXPECT_EQ(logs_.count("screen capture result arrived after caller timed out"), 1u);
  EXPECT_EQ(workers.open_source(), vision_control::VisionSource::screen)
      << "a capture that timed out leaves the worker open";
  auto next = run_coroutine(workers.capture(*screen));
  ASSERT_TRUE(next && *next) << (next && !*next ? next->error().message : "");
}

}  // namespace
}  // namespace nuvel::runtime::vision
