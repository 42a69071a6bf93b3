// A camera for tests: it plays a list of recorded frames in a loop and can be told to refuse the
// resolution request, to fail at opening, at starting its stream or per frame, and to be slow. Tests keep
// the rig to script it and to see what the code under test asked of it.
//
// Threading: the rig is guarded by its own lock; the test and the capturing thread may use it at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/camera/camera_device.hpp"

namespace nuvel::platform::camera {

class FakeCameraRig : public std::enable_shared_from_this<FakeCameraRig> {
 public:
  // The frames played in order, from the first again after the last. The camera reports the first
  // frame's format.
  void set_frames(std::vector<CameraFrame> frames);
  // Opening with a resolution fails as a camera without that size does.
  void set_refuses_resolution(bool refuses);
  // Every open fails with `text` (nullopt heals it).
  void set_open_failure(std::optional<std::string> text);
  void set_stream_failure(std::optional<std::string> text);
  // The next frame fails with `text` once.
  void fail_next_frame(std::string text);
  // Each frame waits this long first.
  void set_frame_delay(std::chrono::milliseconds delay);

  // The requests of every open so far, in order.
  std::vector<FormatRequest> open_requests() const;
  // Cameras opened and not yet released.
  std::size_t open_cameras() const;
  std::size_t frames_taken() const;

  // An opener over this rig.
  CameraOpener opener();

 private:
  friend class FakeCamera;
  mutable std::mutex mutex_;
  std::vector<CameraFrame> frames_;
  bool refuses_resolution_ = false;
  std::optional<std::string> open_failure_;
  std::optional<std::string> stream_failure_;
  std::optional<std::string> next_frame_failure_;
  std::chrono::milliseconds frame_delay_{0};
  std::vector<FormatRequest> requests_;
  std::size_t open_cameras_ = 0;
  std::size_t frames_taken_ = 0;
};

}  // namespace nuvel::platform::camera
