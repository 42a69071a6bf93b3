// Which frame a request gets, from a queue that behaves as a V4L2 driver's does.
#include <gtest/gtest.h>

#include "doubles/platform/camera/driver_like_queue.hpp"
#include "platform/camera/v4l2_camera.hpp"

namespace nuvel::platform::camera {
namespace {

using namespace std::chrono_literals;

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
  // A camera with no buffer to fill drops every frame it takes.
  DriverLikeQueue silent(0);
  auto none = dequeue_newest(silent, 5000);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "the camera delivered no frame within 5000 ms");
}

}  // namespace
}  // namespace nuvel::platform::camera
