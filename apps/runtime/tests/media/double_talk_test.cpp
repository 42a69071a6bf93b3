#include <gtest/gtest.h>

#include <cmath>

#include "agent/speech/local_speech/echo_stage.hpp"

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
  // A lone frame over the echo (the canceller stumbling) is not echo, but holds nothing after it: the
  // frames that follow are echo again.
  EXPECT_FALSE(check.capture_frame(Room::far(frame), Room::echo(frame), 1e-2));
  ++frame;
  EXPECT_TRUE(check.capture_frame(Room::far(frame), Room::echo(frame), Room::echo(frame) * 0.1));
  ++frame;
  for (std::size_t i = 0; i < 5; ++i, ++frame)
    (void)check.capture_frame(Room::far(frame), Room::echo(frame), Room::echo(frame) * 0.1);
  // The user, far louder than the echo, for a run of frames: not echo, and the frames just after neither.
  for (int i = 0; i < DoubleTalkCheck::kUserConfirmFrames; ++i, ++frame)
    EXPECT_FALSE(check.capture_frame(Room::far(frame), 1e-2, 1e-2)) << i;
  EXPECT_FALSE(check.capture_frame(Room::far(frame), Room::echo(frame), Room::echo(frame) * 0.1));
  // Once the hold is over, the echo is echo again.
  for (std::size_t i = 0; i < DoubleTalkCheck::kUserHoldFrames; ++i, ++frame)
    (void)check.capture_frame(Room::far(frame), Room::echo(frame), Room::echo(frame) * 0.1);
  EXPECT_TRUE(check.capture_frame(Room::far(frame), Room::echo(frame), Room::echo(frame) * 0.1));
}

// The user talking at length over the character, louder than its echo and in a rhythm of their own: what
// the check knows of the room stays as the echo taught it, so the user is heard from the first frame to
// the last, and the echo is echo again once they stop.
TEST(DoubleTalkCheck, TheUsersVoiceTeachesItNothing) {
  DoubleTalkCheck check;
  std::size_t frame = 0;
  for (; check.learning() || frame < 200; ++frame) {
    ASSERT_LT(frame, 1000u) << "never finished learning";
    (void)check.capture_frame(Room::far(frame), Room::echo(frame), Room::echo(frame) * 0.1);
  }
  ASSERT_EQ(check.lag(), 3u);
  const double ratio = check.echo_ratio();
  // Two seconds of speech in syllables of 50 ms, from -20 to -30 dB: far above the echo.
  for (std::size_t i = 0; i < 200; ++i, ++frame) {
    const double user = i % 5 < 3 ? 1e-2 : 1e-3;
    EXPECT_FALSE(check.capture_frame(Room::far(frame), Room::echo(frame) + user, user)) << i;
  }
  EXPECT_EQ(check.lag(), 3u);
  EXPECT_LE(check.echo_ratio(), ratio);
  for (std::size_t i = 0; i < DoubleTalkCheck::kUserHoldFrames; ++i, ++frame)
    (void)check.capture_frame(Room::far(frame), Room::echo(frame), Room::echo(frame) * 0.1);
  for (const std::size_t end = frame + 50; frame < end; ++frame)
    EXPECT_TRUE(check.capture_frame(Room::far(frame), Room::echo(frame), Room::echo(frame) * 0.1)) << frame;
}

}  // namespace
}  // namespace nuvel::runtime::local_speech
