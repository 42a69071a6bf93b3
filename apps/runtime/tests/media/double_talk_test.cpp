#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <numbers>
#include <optional>
#include <random>
#include <vector>

#include "agent/audio/echo_canceller.hpp"
#include "agent/audio/render_chunk.hpp"
#include "agent/speech/local_speech/echo_stage.hpp"
#include "support/channel.hpp"

namespace nuvel::runtime::local_speech {
namespace {

// A far end that speaks in bursts (the envelope the lag is found by) and a microphone that hears it `Lag`
// frames later at -20 dB, with the canceller taking 10 dB more off.
template <std::size_t Lag>
struct DelayedRoom {
  static constexpr std::size_t kLag = Lag;
  static double far(std::size_t frame) { return frame % 7 < 4 ? 1e-2 : 1e-4; }
  static double echo(std::size_t frame) { return frame >= Lag ? far(frame - Lag) * 1e-2 : 0.0; }
};
using Room = DelayedRoom<3>;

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
  EXPECT_TRUE(check.heard_on_level());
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

// The user speaking while the check still learns how loud the echo is (a session's first reply, a second
// in): once the lag is known and the room's return learned from the first echo, a microphone far over it,
// or a residual the proved canceller left that does not follow the far end, is the user; a canceller's
// stumble whose residual follows the far end at the echo's own level is still echo. Nothing the user said
// teaches the check how loud the room returns the far end.
TEST(DoubleTalkCheck, AUserWhoSpeaksWhileTheCheckLearnsIsHeard) {
  struct Case {
    const char* name;
    double near_gain;  // of the echo
    double residual;   // share of the microphone
    std::optional<double> correlation;
    bool user;
  };
  const Case cases[] = {
      {"the user far over the echo", 10.0, 1.0, 0.6, true},
      {"a residual of its own at the echo's level", 1.0, 0.5, 0.1, true},
      {"the canceller stumbling", 1.0, 0.5, 0.7, false},
      {"the canceller stumbling, its shape not measured", 1.0, 0.5, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DoubleTalkCheck check;
    std::size_t frame = 0;
    for (; !check.lag(); ++frame) {
      ASSERT_LT(frame, 1000u) << "never found the lag";
      (void)check.capture_frame(Room::far(frame), Room::echo(frame), Room::echo(frame) * 0.1);
    }
    // The far end falls silent for a moment and its echo goes at once (a room without a tail), and the
    // canceller proves itself over the first echo the check learns from.
    for (int i = 0; i < 10; ++i) (void)check.capture_frame(0.0, i < 3 ? Room::echo(frame) : 0.0, 0.0);
    for (const std::size_t end = frame + 35; frame < end; ++frame)
      (void)check.capture_frame(Room::far(frame), Room::echo(frame), Room::echo(frame) * 0.1);
    ASSERT_TRUE(check.learning());
    ASSERT_EQ(check.lag(), 3u);
    const double learned_return = check.echo_return();
    // On to a loud echo.
    for (; Room::echo(frame) < 1e-5; ++frame)
      (void)check.capture_frame(Room::far(frame), Room::echo(frame), Room::echo(frame) * 0.1);
    bool started = false;
    for (int i = 0; i < DoubleTalkCheck::kUserConfirmFrames; ++i, ++frame) {
      const double near = Room::echo(frame) * c.near_gain;
      const bool echo = check.capture_frame(Room::far(frame), near, near * c.residual, c.correlation);
      EXPECT_EQ(echo, !c.user) << i;
      started = started || check.last().user_started;
    }
    EXPECT_EQ(started, c.user);
    if (c.user) EXPECT_LE(check.echo_return(), learned_return * 1.01);
  }
}

// A check that has learned the room and seen the canceller prove itself, and has heard the far end fall
// silent for a moment and its echo go at once: a room without a tail.
// `leftover` is the share of the echo the canceller leaves.
template <class R = Room>
DoubleTalkCheck learned_check(std::size_t& frame, double leftover = 0.1) {
  DoubleTalkCheck check;
  for (; check.learning() || frame < 200; ++frame)
    (void)check.capture_frame(R::far(frame), R::echo(frame), R::echo(frame) * leftover);
  for (std::size_t i = 0; i < R::kLag + 7; ++i)
    (void)check.capture_frame(0.0, i < R::kLag ? R::echo(frame) : 0.0, 0.0);
  for (const std::size_t end = frame + 50; frame < end; ++frame)
    (void)check.capture_frame(R::far(frame), R::echo(frame), R::echo(frame) * leftover);
  return check;
}

// On to a loud stretch of the echo, so that the residual stands over the absolute floor.
void on_to_a_loud_echo(DoubleTalkCheck& check, std::size_t& frame, double leftover = 0.1) {
  for (; Room::echo(frame) < 1e-5; ++frame)
    (void)check.capture_frame(Room::far(frame), Room::echo(frame), Room::echo(frame) * leftover);
}

// A microphone far over what the room returns, whose excess the canceller took away (its suppression
// takes the first frames of a voice too): the speaker turned up, where the sound server says nothing of
// its volume; where it reports the level and the far end carries it, the user starting to speak, but for
// a moment after the reported level rose. Heard so, the user is heard on their level only where the
// residual kept the microphone's excess.
TEST(DoubleTalkCheck, ALouderMicrophoneIsTheSpeakerTurnedUpOnlyWhereItsLevelIsUnknown) {
  struct Case {
    const char* name;
    bool reported;
    bool rose;
    bool speaker_turned_up;
    // The residual and how closely it follows the far end, where measured.
    double residual = 1e-6;
    std::optional<double> correlation;
    // Frames of the usual echo between the report and the louder microphone.
    std::size_t after_report = 0;
    bool on_level = false;
    // When the far end at the reported level plays, in frames from the report.
    std::uint64_t heard_in = DoubleTalkCheck::kLevelRiseFrames;
  };
  const Case cases[] = {
      {"no level reported", false, false, true, 1e-6, std::nullopt},
      {"the level reported", true, false, false, 1e-6, std::nullopt},
      {"the reported level just rose", true, true, true, 1e-6, std::nullopt},
      // A room that returns a loud stretch a little louder than learned, the canceller's leftover plainly
      // its echo: a reply was cut here in a reverberant room through a real sound server.
      {"the level reported, the residual following the far end", true, false, true, 1e-3, 0.6},
      {"the level reported, a residual of its own", true, false, false, 1e-3, 0.1, 0, true},
      // The far end handed over before the rise is heard at the new level the room's lag later: the
      // moment after the report lasts that much longer (and over the frames the echo is bounded by).
      {"the reported level rose a moment and the room's lag before", true, true, true, 1e-6, std::nullopt,
       DoubleTalkCheck::kLevelRiseFrames + 3},
      {"the reported level rose long before", true, true, false, 1e-6, std::nullopt, 200},
      // A far end whose date says it plays at the new level a few frames after the report: the moment is
      // that long, and the room's lag and the echo's spread after it.
      {"the reported level rose, its far end playing 5 frames on and the room's lag before", true, true, true,
       1e-6, std::nullopt, 5 + 3, false, 5},
      {"the reported level rose, its far end playing 5 frames on and that moment past", true, true, false,
       1e-6, std::nullopt, 5 + 3 + DoubleTalkCheck::kSpreadAfter + 1, false, 5},
      {"the reported level rose as long ago, its far end undated", true, true, true, 1e-6, std::nullopt,
       5 + 3 + DoubleTalkCheck::kSpreadAfter + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t frame = 0;
    DoubleTalkCheck check = learned_check(frame);
    if (c.reported) check.level_reported(1.0, c.rose, false, c.heard_in);
    for (std::size_t i = 0; i < c.after_report; ++i, ++frame)
      (void)check.capture_frame(Room::far(frame), Room::echo(frame), Room::echo(frame) * 0.1);
    bool heard_user = false;
    bool on_level = false;
    for (int i = 0; i < DoubleTalkCheck::kUserConfirmFrames + 2; ++i, ++frame) {
      const bool echo = check.capture_frame(Room::far(frame), 1e-2, c.residual, c.correlation);
      if (i == 0) EXPECT_EQ(check.last().louder_echo, c.speaker_turned_up);
      if (c.speaker_turned_up) EXPECT_TRUE(echo) << i;
      heard_user = heard_user || check.hearing_user();
      on_level = on_level || check.heard_on_level();
    }
    EXPECT_EQ(heard_user, !c.speaker_turned_up);
    EXPECT_EQ(on_level, c.on_level);
  }
}

// The far end at a reported level may play a few frames after the report (its date says so), but the
// canceller, handed the old level until then, stumbles for a while after: its leftovers through the fixed
// moment teach the check nothing of the echo's loudness however soon that far end plays.
TEST(DoubleTalkCheck, ADatedChangeOfTheLevelStillTeachesNothingThroughTheCancellersStumble) {
  std::size_t frame = 0;
  DoubleTalkCheck check = learned_check(frame);
  const double ratio = check.echo_ratio();
  const double echo_return = check.echo_return();
  check.level_reported(0.5, false, true, 2);
  for (std::size_t i = 0;
       i + 1 < DoubleTalkCheck::kLevelRiseFrames + Room::kLag + DoubleTalkCheck::kSpreadAfter; ++i, ++frame)
    EXPECT_TRUE(check.capture_frame(Room::far(frame), Room::echo(frame), Room::echo(frame) * 0.5)) << i;
  EXPECT_EQ(check.echo_ratio(), ratio);
  EXPECT_EQ(check.echo_return(), echo_return);
}

// A reported rise distrusts the canceller, which meets a reference louder than the one it adapted to. A
// canceller that goes on removing the echo through the moment after the rise, when the echo still runs
// ahead of the far end it is set against, is trusted again as the moment ends: a user then heard only in a
// residual over its bound (as loud as the echo at the microphone, so that the raw test cannot tell them)
// is heard at once. Inside the moment the same residual may be the echo running ahead, and after a
// canceller that stumbled through it, its leftover.
TEST(DoubleTalkCheck, ACancellerThatKeepsRemovingTheEchoThroughARiseIsTrustedAfterIt) {
  const std::size_t moment = DoubleTalkCheck::kLevelRiseFrames + 3 + DoubleTalkCheck::kSpreadAfter;
  struct Case {
    const char* name;
    std::size_t after_report;
    // The share of the echo the canceller leaves through the moment.
    double left;
    bool user;
  };
  const Case cases[] = {
      // Late in it, the canceller's enhancement shown again: its residual there may still be the echo.
      {"inside the moment after the rise", moment - 12, 1e-3, false},
      {"just after it", moment, 1e-3, true},
      {"just after a moment the canceller stumbled through", moment, 0.5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t frame = 0;
    DoubleTalkCheck check = learned_check(frame);
    check.level_reported(1.0, true, true);
    for (std::size_t i = 0; i < c.after_report; ++i, ++frame)
      (void)check.capture_frame(Room::far(frame), Room::echo(frame), Room::echo(frame) * c.left);
    // On to a loud stretch, so that the raw microphone stands at the echo the room returns.
    for (; Room::far(frame) < 1e-2 || Room::far(frame - 3) < 1e-2; ++frame)
      (void)check.capture_frame(Room::far(frame), Room::echo(frame), Room::echo(frame) * c.left);
    const double near = Room::echo(frame);
    bool heard_user = false;
    for (int i = 0; i < DoubleTalkCheck::kUserConfirmFrames; ++i, ++frame) {
      (void)check.capture_frame(Room::far(frame), near, near);
      EXPECT_FALSE(check.last().raw_user) << i;
      heard_user = heard_user || check.hearing_user();
    }
    EXPECT_EQ(heard_user, c.user);
  }
}

// The far end handed over just before a reported change of the level plays at the new one: turned down, its
// echo is quieter than the far end it is set against, and the canceller, met by a reference louder than
// the echo, leaves most of it. The moment teaches the check nothing of the echo's loudness, however it
// falls within a learning.
// - A session's first reply turned down as it started and up again as the lag was found: the first learning
//   went on through the moments (the volume turned up bit by bit), where it used to end there with the
//   room's return learned 10 dB low from the frame that named the lag, so that the raw test took every
//   later echo for the user.
// - A later reply turned down as it starts, its canceller restarted by the change: its first frames used to
//   set the residual's ratio at the canceller's leftover of that moment, most of the echo, so that a user
//   heard only in the residual (at the echo's level at the microphone) was missed for the whole reply.
TEST(DoubleTalkCheck, TheMomentAfterAReportedChangeTeachesItNothing) {
  const std::size_t moment = DoubleTalkCheck::kLevelRiseFrames + 3 + DoubleTalkCheck::kSpreadAfter;
  {
    SCOPED_TRACE("the session's first reply");
    DoubleTalkCheck check;
    std::size_t frame = 0;
    for (; frame < 40; ++frame)
      (void)check.capture_frame(Room::far(frame), Room::echo(frame), Room::echo(frame) * 0.1);
    check.level_reported(0.5, false, true);
    // Handed over at the old level, heard at the new one.
    for (; !check.lag(); ++frame) {
      ASSERT_LT(frame, 1000u) << "never found the lag";
      (void)check.capture_frame(Room::far(frame), Room::echo(frame) * 0.1, Room::echo(frame) * 0.05);
    }
    // Turned up in steps, each reported, the echo running ahead of the far end each time.
    for (int step = 0; step < 3; ++step) {
      check.level_reported(0.6 + 0.1 * step, true, true);
      for (std::size_t i = 0; i < moment - 4; ++i, ++frame)
        (void)check.capture_frame(Room::far(frame), Room::echo(frame) * 2.0, Room::echo(frame) * 0.2);
    }
    for (std::size_t i = 0; i < 4; ++i, ++frame)
      (void)check.capture_frame(Room::far(frame), Room::echo(frame), Room::echo(frame) * 0.1);
    EXPECT_TRUE(check.learning());
    for (; check.learning(); ++frame) {
      ASSERT_LT(frame, 2000u) << "never finished learning";
      (void)check.capture_frame(Room::far(frame), Room::echo(frame), Room::echo(frame) * 0.1);
    }
    EXPECT_NEAR(10.0 * std::log10(check.echo_return()), -20.0, 1.0);
    for (const std::size_t end = frame + 100; frame < end; ++frame)
      EXPECT_TRUE(check.capture_frame(Room::far(frame), Room::echo(frame), Room::echo(frame) * 0.1)) << frame;
  }
  {
    SCOPED_TRACE("a later reply");
    std::size_t frame = 0;
    DoubleTalkCheck check = learned_check(frame);
    check.start_reply();
    check.level_reported(0.5, false, true);
    for (std::size_t i = 0; i + 2 < moment; ++i, ++frame)
      (void)check.capture_frame(Room::far(frame), Room::echo(frame) * 0.7, Room::echo(frame) * 0.6);
    // The canceller proves itself again, and the reply's learning ends.
    for (std::size_t i = 0; i < 100 || check.learning(); ++i, ++frame) {
      ASSERT_LT(i, 1000u) << "never finished learning";
      (void)check.capture_frame(Room::far(frame), Room::echo(frame), Room::echo(frame) * 0.1);
    }
    for (; Room::far(frame) < 1e-2 || Room::far(frame - 3) < 1e-2; ++frame)
      (void)check.capture_frame(Room::far(frame), Room::echo(frame), Room::echo(frame) * 0.1);
    // The user at the echo's level: the microphone no louder than the echo, the residual as loud as it, and
    // its shape unclear but for a frame.
    const double near = Room::echo(frame);
    bool heard_user = false;
    for (int i = 0; i < DoubleTalkCheck::kUserConfirmFrames; ++i, ++frame) {
      (void)check.capture_frame(Room::far(frame), near, near, i == 1 ? 0.2 : 0.35);
      EXPECT_FALSE(check.last().raw_user) << i;
      heard_user = heard_user || check.hearing_user();
    }
    EXPECT_TRUE(heard_user);
  }
}

// The room's noise, come up under the character's voice, is heard alone in a pause of the far end, over an
// echo predicted to have died away; as the far end pauses the canceller stops suppressing, and that noise
// rises out of the residual while the microphone falls. Neither is the user, while a voice that starts in
// the pause, at the normal level or soft (6 dB over the noise, passed by the canceller), is. Once nothing
// plays and the tail the check predicts has died away (the test room's is long: over a second), the floors
// follow the noise within a second.
TEST(DoubleTalkCheck, TheRoomsNoiseInAPauseIsNotTheUser) {
  struct Case {
    const char* name;
    double noise_residual;  // the residual's share of the noise, in the pause
    std::optional<double> correlation;
    double voice;  // the microphone from the pause's 10th frame on (0: the noise alone)
    bool user;
  };
  constexpr double kNoise = 1e-5;
  const Case cases[] = {
      {"the noise standing level", 0.05, std::nullopt, 0.0, false},
      {"the noise rising out of the residual", 0.2, 0.1, 0.0, false},
      {"a voice", 0.05, 0.1, 1e-2, true},
      {"a soft voice the canceller passes", 0.05, 0.1, 4 * kNoise, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t frame = 0;
    DoubleTalkCheck check = learned_check(frame);
    // The noise comes up under the echo over a second, the canceller suppressing it with the echo.
    for (const std::size_t end = frame + 100; frame < end; ++frame)
      (void)check.capture_frame(Room::far(frame), Room::echo(frame) + kNoise, Room::echo(frame) * 0.1);
    for (; Room::far(frame) < 1e-2; ++frame)
      (void)check.capture_frame(Room::far(frame), Room::echo(frame) + kNoise, Room::echo(frame) * 0.1);
    bool heard = false;
    // The far end's last two frames, heard the room's lag later; then the pause.
    for (std::size_t i = 0; i < 20; ++i, ++frame) {
      const bool echo = i < 2 + 3;
      const bool voice = i >= 10 && c.voice > 0.0;
      const double near = echo ? 1e-4 + kNoise : voice ? c.voice : kNoise;
      const double residual = echo ? near * 0.01 : near * (voice ? 0.7 : c.noise_residual);
      (void)check.capture_frame(i < 2 ? 1e-2 : 0.0, near, residual, c.correlation);
      if (!voice) EXPECT_FALSE(check.hearing_user()) << i;
      heard = heard || check.hearing_user();
    }
    EXPECT_EQ(heard, c.user);
  }
  // Nothing plays: the floors are the noise's, and stay so where the capture drops out to digital silence
  // for a moment (its stream stalled): that is no quiet room.
  std::size_t frame = 0;
  DoubleTalkCheck check = learned_check(frame);
  for (std::size_t i = 0; i < 250; ++i) (void)check.capture_frame(0.0, kNoise, kNoise * 0.1);
  EXPECT_GE(check.near_floor(), kNoise / 2);
  EXPECT_GE(check.residual_floor(), kNoise * 0.1 / 2);
  for (std::size_t i = 0; i < 10; ++i) {
    check.capture_dropped();
    (void)check.capture_frame(0.0, 0.0, 0.0);
  }
  for (std::size_t i = 0; i < 20; ++i) (void)check.capture_frame(0.0, kNoise, kNoise * 0.1);
  EXPECT_GE(check.near_floor(), kNoise / 2);
  EXPECT_GE(check.residual_floor(), kNoise * 0.1 / 2);
}

// A soft voice under a loud echo leaves a residual as loud as the canceller's leftover at a reply's start;
// only its shape tells it apart: the leftover follows the far end, the voice does not. A residual as loud
// as the microphone, which the bounds take for the user, is still the leftover when it follows the far end.
// Only a residual both over the bounds and unlike the far end confirms the user on their level.
TEST(DoubleTalkCheck, AResidualThatDoesNotFollowTheFarEndIsTheUsers) {
  struct Case {
    double share;  // of the microphone
    std::optional<double> correlation;
    bool user;
    bool on_level;
  };
  const Case cases[] = {
      {0.1, std::nullopt, false, false},                                // not measured: under the bounds
      {0.1, 0.6, false, false},                                         // the canceller's leftover
      {0.1, DoubleTalkCheck::kVoiceCorrelation, false, false},          // at the bound
      {0.1, DoubleTalkCheck::kVoiceCorrelation - 0.01, true, false},    // just under it
      {0.1, 0.1, true, false},                                          // a voice of its own
      {1.0, std::nullopt, true, false},                                 // over the bounds
      {1.0, 0.2, true, true},                                           // over them, and unlike it
      {1.0, 0.35, false, false},                                        // over them, and unclear
      {1.0, DoubleTalkCheck::kResidualVoiceCorrelation, false, false},  // a stumble's leftover
      {1.0, DoubleTalkCheck::kLeftoverCorrelation, false, false},       // over them, but the far end's sound
      {1.0, 0.1, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.share) + " " +
                 (c.correlation ? std::to_string(*c.correlation) : std::string("none")));
    std::size_t frame = 0;
    DoubleTalkCheck check = learned_check(frame);
    ASSERT_EQ(check.lag(), 3u);
    // On to a loud echo, so that the residual stands over the absolute floor.
    on_to_a_loud_echo(check, frame);
    const double near = Room::echo(frame);
    // The converged canceller's usual leftover, far under the microphone, is never measured.
    EXPECT_FALSE(check.wants_correlation(near, near * 1e-3));
    ASSERT_TRUE(check.wants_correlation(near, near * c.share));
    bool started = false;
    for (int i = 0; i < DoubleTalkCheck::kUserConfirmFrames; ++i, ++frame) {
      const bool echo = check.capture_frame(Room::far(frame), near, near * c.share, c.correlation);
      EXPECT_EQ(echo, !c.user) << i;
      started = started || check.last().user_started;
    }
    EXPECT_EQ(started, c.user);
    EXPECT_EQ(check.hearing_user(), c.user);
    EXPECT_EQ(check.heard_on_level(), c.on_level);
  }
}

// While the speaker plays, a residual over its bounds, or one whose shape is its own, confirms the user but
// not on their level: the canceller stumbling on what it is handed leaves such residuals now and then. Once
// the speaker has been silent for a moment, the echo of its last loud stretch still arriving, the same
// residual speaks for the user's level. A microphone whose excess the canceller took away still does not,
// nor does a residual that passes only its bounds while following the far end a little.
TEST(DoubleTalkCheck, AResidualOfItsOwnWithTheSpeakerSilentIsHeardOnTheUsersLevel) {
  using LongRoom = DelayedRoom<15>;
  constexpr double kLoud = 1e-2;
  constexpr double kHum = 1e-4;
  constexpr std::size_t kSilent = DoubleTalkCheck::kSilentSpeakerFrames;
  constexpr std::size_t kNearlySilent = kSilent - DoubleTalkCheck::kUserConfirmFrames - 1;
  struct Case {
    const char* name;
    std::size_t silent_for;  // frames of the speaker's hum before the user
    double near_gain;        // of the echo arriving
    double share;            // of the microphone left in the residual
    std::optional<double> correlation;
    bool user;
    bool on_level;
  };
  const Case cases[] = {
      {"playing, over the bounds", 0, 1.0, 1.0, std::nullopt, true, false},
      {"playing, a shape of its own", 0, 1.0, 0.1, 0.1, true, false},
      {"silent, over the bounds", kSilent, 1.0, 1.0, std::nullopt, true, true},
      {"silent, a shape of its own", kSilent, 1.0, 0.1, 0.1, true, true},
      {"silent a frame too short, over the bounds", kNearlySilent, 1.0, 1.0, std::nullopt, true, false},
      {"silent, the microphone's excess taken away", kSilent, 10.0, 1e-3, std::nullopt, true, false},
      {"silent, the bounds alone and following the far end a little", kSilent, 1.0, 1.0, 0.3, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t frame = 0;
    DoubleTalkCheck check = learned_check<LongRoom>(frame);
    ASSERT_EQ(check.lag(), LongRoom::kLag);
    // The sound server says the speaker's level: a louder microphone is no speaker turned up.
    check.level_reported(1.0, false, false);
    // A loud stretch, long enough that its echo goes on arriving through the pause and the user.
    std::vector<double> played;
    const auto heard = [&](double far, double near_gain, double share, std::optional<double> correlation) {
      played.push_back(far);
      const double echo =
          played.size() > LongRoom::kLag ? played[played.size() - 1 - LongRoom::kLag] * 1e-2 : 0.0;
      const double near = echo * near_gain;
      return check.capture_frame(far, near, near * share, correlation);
    };
    for (std::size_t i = 0; i < 2 * LongRoom::kLag; ++i) (void)heard(kLoud, 1.0, 0.1, std::nullopt);
    for (std::size_t i = 0; i < c.silent_for; ++i) (void)heard(kHum, 1.0, 0.1, std::nullopt);
    ASSERT_FALSE(check.hearing_user());
    const double far = c.silent_for > 0 ? kHum : kLoud;
    for (int i = 0; i < DoubleTalkCheck::kUserConfirmFrames; ++i)
      EXPECT_EQ(heard(far, c.near_gain, c.share, c.correlation), !c.user) << i;
    EXPECT_EQ(check.last().speaker_silent, c.silent_for >= kSilent);
    EXPECT_EQ(check.hearing_user(), c.user);
    EXPECT_EQ(check.heard_on_level(), c.on_level);
  }
}

// A residual over its bounds that follows the far end a little (between kVoiceCorrelation and
// kResidualVoiceCorrelation), where the canceller takes little off the echo, is the user's only within a
// run that another frame tells from the far end: a first reply's canceller leaves runs of such frames, a
// voice over the echo makes most of its frames unlike the far end. Until then the run counts as echo. A
// canceller that takes more off the echo leaves no such runs, and a soft voice under the echo does.
TEST(DoubleTalkCheck, ARunThatOnlyFollowsTheFarEndALittleIsNotTheUser) {
  struct Case {
    const char* name;
    double leftover;                   // the canceller's usual share of the echo
    std::vector<double> correlations;  // one frame each, the residual as loud as the microphone
    bool user;
  };
  const Case cases[] = {
      {"three frames following it a little", 0.1, {0.3, 0.35, 0.3}, false},
      {"five of them", 0.1, {0.3, 0.35, 0.3, 0.32, 0.3}, false},
      {"the last unlike it", 0.1, {0.3, 0.35, 0.1}, true},
      {"the first unlike it", 0.1, {0.1, 0.35, 0.3}, true},
      {"unlike it throughout", 0.1, {0.1, 0.15, 0.1}, true},
      {"three following it a little, the canceller taking 15 dB off", 0.03, {0.3, 0.35, 0.3}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t frame = 0;
    DoubleTalkCheck check = learned_check(frame, c.leftover);
    on_to_a_loud_echo(check, frame, c.leftover);
    const bool loose = check.enhancement_db() < DoubleTalkCheck::kLooseEnhancementDb;
    ASSERT_EQ(loose, c.leftover == 0.1);
    const double near = Room::echo(frame);
    bool started = false;
    bool unclear_was_echo = true;
    bool clear = false;
    for (const double correlation : c.correlations) {
      const bool echo = check.capture_frame(Room::far(frame), near, near, correlation);
      ++frame;
      clear = clear || correlation < DoubleTalkCheck::kVoiceCorrelation;
      if (!clear && loose) unclear_was_echo = unclear_was_echo && echo;
      started = started || check.last().user_started;
    }
    EXPECT_EQ(started, c.user);
    EXPECT_EQ(check.hearing_user(), c.user);
    EXPECT_TRUE(unclear_was_echo);
  }
}

// A canceller whose filter ends long before the room's tail takes only 8 to 11 dB off the echo, and the
// leftover it leaves, 10 to 20 dB under the microphone, follows the far end barely more than a voice does:
// through a real sound server that cut first replies seconds in. What the canceller usually leaves is its
// enhancement under the microphone; a voice adds to that, and a residual clearly under it is the leftover.
TEST(DoubleTalkCheck, AResidualUnderTheCancellersUsualLeftoverIsNoVoice) {
  struct Case {
    const char* name;
    double leftover;  // the canceller's usual residual, a share of the echo
    double share;     // the residual judged, of the microphone
    bool user;
  };
  const Case cases[] = {
      {"10 dB off the echo, a residual at that leftover", 0.1, 0.1, true},
      {"10 dB off the echo, a residual 4 dB under it", 0.1, 0.04, false},
      {"15 dB off the echo, a residual 1 dB over that leftover", 0.0316, 0.04, true},
      {"15 dB off the echo, a residual 4 dB under it", 0.0316, 0.0126, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t frame = 0;
    DoubleTalkCheck check = learned_check(frame, c.leftover);
    on_to_a_loud_echo(check, frame, c.leftover);
    const double near = Room::echo(frame);
    ASSERT_GE(check.enhancement_db(), DoubleTalkCheck::kTrustedEnhancementDb);
    ASSERT_TRUE(check.wants_correlation(near, near * c.share));
    bool started = false;
    for (int i = 0; i < DoubleTalkCheck::kUserConfirmFrames; ++i, ++frame) {
      // Unlike the far end, and far under the ratio's bound: only the shape test could hear it.
      EXPECT_EQ(check.capture_frame(Room::far(frame), near, near * c.share, 0.1), !c.user) << i;
      EXPECT_FALSE(check.last().raw_user) << i;
      started = started || check.last().user_started;
    }
    EXPECT_EQ(started, c.user);
  }
}

// Through a real room's tail the canceller stumbles as a loud stretch of the far end falls away: its residual
// comes within a few decibels of the microphone, following the far end (the canceller's leftover), then
// falls with the microphone as the echo dies, 8 to 25 dB within 100 ms, following the far end around the
// lag no better than a voice does, since what is left is the tail of what played before. Replies were cut
// there through a real sound server. A voice that starts as the echo falls rises out of the residual, and
// one that goes on stands at its own level while the microphone falls.
TEST(DoubleTalkCheck, AResidualFallingAwayWithTheEchoIsNotAVoice) {
  struct Case {
    const char* name;
    // Per frame, in dB: the microphone, and the residual under it, which follows the far end no better
    // than a voice does but, where `leftover_first`, in the first frame (the canceller's leftover).
    std::array<double, 6> near_db;
    std::array<double, 6> residual_db;
    bool leftover_first;
    bool user;
  };
  const Case cases[] = {
      {"the leftover falling with the echo", {-40, -43, -46, -49, -52, -55}, {-41, -50, -54, -57, -60, -63},
       true, false},
      {"the leftover falling slower than the echo", {-40, -44, -48, -52, -56, -60},
       {-41, -48, -52, -55, -58, -62}, true, false},
      {"a voice rising as the echo falls", {-40, -42, -43, -44, -45, -46}, {-60, -55, -50, -48, -47, -47},
       true, true},
      {"a voice going on as the echo falls", {-40, -43, -46, -49, -52, -55}, {-56, -57, -56, -58, -57, -58},
       false, true},
  };
  const auto energy = [](double db) { return std::pow(10.0, db / 10.0); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t frame = 0;
    DoubleTalkCheck check = learned_check(frame);
    // A loud stretch, the canceller's usual leftover 30 dB under the microphone.
    for (std::size_t i = 0; i < DoubleTalkCheck::kFallFrames; ++i, ++frame)
      (void)check.capture_frame(Room::far(frame), energy(-40), energy(-70));
    bool heard_user = false;
    for (std::size_t i = 0; i < c.near_db.size(); ++i, ++frame) {
      (void)check.capture_frame(Room::far(frame), energy(c.near_db[i]), energy(c.residual_db[i]),
                                i == 0 && c.leftover_first ? 0.6 : 0.1);
      EXPECT_FALSE(check.last().raw_user) << i;
      heard_user = heard_user || check.hearing_user();
    }
    EXPECT_EQ(heard_user, c.user);
  }
}

// Through a real sound server the microphone saturates on a loud echo (the speaker turned up), and a
// stalled capture drops it to digital silence for a few frames; either way the canceller leaves a residual
// at the microphone's level for the next 100 to 200 ms, following the far end at 0.25 to 0.45, which the
// residual's bounds took for the user and cut the reply. There a residual is a voice only where its shape
// is clearly unlike the far end's, as a voice over the echo is (under 0.25); once the disturbance is
// behind, the bounds speak again. A run of unclear shape follows the far end a little but for one frame
// unlike it, as a voice over the echo does (with no such frame, a run is no voice where the canceller takes
// as little off the echo as here).
TEST(DoubleTalkCheck, AfterADisturbedCaptureOnlyAResidualUnlikeTheFarEndIsAVoice) {
  constexpr double kUnclear = 0.35;
  enum class Disturbance { none, dropped, saturated_by_echo, saturated_by_voice };
  struct Case {
    const char* name;
    Disturbance disturbance;
    std::size_t frames_after;  // of echo, between the disturbance and the residual
    std::optional<double> correlation;
    bool user;
  };
  const Case cases[] = {
      {"undisturbed, of unclear shape", Disturbance::none, 0, kUnclear, true},
      {"dropped, of unclear shape", Disturbance::dropped, 0, kUnclear, false},
      {"dropped, not measured", Disturbance::dropped, 0, std::nullopt, false},
      {"dropped, unlike the far end", Disturbance::dropped, 0, 0.1, true},
      {"long after a dropout, of unclear shape", Disturbance::dropped, DoubleTalkCheck::kDisturbedFrames,
       kUnclear, true},
      {"saturated by the echo, of unclear shape", Disturbance::saturated_by_echo, 0, kUnclear, false},
      {"saturated by a voice far over the echo, of unclear shape", Disturbance::saturated_by_voice, 0,
       kUnclear, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t frame = 0;
    DoubleTalkCheck check = learned_check(frame);
    on_to_a_loud_echo(check, frame);
    if (c.disturbance == Disturbance::dropped) {
      check.capture_dropped();
      // Wanted however far the residual stands under the microphone.
      EXPECT_TRUE(check.wants_correlation(Room::echo(frame), Room::echo(frame) * 1e-3));
    } else if (c.disturbance != Disturbance::none) {
      check.capture_saturated();
      const double near = Room::echo(frame) * (c.disturbance == Disturbance::saturated_by_voice ? 10.0 : 1.0);
      // The echo's saturation leaves a residual that follows the far end.
      (void)check.capture_frame(Room::far(frame), near, near * 0.1,
                                c.disturbance == Disturbance::saturated_by_voice ? 0.1 : 0.6);
      EXPECT_TRUE(check.last().saturated);
      ++frame;
    }
    for (std::size_t i = 0; i < c.frames_after; ++i, ++frame)
      (void)check.capture_frame(Room::far(frame), 1e-4, 1e-5);
    on_to_a_loud_echo(check, frame);
    const double near = Room::echo(frame);
    bool started = false;
    for (int i = 0; i < DoubleTalkCheck::kUserConfirmFrames; ++i, ++frame) {
      const std::optional<double> shape = c.correlation == kUnclear && i == 1 ? 0.2 : c.correlation;
      const bool echo = check.capture_frame(Room::far(frame), near, near, shape);
      if (c.correlation != kUnclear) EXPECT_EQ(echo, !c.user) << i;
      started = started || check.last().user_started;
    }
    EXPECT_EQ(started, c.user);
  }
}

// Through a real sound server, an echo that saturated the microphone threw the canceller's filter off: for
// several frames its residual stood 8 to 20 dB over its usual leftover with a shape of its own, and cut
// replies. Just after a saturated echo a run of such frames is the user's once it has lasted, or once the
// residual shows a voice's pitch apart from the far end's, within the run or a little after it.
TEST(DoubleTalkCheck, JustAfterASaturatedEchoAResidualOfItsOwnShapeIsAVoiceOnceItLastsOrShowsItsPitch) {
  enum class Before { nothing, saturated_echo, saturation_in_the_run };
  struct Case {
    const char* name;
    Before before;
    int voiced_from;  // the frame of the run from which the residual is voiced apart; -1: never
    int run;          // frames of the residual of its own shape
    int started_at;   // the frame (from the run's first) where the user is heard; -1: not within 12
  };
  constexpr int kConfirm = DoubleTalkCheck::kUserConfirmFrames;
  constexpr int kSaturatedConfirm = DoubleTalkCheck::kSaturatedConfirmFrames;
  const Case cases[] = {
      {"no saturation", Before::nothing, -1, 12, kConfirm - 1},
      {"after a saturated echo, no pitch of its own", Before::saturated_echo, -1, 12, kSaturatedConfirm - 1},
      {"after a saturated echo, a short run without a pitch of its own", Before::saturated_echo, -1, 4, -1},
      {"after a saturated echo, voiced apart", Before::saturated_echo, 0, 12, kConfirm - 1},
      {"after a saturated echo, voiced apart once the run has ended", Before::saturated_echo, 6, 4, 6},
      {"saturated by the voice within its run", Before::saturation_in_the_run, -1, 12, kConfirm - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t frame = 0;
    DoubleTalkCheck check = learned_check(frame);
    on_to_a_loud_echo(check, frame);
    EXPECT_FALSE(check.wants_periodicity());
    const double near = Room::echo(frame);
    if (c.before == Before::saturated_echo) {
      check.capture_saturated();
      EXPECT_TRUE(check.wants_periodicity());
      (void)check.capture_frame(Room::far(frame), near, near * 0.1, 0.6);
      ++frame;
    }
    int started_at = -1;
    for (int i = 0; i < 12; ++i, ++frame) {
      if (c.before == Before::saturation_in_the_run && i == 1) check.capture_saturated();
      if (c.voiced_from >= 0 && i >= c.voiced_from) check.residual_voiced_apart();
      // The run's residual: at the microphone's level less the canceller's enhancement, unlike the far
      // end; after it the canceller's usual leftover, which no test takes for a voice.
      const bool in_run = i < c.run;
      (void)check.capture_frame(Room::far(frame), near, near * (in_run ? 0.1 : 0.01), in_run ? 0.1 : 0.6);
      if (check.last().user_started && started_at < 0) started_at = i;
    }
    EXPECT_EQ(started_at, c.started_at);
  }
}

// A capture that drops out now and then (a stalled device or stream) hands the check frames of digital
// silence while the far end plays: they say nothing of where the echo is, even where they fall, time after
// time, as the far end at a shorter lag is quiet and at the room's own is loud, and the lag stays the room's.
TEST(DoubleTalkCheck, ACaptureThatDropsOutLeavesTheLagWhereItIs) {
  std::size_t frame = 0;
  DoubleTalkCheck check = learned_check(frame);
  ASSERT_EQ(check.lag(), std::optional<std::size_t>(3));
  // The room's noise as loud as the echo's loud frames, so that the echo's envelope stands little above it.
  std::mt19937 random(5);
  std::exponential_distribution<double> noise(1.0 / 1e-4);
  std::size_t dropouts = 0;
  for (const std::size_t end = frame + 1500; frame < end; ++frame) {
    // Three frames in a row, every half second or so, where the far end is quiet as it plays (a lag of 0)
    // and loud a lag earlier.
    const bool dropped = frame % 49 >= 4 && frame % 49 < 7;
    if (dropped) {
      ASSERT_TRUE(Room::far(frame) < 1e-3 && Room::far(frame - 3) > 1e-3);
      check.capture_dropped();
      ++dropouts;
    }
    const double near = dropped ? 0.0 : Room::echo(frame) + noise(random);
    (void)check.capture_frame(Room::far(frame), near, near * 0.1);
    EXPECT_EQ(check.last().dropped_out, dropped);
  }
  EXPECT_EQ(dropouts, 92u);
  EXPECT_EQ(check.lag(), std::optional<std::size_t>(3));
}

// A canceller that stumbles on a loud stretch of the character's voice lets that voice through: through a
// room of 0.8 s the residual stood over its bound for three frames of five, periodic at the far end's own
// period, and cut the reply. Such a residual speaks for no user; the microphone above the room's return does.
TEST(DoubleTalkCheck, AResidualPeriodicAtTheFarEndsPeriodIsTheCharactersVoice) {
  struct Case {
    const char* name;
    bool shares_far_period;
    double louder;  // the microphone over the echo
    bool user;
  };
  const Case cases[] = {
      {"a residual of its own shape", false, 1.0, true},
      {"the far end's voice through the canceller", true, 1.0, false},
      {"the far end's voice, the microphone 10 dB above the room's return", true, 10.0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t frame = 0;
    DoubleTalkCheck check = learned_check(frame);
    on_to_a_loud_echo(check, frame);
    const double near = Room::echo(frame) * c.louder;
    int started_at = -1;
    for (int i = 0; i < 12; ++i, ++frame) {
      if (c.shares_far_period) check.residual_shares_far_period();
      (void)check.capture_frame(Room::far(frame), near, near * 0.1, 0.1);
      EXPECT_EQ(check.last().shares_far_period, c.shares_far_period) << i;
      if (check.last().user_started && started_at < 0) started_at = i;
    }
    EXPECT_EQ(started_at, c.user ? DoubleTalkCheck::kUserConfirmFrames - 1 : -1);
  }
}

// Through a real room the canceller's leftover follows the far end closely for a few frames, then goes on at
// its level following it at only 0.2 to 0.45, as the room's tail smears it: the residual's tests took that
// for the user and cut replies. A voice that starts there rises out of the leftover.
TEST(DoubleTalkCheck, ALeftoverThatFollowedTheFarEndIsNoVoiceAtItsLevel) {
  struct Case {
    const char* name;
    std::size_t frames_after;  // of echo, between the leftover and the residual
    double rise;               // of the residual over the leftover
    double correlation;
    bool user;
  };
  const Case cases[] = {
      {"the leftover going on, of unclear shape", 0, 1.0, 0.35, false},
      {"the leftover going on, following the far end as little as a voice does in a dry room", 0, 1.0, 0.22,
       false},
      {"the leftover going on, unlike the far end", 0, 1.0, 0.1, true},
      {"a voice rising 7 dB out of it, of unclear shape", 0, 5.0, 0.35, true},
      {"long after the leftover, of unclear shape", DoubleTalkCheck::kLeftoverHoldFrames, 1.0, 0.35, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A canceller that leaves 20 dB of the echo's level in the residual.
    DoubleTalkCheck check;
    std::size_t frame = 0;
    for (; check.learning() || frame < 200; ++frame)
      (void)check.capture_frame(Room::far(frame), Room::echo(frame), Room::echo(frame) * 0.01);
    on_to_a_loud_echo(check, frame, 0.01);
    const double near = Room::echo(frame);
    // The leftover, 10 dB under the microphone, following the far end.
    for (std::size_t i = 0; i < DoubleTalkCheck::kLeftoverRunFrames; ++i, ++frame)
      EXPECT_TRUE(check.capture_frame(Room::far(frame), near, near * 0.1, 0.6)) << i;
    // The canceller removing the echo again.
    for (std::size_t i = 0; i < c.frames_after || Room::echo(frame) < near; ++i, ++frame)
      (void)check.capture_frame(Room::far(frame), Room::echo(frame), Room::echo(frame) * 0.01);
    bool started = false;
    for (int i = 0; i < DoubleTalkCheck::kUserConfirmFrames; ++i, ++frame) {
      const double residual = near * 0.1 * c.rise;
      EXPECT_EQ(check.capture_frame(Room::far(frame), near + residual, residual, c.correlation), !c.user)
          << i;
      EXPECT_FALSE(check.last().raw_user) << i;
      started = started || check.last().user_started;
    }
    EXPECT_EQ(started, c.user);
  }
}

// A reply's pauses are seldom digital silence: its hum plays on, tens of decibels under its speech. With the
// speaker turned down the far end's threshold follows the level down to the hum, and the hum's echo, a few
// decibels over the microphone's noise, rises and falls by as much as the raw test's margin: through a real
// sound server that cut a reply in a pause. A far end playing only its own floor makes no echo to judge,
// while one that stands level, with no quieter floor (a tone, steady music), still plays. The floor is the
// hum's even where a stream began or ended within a frame, the rest of it digital silence: through a real
// sound server such a frame set the floor several decibels under the hum, which then counted as the far end
// for seconds, and its echo's rises in a reply's pause were confirmed as the user's voice.
TEST(DoubleTalkCheck, AFarEndPlayingOnlyItsHumMakesNoEcho) {
  struct Case {
    const char* name;
    double first_frame;  // the share of the hum in the frame a stream starts and ends with
  };
  for (const Case c :
       {Case{"whole frames", 1.0}, Case{"a stream starting and ending within a frame", 0.01}}) {
    SCOPED_TRACE(c.name);
    std::size_t frame = 0;
    DoubleTalkCheck check = learned_check(frame);
    // A stream that was stopped and a new one that starts: digital silence between, the frames at either
    // end only partly played.
    (void)check.capture_frame(Room::far(frame) * c.first_frame, Room::echo(frame), 0.0);
    for (int i = 0; i < 5; ++i) (void)check.capture_frame(0.0, 0.0, 0.0);
    (void)check.capture_frame(Room::far(frame) * c.first_frame, 0.0, 0.0);
    for (const std::size_t end = frame + 200; frame < end; ++frame)
      (void)check.capture_frame(Room::far(frame), Room::echo(frame), Room::echo(frame) * 0.1);
    // The pause: the hum at the far end's floor, its echo 20 dB under it; once what played before has left
    // the room's reach, the echo rises 6 dB for three frames now and then.
    const std::size_t reach = DoubleTalkCheck::kMaxLagFrames + DoubleTalkCheck::kSpreadAfter;
    bool heard = false;
    for (std::size_t i = 0; i < reach + 120; ++i, ++frame) {
      const double hum_echo = 1e-6 * (i >= reach && i % 12 < 3 ? 4.0 : 1.0);
      (void)check.capture_frame(1e-4, hum_echo, hum_echo * 0.1);
      if (i >= reach) EXPECT_FALSE(check.last().far_active) << i;
      heard = heard || check.hearing_user() || check.last().raw_user;
    }
    EXPECT_FALSE(heard);
    // The reply speaks again.
    for (std::size_t i = 0; i < 10; ++i, ++frame)
      (void)check.capture_frame(Room::far(frame), Room::echo(frame), Room::echo(frame) * 0.1);
    EXPECT_TRUE(check.last().far_active);
  }

  DoubleTalkCheck steady;
  for (std::size_t i = 0; i < 300; ++i) (void)steady.capture_frame(1e-3, 1e-5, 1e-6);
  EXPECT_TRUE(steady.last().far_active);
}

// A far end that starts again after a pause of its hum is heard the room's delay later: until then the
// microphone hears the hum's echo alone, and the echo predicted is still the hum's. Through a real sound
// server that echo rose 3 to 4 dB over its prediction, passing the raw test in the frames after the far end
// started again, before its echo could arrive; a run of them cut a reply. Those frames play only the hum as
// far as the microphone can hear: they are not judged. The far end's new sound is, once it can arrive
// (within the spread before the lag that bounds the echo).
TEST(DoubleTalkCheck, AFarEndStartingAgainIsJudgedOnceItsEchoCanArrive) {
  using LongRoom = DelayedRoom<15>;
  std::size_t frame = 0;
  DoubleTalkCheck check = learned_check<LongRoom>(frame);
  ASSERT_EQ(check.lag(), LongRoom::kLag);
  for (; LongRoom::far(frame) < 1e-2; ++frame)
    (void)check.capture_frame(LongRoom::far(frame), LongRoom::echo(frame), LongRoom::echo(frame) * 0.1);
  // A pause of the hum, long enough for what played before to leave the room's reach; its echo is as the
  // room returns it, the room itself quiet.
  constexpr double kHum = 1e-4;
  const double hum_echo = kHum * check.echo_return();
  const std::size_t reach = DoubleTalkCheck::kMaxLagFrames + DoubleTalkCheck::kSpreadAfter;
  for (std::size_t i = 0; i < reach + 10; ++i) (void)check.capture_frame(kHum, hum_echo, hum_echo * 0.1);
  ASSERT_FALSE(check.last().far_active);
  // The far end speaks again; the hum's echo rises 4 dB for the first frames its sound takes to arrive.
  const std::size_t unheard = LongRoom::kLag - DoubleTalkCheck::kSpreadBefore;
  bool heard = false;
  for (std::size_t i = 0; i < LongRoom::kLag; ++i) {
    const double near = i < unheard ? hum_echo * 2.5 : hum_echo;
    (void)check.capture_frame(1e-2, near, near * 0.1);
    EXPECT_EQ(check.last().far_active, i >= unheard) << i;
    heard = heard || check.hearing_user() || check.last().raw_user;
  }
  EXPECT_FALSE(heard);
  // Its echo arrives: a voice over it is heard.
  for (int i = 0; i < DoubleTalkCheck::kUserConfirmFrames; ++i) (void)check.capture_frame(1e-2, 1e-2, 1e-2);
  EXPECT_TRUE(check.hearing_user());
}

// A room whose first sound comes 70 ms before the bulk of its echo, the lag found at the bulk: what plays
// is heard a little before the spread around the lag reaches it. The first word after the lag is found,
// its quiet first frame in that spread and its loud frames heard already, teaches the room's return
// nothing, though the check takes the session's first echo as it comes. A later word's start, heard over
// the tail of the word before, is no voice either. The return stays as the echo gave it, and a voice over
// the echo that the canceller's suppression takes away is heard by the microphone alone.
TEST(DoubleTalkCheck, TheEchoOfAFarEndAboutToReachThePredictionTeachesNothing) {
  constexpr std::size_t kLag = 8;
  constexpr std::size_t kEarly = kLag - DoubleTalkCheck::kSpreadBefore - DoubleTalkCheck::kAheadFrames;
  constexpr double kEarlyShare = 0.1;
  constexpr double kGain = 1e-2;
  // Syllables over the reply's hum, and a word's quiet first frame.
  constexpr double kHum = 1e-6;
  constexpr double kLoud = 1e-2;
  constexpr double kWordStart = 1e-4;
  const auto syllables = [](std::size_t frame) { return frame % 5 < 3 ? kLoud : kHum; };
  std::vector<double> played;
  const auto echo = [&]() {
    const std::size_t t = played.size() - 1;
    double e = 0.0;
    if (t >= kLag) e += kGain * played[t - kLag];
    if (t >= kEarly) e += kEarlyShare * kGain * played[t - kEarly];
    return e;
  };
  DoubleTalkCheck check;
  // The canceller takes 10 dB off the echo; its suppression takes a voice 20 dB down.
  const auto play = [&](double far, double voice = 0.0) {
    played.push_back(far);
    (void)check.capture_frame(far, echo() + voice, echo() * 0.1 + voice * 0.01);
  };
  for (std::size_t frame = 0; !check.lag(); ++frame) {
    ASSERT_LT(frame, 1000u) << "never found the lag";
    play(syllables(frame));
  }
  ASSERT_EQ(check.lag(), kLag);
  // A pause of the hum and a word.
  const auto pause_and_word = [&](std::size_t pause_frames, std::size_t word_frames) {
    bool heard = false;
    for (std::size_t i = 0; i < pause_frames; ++i) play(kHum);
    play(kWordStart);
    for (std::size_t i = 0; i < word_frames; ++i) {
      play(syllables(i));
      heard = heard || check.hearing_user() || check.last().raw_user;
    }
    return heard;
  };
  // The first, once the room's tail has faded into the hum.
  EXPECT_FALSE(pause_and_word(200, 100)) << "the first word";
  ASSERT_FALSE(check.learning());
  EXPECT_LE(check.echo_return(), kGain * (1.0 + kEarlyShare) * 1.26);
  EXPECT_FALSE(pause_and_word(100, 30)) << "a later word";
  for (; syllables(played.size()) < kLoud;) play(syllables(played.size()));
  for (int i = 0; i < DoubleTalkCheck::kUserConfirmFrames; ++i) play(kLoud, 6.3 * kGain * kLoud);
  EXPECT_TRUE(check.hearing_user());
}

// A far end that comes back after a pause of the reply: the canceller, young, stumbles on the echo that ends
// it as on a reply's first, leaving for a few frames a residual of a shape of its own near the microphone's
// level. Its shape alone is no voice until kReturnFrames have passed, while a voice on its level is heard at
// once; after a shorter pause the shape speaks as before.
TEST(DoubleTalkCheck, JustAfterAPauseOfTheFarEndTheResidualsShapeAloneIsNoVoice) {
  struct Case {
    const char* name;
    std::uint64_t out_frames;  // the far end out of reach, once what played before has left it
    double over;               // the microphone over the echo
    std::size_t heard_from;    // the earliest and latest frame after the return at which the user is heard
    std::size_t heard_by;
  };
  constexpr std::size_t kReturn = DoubleTalkCheck::kReturnFrames;
  constexpr std::size_t kRun = DoubleTalkCheck::kUserConfirmFrames;
  const Case cases[] = {
      {"the shape alone after a pause", DoubleTalkCheck::kFarPauseFrames, 1.0, kReturn, kReturn + kRun},
      {"after a shorter one", DoubleTalkCheck::kFarPauseFrames - 1, 1.0, kRun - 1, kReturn - 1},
      {"a voice on its level", DoubleTalkCheck::kFarPauseFrames, 100.0, kRun - 1, kRun},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t frame = 0;
    DoubleTalkCheck check = learned_check(frame);
    ASSERT_EQ(check.lag(), Room::kLag);
    on_to_a_loud_echo(check, frame);
    for (std::size_t i = 0; check.last().far_active; ++i) {
      ASSERT_LT(i, DoubleTalkCheck::kHistoryFrames) << "the far end never left the room's reach";
      (void)check.capture_frame(0.0, 0.0, 0.0);
    }
    for (std::uint64_t i = 1; i < c.out_frames; ++i) (void)check.capture_frame(0.0, 0.0, 0.0);
    // The far end plays on; the microphone hears its echo (or a voice over it) from its first frame, the
    // residual at a tenth of the microphone, of a shape of its own.
    constexpr double kFar = 1e-2;
    const double near = kFar * 1e-2 * c.over;
    std::optional<std::size_t> heard;
    for (std::size_t i = 0; i < kReturn + 2 * kRun && !heard; ++i) {
      (void)check.capture_frame(kFar, near, near * 0.1, 0.1);
      EXPECT_EQ(check.last().far_returned, c.out_frames >= DoubleTalkCheck::kFarPauseFrames && i < kReturn)
          << i;
      if (check.hearing_user()) heard = i;
    }
    ASSERT_TRUE(heard) << "the user was never heard";
    EXPECT_GE(*heard, c.heard_from);
    EXPECT_LE(*heard, c.heard_by);
  }
}

// A first reply whose stream is turned down by 21 dB as it starts to sound, the sound server reporting it
// 50 ms later and the far end handed over at full level for 50 ms more: its first frames play 21 dB under
// what they carry. Set against the echo at the level they carry, they put a step into the far end that the
// echo does not have, and the lag search lined it up with the echo a few periods of the far end's
// syllables off (through a real sound server, 280 ms for the room's 170). Over rooms of 40 to 300 ms and
// far ends of syllables with the pauses and dips a reply has, the lag is found in every one.
TEST(DoubleTalkCheck, TheLagIsFoundWhereTheFirstReplyIsTurnedDownAsItStarts) {
  const double down = std::pow(10.0, -21.0 / 10.0);
  // The far end's shapes: syllables alone; with the digital silence of a pause 400 ms in; and with a dip
  // every 230 ms as well.
  for (int shape = 0; shape < 3; ++shape) {
    for (std::size_t lag = 4; lag <= 30; ++lag) {
      for (std::uint32_t seed = 0; seed < 6; ++seed) {
        SCOPED_TRACE("shape " + std::to_string(shape) + ", lag " + std::to_string(lag) + ", seed " +
                     std::to_string(seed));
        std::mt19937 random(static_cast<std::uint32_t>(lag * 7 + static_cast<std::size_t>(shape)) +
                            1000 * seed);
        std::uniform_real_distribution<double> draw(0.0, 1.0);
        std::vector<bool> loud;
        while (loud.size() < 700)
          loud.insert(loud.end(), 2 + static_cast<int>(draw(random) * 6), loud.empty() || !loud.back());
        DoubleTalkCheck check;
        std::vector<double> played;
        for (std::size_t frame = 0; frame < 600 && !check.lag(); ++frame) {
          double far = (loud[frame] ? 1e-2 : 1e-4) * (0.3 + draw(random));
          if (shape >= 1 && frame >= 40 && frame < 70) far = 0.0;
          if (shape == 2 && frame % 23 < 3) far *= 0.01;
          played.push_back(far * (frame >= 6 ? down : 1.0));
          if (frame == 11) check.level_reported(std::sqrt(down), false, true, 5);
          const double echo = frame >= lag ? played[frame - lag] * 0.3 : 0.0;
          (void)check.capture_frame(frame >= 16 ? far * down : far, echo + 1e-9, echo * 0.1 + 1e-10);
        }
        ASSERT_TRUE(check.lag()) << "no lag was found";
        EXPECT_LE(*check.lag(), lag + 1);
        EXPECT_GE(*check.lag() + 1, lag);
      }
    }
  }
}

// The echo stage tells the check of a disturbed capture: a microphone that falls from sound to digital
// silence (a room silent from the start is not disturbed), or a sample at full scale.
TEST(EchoStage, TellsTheCheckOfASaturatedOrDroppedCapture) {
  auto canceller = audio::create_echo_canceller();
  ASSERT_TRUE(canceller) << canceller.error().message;
  auto [reference_tx, reference_rx] = util::make_channel<audio::RenderChunk>(4);
  EchoStage stage(std::move(*canceller), reference_rx);
  const auto frame_of = [](std::int16_t level) {
    std::vector<std::int16_t> samples(audio::kEchoFrameSamples);
    for (std::size_t i = 0; i < samples.size(); ++i)
      samples[i] = static_cast<std::int16_t>(i % 2 == 0 ? level : -level);
    return samples;
  };
  const auto disturbed_after = [&](const std::vector<std::int16_t>& samples) {
    auto cleaned = stage.process(samples);
    EXPECT_TRUE(cleaned);
    return stage.double_talk().last().disturbed;
  };
  EXPECT_FALSE(disturbed_after(frame_of(0)));
  EXPECT_FALSE(disturbed_after(frame_of(0)));
  EXPECT_FALSE(disturbed_after(frame_of(1000)));
  EXPECT_TRUE(disturbed_after(frame_of(0)));
  EXPECT_TRUE(disturbed_after(frame_of(0)));
  // The hold runs on from the last disturbed frame.
  for (std::size_t i = 0; i < DoubleTalkCheck::kDisturbedFrames - 1; ++i)
    EXPECT_TRUE(disturbed_after(frame_of(1000))) << i;
  EXPECT_FALSE(disturbed_after(frame_of(1000)));
  auto saturated = frame_of(1000);
  for (const std::int16_t peak : {std::int16_t{32767}, std::int16_t{-32768}}) {
    saturated[17] = peak;
    ASSERT_TRUE(stage.process(saturated));
    EXPECT_TRUE(stage.double_talk().last().saturated) << peak;
  }
  // A capture clipped before it was resampled peaks just under full scale.
  ASSERT_TRUE(stage.process(frame_of(32000)));
  EXPECT_TRUE(stage.double_talk().last().saturated);
  ASSERT_TRUE(stage.process(frame_of(31999)));
  EXPECT_FALSE(stage.double_talk().last().saturated);
}

// The far end a reported rise of the level reaches is dated: the moment after the report, in which the
// echo runs ahead of the far end it is set against (a louder microphone may be the speaker turned up), lasts
// until that far end plays, then the room's lag and the echo's spread. Undated, it lasts the fixed
// kLevelRiseFrames.
TEST(EchoStage, TheMomentAfterAReportedRiseLastsUntilTheFarEndAtTheNewLevelPlays) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    bool dated;
    std::uint64_t heard_in;
  };
  // The second chunk is laid out 10 ms after the first, which plays 70 ms after the next microphone frame.
  const Case cases[] = {{"dated", true, 8}, {"undated", false, DoubleTalkCheck::kLevelRiseFrames}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto canceller = audio::create_echo_canceller();
    ASSERT_TRUE(canceller) << canceller.error().message;
    auto [reference_tx, reference_rx] = util::make_channel<audio::RenderChunk>(4);
    EchoStage stage(std::move(*canceller), reference_rx);
    const auto start = std::chrono::steady_clock::now();
    const std::vector<std::int16_t> quiet(audio::kEchoFrameSamples, 0);
    ASSERT_TRUE(stage.process(quiet, start));
    const auto chunk_at = [&](double level, std::chrono::milliseconds after) {
      audio::RenderChunk chunk{std::vector<std::int16_t>(audio::kEchoFrameSamples, 100),
                               static_cast<std::uint32_t>(audio::kEchoSampleRate), 1};
      if (c.dated) chunk.heard_at = start + 10ms + after;
      chunk.level_reported = true;
      chunk.level = level;
      return chunk;
    };
    ASSERT_EQ(reference_tx.try_send(chunk_at(0.5, 70ms)), util::TrySendResult::sent);
    ASSERT_EQ(reference_tx.try_send(chunk_at(1.0, 80ms)), util::TrySendResult::sent);
    // Reported as the next microphone frame comes; that frame is the moment's first.
    ASSERT_TRUE(stage.process(quiet, start + 10ms));
    EXPECT_EQ(stage.double_talk().level_rise_left(),
              c.heard_in + DoubleTalkCheck::kMaxLagFrames + DoubleTalkCheck::kSpreadAfter - 1);
  }
}

// Speech-like: noise smoothed, so that a correlation peak is several samples wide.
std::vector<float> smooth_noise(std::mt19937& random, std::size_t n, float smoothing) {
  std::normal_distribution<float> noise(0.0f, 0.1f);
  std::vector<float> v(n);
  float state = 0.0f;
  for (float& x : v) x = state = smoothing * state + noise(random);
  return v;
}

// What tells a voice over a saturated echo from the canceller's stumble there is its pitch: strongly periodic
// at its own period, and not at the far end's.
TEST(ResidualPitch, FindsAVoicesPeriodAndTellsItFromTheFarEnds) {
  std::mt19937 random(7);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  // Six harmonics falling away, the second as loud as the first, and a little breath.
  const auto voice = [&](double f0) {
    std::vector<float> v(kPeriodWindow);
    for (std::size_t i = 0; i < v.size(); ++i) {
      double x = 0.0;
      for (int k = 1; k <= 6; ++k)
        x += (k == 2 ? 1.0 : 1.0 / k) *
             std::sin(2.0 * std::numbers::pi * f0 * k * static_cast<double>(i) / 16000.0 + k);
      v[i] = static_cast<float>(0.1 * x) + 0.01f * noise(random);
    }
    return v;
  };
  const auto near = [](int period, double f0) { return std::abs(period - 16000.0 / f0) <= 1.5; };
  const std::vector<float> user = voice(240.0);
  const std::vector<float> character = voice(100.0);
  const Period heard = strongest_period(user);
  EXPECT_TRUE(near(heard.samples, 240.0)) << heard.samples;
  EXPECT_GE(heard.strength, DoubleTalkCheck::kVoicedPeriodicity);
  // Not its octave below, where it correlates as well, nor the second harmonic's period.
  const Period played = strongest_period(character);
  EXPECT_TRUE(near(played.samples, 100.0)) << played.samples;
  EXPECT_GE(played.strength, DoubleTalkCheck::kVoicedPeriodicity);
  // The voice at the far end's period, and the far end's own sound there.
  EXPECT_LT(periodicity(user, played.samples), DoubleTalkCheck::kSharedPeriodicity);
  EXPECT_GE(periodicity(character, played.samples), DoubleTalkCheck::kVoicedPeriodicity);
  std::vector<float> hiss(kPeriodWindow);
  for (float& x : hiss) x = 0.1f * noise(random);
  EXPECT_LT(strongest_period(hiss).strength, DoubleTalkCheck::kVoicedPeriodicity);
  // A window too short for the period, and silence.
  EXPECT_EQ(periodicity(std::span<const float>(user).first(kPeriodSpan), kShortestPeriod), 0.0);
  EXPECT_EQ(periodicity(std::vector<float>(kPeriodWindow, 0.0f), kShortestPeriod), 0.0);
}

TEST(BestCorrelation, FindsTheFarEndWithinItsDelays) {
  std::mt19937 random(7);
  const std::vector<float> line = smooth_noise(random, 2000, 0.8f);
  constexpr std::size_t kDelay = 301;
  const std::vector<float> echo(line.end() - 480 - kDelay, line.end() - kDelay);
  const std::vector<float> other = smooth_noise(random, 480, 0.8f);
  const std::vector<float> silence(480, 0.0f);
  struct Case {
    const char* name;
    const std::vector<float>& x;
    std::size_t first, last, step;
    double at_least, at_most;
  };
  const Case cases[] = {
      {"the delay searched, every sample", echo, 200, 400, 1, 0.999, 1.0},
      {"the delay searched, every other sample", echo, 200, 400, 2, 0.7, 1.0},
      {"the delay outside the search", echo, 0, 200, 2, 0.0, 0.35},
      {"a voice of its own", other, 0, 1000, 2, 0.0, 0.35},
      {"silence", silence, 0, 1000, 2, 0.0, 0.0},
      {"a line too short for the first delay", echo, 1600, 1700, 1, 0.0, 0.0},
  };
  for (const Case& c : cases) {
    const double r = best_correlation(c.x, line, c.first, c.last, c.step);
    EXPECT_GE(r, c.at_least) << c.name;
    EXPECT_LE(r, c.at_most) << c.name;
  }
}

// A canceller whose filter is a sample off the room's delay leaves the echo less itself a sample earlier:
// what the far end changed. At 16 kHz speech hardly changes from one sample to the next, so that leftover
// hardly matches the far end's own sound; it is the far end's changes it follows.
TEST(FarEndCorrelation, FindsTheFarEndOrWhatItChanged) {
  std::mt19937 random(11);
  // The far end's voice smoothed as speech is at 16 kHz, where neighbouring samples nearly agree.
  const std::vector<float> line = smooth_noise(random, 3000, 0.95f);
  constexpr std::size_t kDelay = 640;
  const std::size_t end = line.size() - kDelay;
  const std::vector<float> echo(line.begin() + static_cast<std::ptrdiff_t>(end - 480),
                                line.begin() + static_cast<std::ptrdiff_t>(end));
  std::vector<float> leftover(480);
  for (std::size_t i = 0; i < leftover.size(); ++i) leftover[i] = line[end - 480 + i] - line[end - 481 + i];
  const std::vector<float> other = smooth_noise(random, 480, 0.8f);
  const std::vector<float> silence(480, 0.0f);
  struct Case {
    const char* name;
    const std::vector<float>& x;
    double at_least, at_most;
  };
  const Case cases[] = {
      {"the echo", echo, 0.9, 1.0},
      {"the leftover of a filter a sample off", leftover, 0.9, 1.0},
      {"a voice of its own", other, 0.0, 0.35},
      {"silence", silence, 0.0, 0.0},
  };
  for (const Case& c : cases) {
    const double r = far_end_correlation(c.x, line, 160, 1280);
    EXPECT_GE(r, c.at_least) << c.name;
    EXPECT_LE(r, c.at_most) << c.name;
  }
  // The far end's own sound alone would have taken the leftover for a voice.
  EXPECT_LT(best_correlation(leftover, line, 160, 1280, 2), DoubleTalkCheck::kVoiceCorrelation);
}

}  // namespace
}  // namespace nuvel::runtime::local_speech
