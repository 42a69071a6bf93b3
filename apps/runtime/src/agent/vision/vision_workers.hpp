// The capture source of one voice session: at most one worker (the screen's or the camera's) is open at a
// time; asking for the other source releases the open one first. Also the two moments the session uses it
// at: the session-start self-test and the picture of a user turn, fitted to the backend's image limit.
//
// Threading: everything here runs on the agent thread's asynchronous runtime. The slot lock is held across
// the whole of ensure_source, which waits for a new worker's start-up with a plain blocking wait (the agent
// thread is held while a device opens) and never suspends while it holds the lock. Captures wait
// asynchronously; the devices are driven on the workers' own threads.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "agent/vision/camera/camera_capture.hpp"
#include "agent/vision/frame_fitting.hpp"
#include "agent/vision/screen/screen_capture.hpp"
#include "agent/vision/vision_control/vision_control.hpp"
#include "support/result.hpp"

namespace nuvel::runtime::vision {

// What opens the devices; tests replace them with fakes.
struct CaptureDevices {
  screen::ScreenSourceFactory screen = screen::system_screen_sources();
  platform::camera::CameraOpener camera = camera::system_cameras();
  std::chrono::milliseconds reply_deadline = kReplyDeadline;
};

// A handle to one running worker, shared by reference counting: when the last reference goes, the worker's
// request channel closes and its thread ends after the request it is serving.
class VisionWorker {
 public:
  explicit VisionWorker(screen::ScreenWorker worker) : worker_(std::move(worker)) {}
  explicit VisionWorker(camera::CameraWorker worker) : worker_(std::move(worker)) {}

  vision_control::VisionSource source() const {
    return std::holds_alternative<camera::CameraWorker>(worker_) ? vision_control::VisionSource::camera
                                                                 : vision_control::VisionSource::screen;
  }

  // One frame of the worker, its geometry dropped for the screen.
  boost::asio::awaitable<Result<VisionFrame>> request_frame() const;

 private:
  std::variant<screen::ScreenWorker, camera::CameraWorker> worker_;
};

class VisionWorkers {
 public:
  explicit VisionWorkers(CaptureDevices devices = {}) : devices_(std::move(devices)) {}

  // The open worker of `source`, opening it (and releasing the other source) when needed. Errors:
  // "screen capture unavailable: <error>", "camera unavailable: <error>"; the slot then stays empty.
  boost::asio::awaitable<Result<std::shared_ptr<VisionWorker>>> ensure_source(
      vision_control::VisionSource source);

  // One frame of `worker`, waiting at most two seconds; the worker's errors unchanged.
  boost::asio::awaitable<Result<VisionFrame>> capture(const std::shared_ptr<VisionWorker>& worker);

  // Empties the slot at the end of a session.
  boost::asio::awaitable<void> release();
  // Empties the slot when it still holds this very worker.
  boost::asio::awaitable<void> release_if_current(const std::shared_ptr<VisionWorker>& worker);

  // The source of the open worker, if any.
  std::optional<vision_control::VisionSource> open_source();

 private:
  CaptureDevices devices_;
  std::mutex mutex_;
  std::shared_ptr<VisionWorker> worker_;  // guarded by mutex_
};

// The session-start step: logs "Vision: ON (<source>)" or "Vision: off (<source>)" from `snapshot` and,
// when `vision_default_on` and sharing are both on, opens the source and logs a one-frame self-test.
boost::asio::awaitable<void> prepare_session(vision_control::VisionState snapshot, bool vision_default_on,
                                             VisionWorkers& workers);

// The fitted picture of a user turn, called while a snapshot shows sharing on. Errors: "screen/camera sharing
// is disabled in local settings", "screen/camera sharing auto-disabled after idle timeout" (sharing is
// switched off), the worker's and the fitting's texts. A failed capture releases the worker so the next
// turn opens the source afresh.
boost::asio::awaitable<Result<VisionFrame>> capture_turn_frame(vision_control::VisionControl& control,
                                                               vision_control::VisionActivity& activity,
                                                               VisionWorkers& workers,
                                                               std::uint64_t image_limit);

}  // namespace nuvel::runtime::vision
