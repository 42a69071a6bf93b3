/*
 * Scripted cameras that replay a rig's frames. The rig's opener checks the scripted refusals and
 * creates a camera, which then reads failures, delay and frames from the rig at each call, so a
 * script change reaches cameras already open. All of them share the rig's state under its mutex,
 * but each keeps its own place in the frame list.
 */
#include "doubles/platform/camera/fake_camera.hpp"

#include <fmt/format.h>

#include <thread>

namespace nuvel::platform::camera {

class FakeCamera final : public CameraDevice {
 public:
  FakeCamera(std::shared_ptr<FakeCameraRig> rig, Resolution resolution, PixelFormat format)
      : rig_(std::move(rig)), resolution_(resolution), format_(format) {}

  // Undoes the count the opener added. The guard unlocks at the end of the body, before the
  // camera's reference to the rig goes, so the mutex still exists when it is released.
  ~FakeCamera() override {
    std::lock_guard lock(rig_->mutex_);
    --rig_->open_cameras_;
  }

  Resolution resolution() const override { return resolution_; }
  PixelFormat format() const override { return format_; }

  Result<void> start_stream() override {
    std::lock_guard lock(rig_->mutex_);
    if (rig_->stream_failure_) return fail(*rig_->stream_failure_);
    return {};
  }

  Result<CameraFrame> next_frame() override {
    std::chrono::milliseconds delay;
    {
      // The delay is copied out so that the sleep runs without the lock; otherwise a slow camera
      // would block the test from using the rig.
      std::lock_guard lock(rig_->mutex_);
      delay = rig_->frame_delay_;
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    std::lock_guard lock(rig_->mutex_);
    // Checked after the sleep, so a failure set during the delay hits this frame. It belongs to
    // the rig, so the first camera to get here consumes it, and that camera's place in the list
    // does not move.
    if (rig_->next_frame_failure_) {
      std::string text = std::move(*rig_->next_frame_failure_);
      rig_->next_frame_failure_.reset();
      return fail(std::move(text));
    }
    if (rig_->frames_.empty()) return fail("the camera has no frames");
    // With three frames, a place of 3 gives frame 0 again. The place is not reset by set_frames,
    // so an open camera carries on from its count in the new list.
    const CameraFrame& frame = rig_->frames_[next_ % rig_->frames_.size()];
    ++next_;
    ++rig_->frames_taken_;
    return frame;
  }

 private:
  std::shared_ptr<FakeCameraRig> rig_;
  Resolution resolution_;
  PixelFormat format_;
  std::size_t next_ = 0;
};

void FakeCameraRig::set_frames(std::vector<CameraFrame> frames) {
  std::lock_guard lock(mutex_);
  frames_ = std::move(frames);
}

void FakeCameraRig::set_refuses_resolution(bool refuses) {
  std::lock_guard lock(mutex_);
  refuses_resolution_ = refuses;
}

void FakeCameraRig::set_open_failure(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  open_failure_ = std::move(text);
}

void FakeCameraRig::set_stream_failure(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  stream_failure_ = std::move(text);
}

void FakeCameraRig::fail_next_frame(std::string text) {
  std::lock_guard lock(mutex_);
  next_frame_failure_ = std::move(text);
}

void FakeCameraRig::set_frame_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  frame_delay_ = delay;
}

std::vector<FormatRequest> FakeCameraRig::open_requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t FakeCameraRig::open_cameras() const {
  std::lock_guard lock(mutex_);
  return open_cameras_;
}

std::size_t FakeCameraRig::frames_taken() const {
  std::lock_guard lock(mutex_);
  return frames_taken_;
}

CameraOpener FakeCameraRig::opener() {
  // The rig must already be owned by a shared_ptr, or shared_from_this throws. The captured
  // reference keeps it alive for as long as the opener exists.
  return [rig = shared_from_this()](std::uint32_t index,
                                    const FormatRequest& request) -> Result<std::unique_ptr<CameraDevice>> {
    std::lock_guard lock(rig->mutex_);
    // Recorded before any check, so refused opens show up in open_requests() too.
    rig->requests_.push_back(request);
    if (rig->open_failure_) return fail(*rig->open_failure_);
    if (index != 0) return fail(fmt::format("camera {} not found: 1 cameras present", index));
    if (request.resolution && rig->refuses_resolution_) {
      return fail(fmt::format("the camera offers no decodable format at {}x{}", request.resolution->width,
                              request.resolution->height));
    }
    // Used when the rig has no frames yet; the size and format are fixed at opening and do not
    // follow a later set_frames.
    Resolution resolution{640, 480};
    PixelFormat format = PixelFormat::yuyv;
    if (!rig->frames_.empty()) {
      resolution = rig->frames_.front().resolution;
      format = rig->frames_.front().format;
    }
    ++rig->open_cameras_;
    return std::unique_ptr<CameraDevice>(std::make_unique<FakeCamera>(rig, resolution, format));
  };
}

}  // namespace nuvel::platform::camera
