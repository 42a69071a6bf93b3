#include <gtest/gtest.h>

#include <cmath>

#include "agent/local_speech/echo_stage.hpp"

namespace nuvel::runtime::local_speech {
namespace {

// A far end that speaks in bursts (the envelope the lag is found by) and a microphone that hears it three
// frames later at -20 dB, with the canceller taking 10 dB more off.
struct Room {
  static double far(std::size_t frame) { return frame % 7 < 4 ? 1e-2 : 1e-4; }
  static double echo(std::size_t frame) { return frame >= 3 ? far(frame - 3) * 1e-2 : 0.0; }
};

TEST(DoubleTalkCheck, TellsTheEchoFromTheUser) {
  DoubleTalkCheck check;
  // Nothing playing: nothing can be echo.
  EXPECT_FALSE(check.capture_frame(0.0, 1e-3, 1e-3));
  std::size_t frame = 0;
  // While it learns, everything heard with the far end playing counts as echo, however loud.
  for (; check.learning(); ++frame) {
    ASSERT_LT(frame, 1000u) << "never finished learning";
    EXPECT_TRUE(check.capture_frame(Room::far(frame), Room::echo(frame), Room::echo(frame) * 0.1));
  }
  EXPECT_EQ(check.lag(), 3u);
  for (const std::size_t end = frame + 50; frame < end; ++frame)
    EXPECT_TRUE(check.capture_frame(Room::far(frame), Room::echo(frame), Room::echo(frame) * 0.1)) << frame;
  // The user, far louder than the echo: not echo, and the frames just after neither.
  EXPECT_FALSE(check.capture_frame(Room::far(frame), 1e-2, 1e-2));
  ++frame;
  EXPECT_FALSE(check.capture_frame(Room::far(frame), Room::echo(frame), Room::echo(frame) * 0.1));
  // Once the hold is over, the echo is echo again.
  for (std::size_t i = 0; i < DoubleTalkCheck::kUserHoldFrames; ++i, ++frame)
    (void)check.capture_frame(Room::far(frame), Room::echo(frame), Room::echo(frame) * 0.1);
  EXPECT_TRUE(check.capture_frame(Room::far(frame), Room::echo(frame), Room::echo(frame) * 0.1));
}

}  // namespace
}  // namespace nuvel::runtime::local_speech
