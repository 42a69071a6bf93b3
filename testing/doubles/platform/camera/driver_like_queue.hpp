// A buffer queue that behaves as a V4L2 driver's does, on a clock of its own: the camera takes a frame
// every 33 ms into the oldest buffer given back to it, hands filled buffers out oldest first, and drops
// frames while it holds no empty buffer (with no buffer at all it delivers nothing). Waiting moves its
// clock on instead of sleeping.
//
// Threading: used on one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "platform/camera/v4l2_camera.hpp"

namespace nuvel::platform::camera {

class DriverLikeQueue final : public StreamBufferQueue {
 public:
  static constexpr auto kFrameInterval = std::chrono::milliseconds(33);

  explicit DriverLikeQueue(std::uint32_t buffers) : frame_in_(buffers, 0) {
    for (std::uint32_t i = 0; i < buffers; ++i) empty_.push_back(i);
  }

  // Time passes for the camera: every frame it takes lands in an empty buffer or is dropped.
  void advance(std::chrono::nanoseconds by) {
    const auto until = clock_ + by;
    while (next_frame_at_ <= until) {
      clock_ = next_frame_at_;
      ++frames_taken_;
      if (!empty_.empty()) {
        const std::uint32_t index = empty_.front();
        empty_.pop_front();
        frame_in_[index] = frames_taken_;
        filled_.push_back({index, clock_});
      }
      next_frame_at_ += kFrameInterval;
    }
    clock_ = until;
  }

  // The number of the last frame the camera took (the first is 1).
  std::uint64_t frames_taken() const { return frames_taken_; }
  std::uint64_t frame_in(std::uint32_t index) const { return frame_in_[index]; }
  std::size_t held_by_caller() const { return frame_in_.size() - empty_.size() - filled_.size(); }

  Result<bool> wait_filled(int timeout_ms) override {
    const auto deadline = clock_ + std::chrono::milliseconds(timeout_ms);
    while (filled_.empty() && next_frame_at_ <= deadline) advance(next_frame_at_ - clock_);
    if (filled_.empty()) clock_ = deadline;
    return !filled_.empty();
  }
  Result<std::optional<Filled>> try_dequeue() override {
    if (filled_.empty()) return std::optional<Filled>();
    const Filled oldest = filled_.front();
    filled_.pop_front();
    return std::optional<Filled>(oldest);
  }
  Result<void> requeue(std::uint32_t index) override {
    empty_.push_back(index);
    return {};
  }
  std::chrono::nanoseconds now() const override { return clock_; }

 private:
  std::chrono::nanoseconds clock_{std::chrono::seconds(1)};
  std::chrono::nanoseconds next_frame_at_{std::chrono::seconds(1)};
  std::uint64_t frames_taken_ = 0;
  std::deque<std::uint32_t> empty_;
  std::deque<Filled> filled_;
  std::vector<std::uint64_t> frame_in_;
};

}  // namespace nuvel::platform::camera
