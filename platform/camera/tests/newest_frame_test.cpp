// Which frame a request gets: a queue that behaves as a V4L2 driver's does. The camera takes a frame every
// 33 ms into the oldest buffer given back to it, hands filled buffers out oldest first, and drops frames
// while it holds no empty buffer.
#include <gtest/gtest.h>

#include <deque>

#include "platform/camera/v4l2_camera.hpp"

namespace nuvel::platform::camera {
namespace {

using namespace std::chrono_literals;

class DriverLikeQueue final : public StreamBufferQueue {
 public:
  static constexpr auto kFrameInterval = 33ms;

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
  std::chrono::nanoseconds clock_{1s};
  std::chrono::nanoseconds next_frame_at_{1s};
  std::uint64_t frames_taken_ = 0;
  std::deque<std::uint32_t> empty_;
  std::deque<Filled> filled_;
  std::vector<std::uint64_t> frame_in_;
};

TEST(NewestFrame, EachRequestGetsTheLatestFrame) {
  struct Case {
    const char* name;
    std::chrono::milliseconds between_requests;
  };
  // Turns come seconds apart (every buffer filled long before, the camera dropping frames since) or
  // quickly after each other (the camera filling buffers all along).
  const Case cases[] = {
      {"turns seconds apart", 2500ms}, {"turns in quick succession", 70ms}, {"turns a frame apart", 33ms}};
  for (const auto& c : cases) {
    DriverLikeQueue queue(4);
    queue.advance(400ms);  // the stream opened and settled before the first turn
    for (int turn = 0; turn < 8; ++turn) {
      queue.advance(c.between_requests);
      auto newest = dequeue_newest(queue, 5000);
      ASSERT_TRUE(newest) << c.name << ": " << newest.error().message;
      EXPECT_EQ(queue.frame_in(newest->index), queue.frames_taken()) << c.name << ", turn " << turn;
      EXPECT_LE(queue.now() - newest->taken_at, kMaxFrameAge) << c.name;
      // Every other buffer went back to the camera.
      EXPECT_EQ(queue.held_by_caller(), 1u) << c.name;
      ASSERT_TRUE(queue.requeue(newest->index));
    }
  }
}

TEST(NewestFrame, ACameraThatDeliversNothingTimesOut) {
  struct Silent final : StreamBufferQueue {
    Result<bool> wait_filled(int timeout_ms) override {
      clock += std::chrono::milliseconds(timeout_ms);
      return false;
    }
    Result<std::optional<Filled>> try_dequeue() override { return std::optional<Filled>(); }
    Result<void> requeue(std::uint32_t) override { return {}; }
    std::chrono::nanoseconds now() const override { return clock; }
    std::chrono::nanoseconds clock{0};
  } silent;
  auto none = dequeue_newest(silent, 5000);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "the camera delivered no frame within 5000 ms");
}

}  // namespace
}  // namespace nuvel::platform::camera
