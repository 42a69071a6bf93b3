// The echo stage of the open microphone: the echo canceller fed with the far-end reference (what the
// speaker played) and the microphone, paired by the time each sample is heard, and the double-talk check
// that tells the character's own voice from the user's while the canceller cannot be trusted to remove it.
//
// Pairing by time rather than by count: the sound server pulls the played speech in bursts (40 ms as a
// stream starts, then 10 ms at a time) and the speaker stream is opened afresh for every reply, so a
// count of frames drifts by several milliseconds from one reply to the next. Every reference chunk says
// when it leaves the speaker and every microphone batch when it reached the microphone (both from the
// sound server's own timing); the stage lays the reference out on that time line and hands the canceller,
// for each microphone frame, the reference that played at that moment (less the room's delay, once the
// double-talk check has found it). Without dates (a sound system that gives none) the reference follows
// the microphone frame by frame as it arrives, which is the best that can be done.
//
// One stage lives as long as its voice session's processing thread: the canceller and what the check has
// learned of the room survive mode changes and replies, since a fresh canceller needs seconds of the
// character's speech before it removes enough of it.
//
// Threading: owned and used by the voice processing thread only; the reference is read without blocking.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "agent/audio/echo_canceller.hpp"
#include "agent/audio/render_chunk.hpp"
#include "agent/speech/local_speech/speech_records.hpp"
#include "support/channel.hpp"
#include "support/result.hpp"

namespace nuvel::runtime::local_speech {

// The pitch search: a window's normalised autocorrelation at each period from 2.5 ms to 20 ms (400 Hz to
// 50 Hz), over 20 ms of it, in windows of 40 ms (four frames at 16 kHz).
inline constexpr int kPeriodSpan = 320;
inline constexpr int kShortestPeriod = 40;
inline constexpr int kLongestPeriod = 320;
inline constexpr std::size_t kPeriodWindow = kPeriodSpan + kLongestPeriod;
struct Period {
  int samples = 0;
  double strength = 0.0;
};
// The window's normalised autocorrelation at `period` (the window holds kPeriodWindow samples).
double periodicity(std::span<const float> window, int period);
// The window's period: the strongest, or the shortest of its fractions nearly as strong (a period's
// multiples correlate as well as the period itself).
Period strongest_period(std::span<const float> window);

// Judges each 10 ms microphone frame: could its sound be the character's own voice coming back? From the
// loudness envelopes of the far end (what played when the microphone frame was heard) and of the
// microphone it finds the lag at which the room returns the far end, and bounds the echo now heard by the
// far end's level around that lag, twice over:
// - the raw microphone, scaled by the room's echo return (the largest microphone-to-far-end ratio that
//   echo alone has given): no canceller can make the microphone louder than the room returns the far end,
//   so this bound holds through the canceller's stumbles;
// - the canceller's residual, scaled by the largest residual-to-far-end ratio that echo alone has given in
//   this reply: a finer bound, trusted only while the canceller's enhancement has stayed high.
// A frame is the user's when the microphone stands clearly above its bound, or, while the residual is
// trusted, the residual above its own and within 15 dB of the echo the room returns, or a residual near
// the microphone's level that does not follow the far end (see wants_correlation) and is no quieter than
// the canceller's usual leftover (but not just after the far end came back from a pause, where that shape
// alone says nothing); each also above an absolute floor. A residual that does follow the far end
// is never the user's, nor one that falls away with the echo; nor, unless its shape is clearly unlike the far
// end's, one at the level of a leftover that has just followed it, or one just after the capture dropped out
// or the echo saturated it. A far end playing only its hum makes no echo to judge. A run of such frames
// (three of five) is the user's voice and holds the frames after it; a lone frame or two is the canceller
// stumbling.
// While the check searches for the lag, everything heard with the far end playing counts as echo. Once it
// knows the lag it still learns how loud the echo is (at the start of the session, and afresh on the first
// echo of every reply, when the canceller is most likely to stumble), and judges meanwhile only by what needs
// little learned: a residual of the proved canceller that does not follow the far end, and, once the room's
// return has been learned from the session's first echo, a microphone clearly above it. Only frames that can
// be called echo teach it, in learning too: the user's voice would otherwise pull the lag away and
// raise the expected echo to the user's own level. The lag is the one whose envelopes correlate best, each
// lag over the frames where the far end played at it (digital silence is no far end), and is taken only once
// it has stayed the best for a while. When the room's delay moves the canceller's reference, its residual is
// not trusted until it has shown its enhancement again.
class DoubleTalkCheck {
 public:
  // One microphone frame: the far-end frame heard with it, the microphone before the canceller and the
  // canceller's residual (mean squares of floats in [-1, 1]). True when it is judged the character's echo.
  // `echo_correlation` is how closely the residual follows the far end around the room's lag (see
  // residual_echo_correlation), given where wants_correlation asked for it.
  bool capture_frame(double far_energy, double near_energy, double residual_energy,
                     std::optional<double> echo_correlation = std::nullopt);
  // Whether the coming frame's residual can only be told from the echo by its shape: the canceller has
  // proved itself, yet the residual stands near the microphone's level. A user who speaks softly under a
  // loud echo leaves such a residual, but so does the canceller stumbling as a reply starts, at the same
  // levels; what tells them apart is that the canceller's leftover is the far end's sound, and follows
  // it, while the user's voice does not.
  bool wants_correlation(double near_energy, double residual_energy) const;
  // The coming frame's capture dropped out to digital silence (a stalled device or stream), or saturated.
  // A canceller handed a dropout adapts to nothing, and what saturation adds to the echo is in no
  // reference; either way its residual holds the echo's sound for a while at the microphone's level,
  // following the far end at only 0.25 to 0.45 (a voice over the echo follows it under 0.25). For
  // kDisturbedFrames after, a residual over its bounds is a voice only where its shape is clearly unlike
  // the far end's. A voice saturates the microphone too: saturation counts only where the echo did it, the
  // microphone standing no clearer of the echo the room returns than the raw test asks (kRawMargin) and
  // the residual following the far end (kLeftoverCorrelation).
  void capture_dropped();
  void capture_saturated();
  static constexpr std::uint64_t kDisturbedFrames = 20;
  // Just after such a saturation the canceller, its filter thrown off by the clipped frame, leaves a residual
  // 8 to 20 dB over its usual leftover for several frames, under a microphone that stays level and with a
  // shape of its own (0.03 to 0.18 against the far end): by level and shape the user speaking softly over
  // the same echo. What tells them apart is the voice's pitch: a voice is strongly periodic, at its own
  // period, while what the thrown-off filter leaves is at most weakly so (its periodicity 0.2 to 0.6), or
  // at the far end's period. For kSaturatedHoldFrames after a saturated echo a run of frames is the user's
  // only once kSaturatedConfirmFrames of its latest eight are, or once the residual is voiced apart (see
  // residual_voiced_apart), in the run or within kVoicedApartFrames of one held back. A saturation within
  // a run of the user's frames, their own voice clipping over the echo, holds nothing back.
  static constexpr std::uint64_t kSaturatedHoldFrames = 10;
  static constexpr int kSaturatedConfirmFrames = 6;
  static constexpr std::uint64_t kVoicedApartFrames = 10;
  // Whether the coming frame's residual period is wanted (see residual_voiced_apart): only around a
  // saturated echo, where nothing else tells the voice; it costs a pitch search of the residual and the far
  // end.
  bool wants_periodicity() const { return saturated_ || saturated_left_ > 0 || apart_left_ > 0; }
  // The coming frame's residual is strongly periodic (kVoicedPeriodicity) at a period that the far end
  // around the lag does not share (the residual's periodicity there under kSharedPeriodicity).
  void residual_voiced_apart();
  static constexpr double kVoicedPeriodicity = 0.8;
  static constexpr double kSharedPeriodicity = 0.3;
  // The coming frame's residual is strongly periodic (kLeakedPeriodicity) at the period of the far end
  // around the lag, where the far end is clearly voiced (kVoicedPeriodicity): the character's own voice
  // coming through a canceller that stumbled on a loud stretch of it (0.84 to 0.91 in a room of 0.8 s,
  // where its residual stood over its bound for three frames of five and cut the reply). A residual that
  // only such a test passed is no voice of the user's; the raw microphone above the room's return still
  // is. A user's own pitch meets the far end's within the three samples searched only by chance.
  void residual_shares_far_period();
  static constexpr double kLeakedPeriodicity = 0.8;

  // A new reply starts: what was learned of the echo's loudness is learned afresh; the lag and the room's
  // echo return are kept.
  void start_reply();
  // The canceller's reference was moved (a new delay): its residual is not trusted until its enhancement
  // has risen again.
  void restart_canceller();
  // A microphone frame that was never heard (its batch was lost), while this played: the history keeps
  // its place in time.
  void frame_lost(double far_energy);
  // The far-end frames the history holds: lost frames beyond it need not be told.
  static constexpr std::size_t kHistoryFrames = 64;
  // The far end comes at the `level` the sound server plays it at (the speaker's volume control is in it):
  // a microphone louder than the room returns is then no sign of the speaker turned up, but for a moment
  // after the level `rose` (the server reports a change a little after it is heard). Where it `changed`
  // the canceller is not trusted until its enhancement has risen again. `heard_in` is how many microphone
  // frames from now the far end first carrying the new level plays (kLevelRiseFrames where its date is
  // not known): the moment after a rise lasts that long, and the room's lag after it.
  void level_reported(double level, bool rose, bool changed, std::uint64_t heard_in = kLevelRiseFrames);
  // The lag search counts the far end at the new level from the change on: over the frames of the stream
  // heard within kLateReportFrames (100 ms; the sound server reports a change about 50 ms after it is heard)
  // and those still to play at the old level.
  static constexpr std::size_t kLateReportFrames = 10;

  // Lags (in 10 ms frames) searched for the room's return: 0 to 500 ms.
  static constexpr std::size_t kMaxLagFrames = 50;
  // Frames before and after the lag whose far-end level bounds the echo (the reflections and the lag's
  // own jitter).
  static constexpr std::size_t kSpreadBefore = 4;
  static constexpr std::size_t kSpreadAfter = 6;
  // The far end just ahead of that spread, over kAheadFrames, standing more than kTailDrop over the echo
  // predicted: its echo may be heard already, the lag being named a little late or the room's first sound
  // coming before the bulk of its echo. In a hall of 1.4 s, through a real sound server, the lag was named
  // 220 or 230 ms where the echo's first sound came 40 to 60 ms sooner; the first frame the session's echo
  // taught, the quiet start of a word in the spread with the word's loud frames heard already, set the room's
  // return 10 to 15 dB over anything the echo gave after, which then kept the raw test from hearing a user
  // over a loud stretch for 750 ms. Such a frame teaches nothing of the echo's loudness, and a microphone
  // over its bound there is no voice: a room whose first sound comes that early would otherwise have the
  // start of every word after a pause taken for the user.
  static constexpr std::size_t kAheadFrames = 3;
  // Far-end frames quieter than this (about -60 dBFS) make no echo worth judging.
  static constexpr double kFarActiveEnergy = 1e-6;
  // Nor a far end that plays only its own floor, the hum of a reply's pauses: within reach it stands no
  // louder than twice (3 dB) the quietest frame the far end has played with sound on either side (a frame
  // next to digital silence was played only in part), and 15 dB under its peak, which falls 1 dB a second
  // (a far end that stands level, a tone or steady music, is its own peak). With the speaker turned down
  // the threshold above follows the level down to the hum, and the hum's echo, a few decibels over the
  // room's noise, rises and falls by as much as the raw test's margin.
  static constexpr double kHumMargin = 2.0;
  static constexpr double kHumShare = 0.0316;
  static constexpr double kPeakDecay = 0.99770;
  // Far-end frames quieter than this are digital silence (nothing played), which says nothing of the lag.
  static constexpr double kSilentEnergy = 1e-10;
  // Frames of far-end activity before the lag search names a lag; the lag then has to stay the best for
  // kLagSettleFrames more (within a frame); then kLearningFrames teach the check how loud the echo is.
  static constexpr std::uint64_t kLagSearchFrames = 60;
  static constexpr std::uint64_t kLagSettleFrames = 20;
  static constexpr std::uint64_t kLagSearchLimit = 400;
  static constexpr std::uint64_t kLearningFrames = 60;
  // Frames of each later reply's start that count as echo and teach the check afresh.
  static constexpr std::uint64_t kReplyLearningFrames = 30;
  // Frames of echo alone (500 ms) in which another lag must stay the best before the check moves to it.
  static constexpr std::uint64_t kLagConfirmFrames = 50;
  // How far (in energy, 6 dB) the residual must stand above its predicted echo to be the user.
  static constexpr double kDoubleTalkMargin = 4.0;
  // How far (in energy, 4 dB) the raw microphone must stand above the room's echo return to be the user.
  static constexpr double kRawMargin = 2.0;
  // Neither the microphone nor the residual is the user below this (-70 dBFS).
  static constexpr double kAbsoluteFloor = 1e-7;
  // The canceller's enhancement (dB) under which its residual is not trusted.
  static constexpr double kTrustedEnhancementDb = 6.0;
  // Frames after one judged the user's that count as the user's too: speech dips between its peaks.
  static constexpr std::uint64_t kUserHoldFrames = 15;
  // Frames judged the user's, of the last five, before the hold starts.
  static constexpr int kUserConfirmFrames = 3;
  static constexpr std::uint32_t kUserWindowMask = 0x1f;
  // A residual within this share (-20 dB) of the microphone whose correlation with the far end stays
  // under kVoiceCorrelation is the user's; one whose correlation reaches kLeftoverCorrelation is the
  // canceller's leftover, whatever its level. The leftovers follow the far end at 0.3 to 0.9 (the least in
  // the longest rooms, where the canceller's filter smears what it leaves), a voice that has nothing to do
  // with it at 0.1 to 0.3 (the most as it starts, while its first frames share the window with the echo).
  // Through a real sound server a few leftovers follow the far end at only 0.05 to 0.25; most of them
  // follow its changes at 0.26 to 0.83, which a voice of its own follows at 0.04 to 0.22 as it starts (see
  // far_end_correlation).
  static constexpr double kUnlikeEchoShare = 0.01;
  // Nor is a residual 3 dB or more under what the canceller's enhancement leaves of the microphone: that is
  // its leftover, however its shape comes out. A canceller that takes only 8 to 11 dB off a room's echo
  // (its filter ends long before a tail of 300 ms does) leaves 10 to 20 dB under the microphone, following
  // the far end at only 0.16 to 0.19 through a real sound server, which cut first replies seconds in; a
  // voice of its own adds to that leftover.
  static constexpr double kUnderLeftover = 2.0;
  // Rooms whose tail falls slower than 0.45 dB a frame (a reverberation time over 1.3 s) leave a residual
  // that follows nothing within reach of the lag, echo or not.
  static constexpr double kUnlikeEchoLongestDecay = 0.9016;
  // A room whose tail falls faster than 1.5 dB a frame (a reverberation time under 0.4 s) is dry; in any
  // other a residual is a voice of its own only under this correlation with the far end.
  static constexpr double kDryDecay = 0.7079;
  static constexpr double kTailVoiceCorrelation = 0.2;
  static constexpr double kLeftoverLearning = 0.01;
  static constexpr double kVoiceCorrelation = 0.25;
  static constexpr double kLeftoverCorrelation = 0.45;
  // A residual over its bounds is the user's only under this correlation: a canceller that stumbles as the
  // speaker is turned up, or on the session's first reply, leaves a residual as loud as a voice that
  // follows the far end at 0.38 to 0.45 for a few frames, where it cut replies; a voice that passes those
  // bounds follows it that closely only now and then, and the frames around it confirm it. Nor, while the
  // canceller's enhancement stays under kLooseEnhancementDb, does a run of such frames following the far
  // end at kVoiceCorrelation or more confirm the user unless one of its frames passed another test: a first
  // reply's canceller that takes only 9 dB off the echo leaves runs of three following it at 0.30 to 0.37,
  // within 6 dB of the microphone, which cut the reply through a real sound server. A soft voice under the
  // echo of a canceller that takes 13 dB or more off it leaves such runs too, and is heard by them.
  static constexpr double kResidualVoiceCorrelation = 0.38;
  static constexpr double kLooseEnhancementDb = 12.0;
  // A residual that has just followed the far end closely, kLeftoverRunFrames in a row at
  // kLeftoverCorrelation or more, is the canceller's leftover; through a real room it goes on at that level
  // for another 100 to 200 ms, following the far end at only 0.2 to 0.45 as the room's tail smears it,
  // where the residual's tests took it for the user and cut the reply. For kLeftoverHoldFrames after such
  // a run, a residual no louder than kLeftoverRise (6 dB) over the run's loudest frame is a voice only
  // where it follows the far end as little as a voice does in a room with a tail (under
  // kTailVoiceCorrelation): a voice that starts rises out of the leftover.
  static constexpr std::uint64_t kLeftoverRunFrames = 2;
  static constexpr std::uint64_t kLeftoverHoldFrames = 20;
  static constexpr double kLeftoverRise = 4.0;
  // A far end that comes back within reach after kFarPauseFrames or more out of it (a pause in a reply):
  // for kReturnFrames after, the residual's shape alone is no voice. A reply's start is learned afresh,
  // but a pause within it is not, and a young canceller stumbles on the echo that ends it as on a reply's
  // first: through a real sound server, where the far end of the session's first reply came back after 680
  // ms out of reach, it left a residual 11 to 17 dB under the microphone, following the far end at only
  // 0.10 to 0.18 for three frames from 90 ms after its return, which cut the reply; from the next frame on
  // it followed at 0.28 to 0.55. A voice that starts there is still heard by its level.
  static constexpr std::uint64_t kFarPauseFrames = 40;
  static constexpr std::uint64_t kReturnFrames = 20;
  // The speaker silent: the far end heard with the frame, and with each of the frames before it that make
  // kSilentSpeakerFrames, at its hum or under (see active_threshold). There a run confirmed by the residual's
  // tests (its bounds, with the canceller trusted, or its shape) speaks for the user's level too. Those
  // tests are passed now and then by the canceller stumbling on what it is handed while the far end plays;
  // once the speaker has fallen silent it is handed nothing new, and the echo of what played before, still
  // arriving, it has already taken in. Over 124 recorded runs through a real sound server, in the replies
  // nobody spoke over, the residual's tests passed on one frame in 45,000 of such stretches (450 s of them)
  // against one in 1,900 while the far end played, and confirmed no run there. A soft user who speaks into
  // a pause of the reply is often confirmed by them alone, and in a hall of 1.4 s the model believes their
  // first word at only 0.02 to 0.04: held to the model's own threshold, they were heard at their next word,
  // 660 to 720 ms on.
  static constexpr std::uint64_t kSilentSpeakerFrames = 10;
  // The residual's correlation is taken over its last three frames, against the far end within three
  // frames before the lag and three after.
  static constexpr std::size_t kResidualWindowFrames = 3;
  static constexpr std::size_t kCorrelationBefore = 3;
  static constexpr std::size_t kCorrelationAfter = 3;
  // The residual is the user's only above this share (-15 dB) of the echo the room returns.
  static constexpr double kResidualEchoShare = 0.0316;
  // The residual's ratio forgets old peaks by this factor per frame (about 3 dB a second), so it follows
  // the canceller as it converges.
  static constexpr double kRatioDecay = 0.99309;
  // Outside learning, the share of itself by which the room's echo return rises, per frame, towards an
  // echo frame above it.
  static constexpr double kLateRise = 0.02;
  // The room's echo return forgets more slowly (about 0.5 dB a second): it changes only with the room.
  static constexpr double kReturnDecay = 0.99885;
  // ... or with the speaker's volume: where the echo of a loud far end has stood more than 6 dB under it
  // (a peak of the last half second or so, forgetting 0.2 dB a frame), it falls 0.2 dB a frame towards that.
  static constexpr double kVolumeDrop = 4.0;
  static constexpr double kRecentReturnDecay = 0.955;
  static constexpr double kReturnFall = 0.955;
  // A microphone frame whose residual holds less than this share (-20 dB) of it lost its excess to the
  // canceller. (Its suppression takes up to 10 dB off the first frames of a voice over the echo.)
  static constexpr double kRemovedShare = 100.0;
  // Only a far end this far (15 dB) above its own floor teaches the room's return.
  static constexpr double kFarFloorMargin = 30.0;
  // The room's tail: its decay per frame in energy starts at that of a reverberation time of 1.5 s (0.4 dB a
  // frame) and is learned between 0.1 s (6 dB a frame) and 2 s (0.3 dB), from the slope of the echo's level
  // from the frame where the far end at the lag fell by 10 dB, with the echo then 15 dB above the
  // microphone's noise, over eight frames or more, until the echo rises again by 3 dB or falls into the
  // noise. Each such stretch moves it a quarter of the way to its measure (half of it towards a longer
  // tail), and the tail is predicted to fall at three quarters of that rate in decibels. An echo that is
  // gone into the noise by the frame of the fall says the room decays at least that fast.
  static constexpr double kInitialDecay = 0.9120;
  static constexpr double kShortestDecay = 0.2512;
  static constexpr double kLongestDecay = 0.9333;
  static constexpr double kTailDrop = 10.0;
  static constexpr double kTailMeasurable = 30.0;
  static constexpr std::uint64_t kTailSpanFrames = 8;
  static constexpr double kTailRise = 2.0;
  static constexpr double kDecayLearning = 0.25;
  static constexpr double kTailSafety = 0.75;

  // Frames (250 ms) after a reported change of the level, and the room's lag and spread beyond them, before
  // the echo heard is that of a reference that carries the new level: nothing is learned of the echo's
  // loudness in them, and after a rise a louder microphone may still be the speaker turned up. Where the
  // far end is dated, its own date says how long the latter lasts.
  static constexpr std::uint64_t kLevelRiseFrames = 25;
  // The far end's activity threshold follows the reported level down to this (in energy, -60 dB).
  static constexpr double kQuietestLevel = 1e-6;

  // The room's noise floors (of the microphone and of the residual) are also the lowest of the frames heard
  // while nothing of the far end was within reach, each the mean of kFloorSmoothFrames, over the latest
  // kRoomFloorFrames of them, once there are that many: a noise switched on follows within a second, where
  // the quietest level alone rises only 1 dB a second; speech dips between its syllables, so a voice does
  // not lift it. The frames heard while the far end plays keep it, since the echo fills the dips.
  static constexpr std::size_t kRoomFloorFrames = 100;
  static constexpr std::size_t kFloorSmoothFrames = 4;
  // In a pause of the far end (nothing arriving at the lag), a louder microphone is a voice only where it
  // rose clearly (9 dB) over the quietest of its latest kRiseFrames (320 ms), or where the canceller passed
  // it (a residual within 5 dB of it, in the frame or over the latest kPassedFrames): a voice starts within
  // tens of milliseconds and passes the canceller's noise suppression, while a noise that came up under the
  // echo, left as the echo's tail decays, stands level and loses to the suppression 10 dB and more (a soft
  // voice over the tail rises no further than such a noise). And a residual is a voice there only while the
  // microphone has not just fallen, by more than 6 dB under the loudest of its latest kFallFrames: as the
  // far end pauses the canceller stops suppressing, and the room's noise it let through rises out of the
  // residual while the microphone falls away with the echo. Nor, wherever the far end stands, is a residual
  // a voice where it has itself fallen by as much under the loudest of its latest kFallFrames: a voice that
  // starts rises out of the residual, while through a real room the canceller, stumbling in the echo's tail
  // as the far end falls away, leaves a residual that falls with the microphone (8 to 25 dB within 100 ms),
  // too far from the lag for its shape to follow the far end.
  static constexpr std::size_t kRiseFrames = 32;
  static constexpr double kVoiceRise = 7.94;
  static constexpr double kVoicePassedShare = 0.316;
  static constexpr std::size_t kPassedFrames = 4;
  static constexpr std::size_t kFallFrames = 10;
  static constexpr double kEchoFall = 4.0;

  // What decided the latest frame, for the log.
  struct Decision {
    bool far_active = false;  // the far end was within reach of the frame
    bool far_near = false;    // the far end's echo was audible around the lag (or the far end within reach
                              // before a lag is known)
    bool learning = false;
    bool echo = false;
    bool user_started = false;  // the frame that confirmed a run judged the user's
    double far = 0.0;
    double near = 0.0;
    double residual = 0.0;
    double predicted = 0.0;
    bool raw_user = false;
    bool residual_user = false;
    bool unlike_echo = false;
    // Over the room's return, yet removed by the canceller or following the far end: the speaker turned up.
    bool louder_echo = false;
    // The echo heard is mostly what played around the lag, not the room's tail.
    bool within_reach = false;
    double echo_correlation = -1.0;  // -1 where it was not measured
    bool trusted = false;
    // The microphone's rise over its quietest recent frame, and whether it has just fallen (see kVoiceRise):
    // a frame over a bound that stands level, or whose residual rose as the microphone fell, is the room.
    double rise = 0.0;
    double passed = 0.0;  // the residual's share of the microphone over their latest frames
    bool fallen = false;
    bool residual_fallen = false;
    bool level_room = false;
    // The frame's capture saturated, and whether it lies within kDisturbedFrames of a disturbed capture
    // (see capture_dropped).
    bool saturated = false;
    bool disturbed = false;
    // The frame's capture dropped out to digital silence (see capture_dropped).
    bool dropped_out = false;
    // The residual voiced apart from the far end (see residual_voiced_apart), where it was looked at.
    bool voiced_apart = false;
    // The residual periodic at the far end's own period (see residual_shares_far_period).
    bool shares_far_period = false;
    // Within kLeftoverHoldFrames of a leftover that followed the far end, and no louder than it.
    bool after_leftover = false;
    // The user's by the residual's bounds alone, its shape following the far end at kVoiceCorrelation or
    // more, the canceller's enhancement under kLooseEnhancementDb: such frames confirm a run only with a
    // frame of it that passed another test.
    bool bounds_alone = false;
    // Within kReturnFrames of the far end coming back after a pause (see kFarPauseFrames).
    bool far_returned = false;
    // The speaker has been silent for kSilentSpeakerFrames.
    bool speaker_silent = false;
  };

  // Whether the latest frame lies within a run confirmed as the user's voice, or the hold after it.
  bool hearing_user() const { return user_hold_ > 0; }
  // Whether, within such a run, the user's level has spoken for them: the raw microphone with the canceller
  // leaving its excess in the residual (see heard_over_echo), the residual over its bounds and unlike the
  // far end at once, or either of those with the speaker silent (see kSilentSpeakerFrames). The residual's
  // bounds alone are passed by a canceller that stumbles as the speaker is turned up, its leftover following
  // the far end at 0.25 to 0.45; its shape alone by a leftover a little unlike the far end; the raw test
  // alone by the room's tail as the speaker is turned up, which the canceller takes away whole.
  bool heard_on_level() const { return user_hold_ > 0 && run_on_level_; }
  // Whether the latest frame, within such a run, is the user's by the raw microphone test, the canceller
  // having left the microphone's excess over the echo in its residual (kRemovedShare).
  bool heard_over_echo() const {
    return user_hold_ > 0 && last_.raw_user && last_.residual * kRemovedShare >= last_.near;
  }
  double echo_ratio() const { return ratio_; }
  // The room's tail as learned: how much its echo falls per frame (in energy), and the far end it is
  // still returning.
  double tail_decay() const { return decay_; }
  double tail() const { return tail_; }
  double echo_return() const { return return_; }
  double residual_floor() const { return floor_; }
  double near_floor() const { return near_floor_; }
  double enhancement_db() const { return enhancement_db_; }
  bool learning() const { return learning_left_ > 0 || !lag_; }
  std::optional<std::size_t> lag() const { return lag_; }
  // Frames left of the moment after a reported rise of the level (see kLevelRiseFrames).
  std::uint64_t level_rise_left() const { return level_rise_left_; }
  const Decision& last() const { return last_; }

 private:
  // A power of two above kMaxLagFrames + kSpreadAfter.
  static constexpr std::size_t kHistory = kHistoryFrames;
  // Takes the far-end frame heard with the latest microphone frame into the history.
  void remember_far(double far_energy);
  // Where the history keeps the frame heard `frames_ago` before the latest.
  std::size_t ago_index(std::size_t frames_ago) const {
    return (next_ + kHistory - 1 - frames_ago) % kHistory;
  }
  double far_at(std::size_t frames_ago) const { return far_[ago_index(frames_ago)]; }
  // The loudest far-end frame within reach of the microphone: once the lag is known, from the spread before
  // it on.
  double far_reach() const;
  // The far end's level under which nothing of it is heard: kFarActiveEnergy at the reported level, and
  // above the far end's own floor (see kHumMargin).
  double active_threshold() const;
  // The loudest far-end frame around the lag, and that or the room's tail of what it returned before.
  double around_lag(std::size_t lag) const;
  double predicted(std::size_t lag) const;
  // Follows the room's tail: the far end it returned, decaying at the room's rate, which it learns from the
  // echo heard as the far end falls away.
  void follow_tail(double near_energy);
  // Whether what played around the lag, rather than the room's tail of what played before, makes most of
  // the echo heard now.
  bool within_reach() const;
  // Whether the far end just ahead of the spread before the lag stands far over `expected` (see
  // kAheadFrames).
  bool echo_ahead(double expected) const;
  // The raw microphone test: the microphone clearly above all that the room returns of `expected` and the
  // room's noise (kRawMargin), and above the absolute floor.
  bool over_room_return(double near_energy, double expected) const;
  // Learns the decay from the stretch of tail measured so far, and starts a new one.
  void end_tail_measure();
  // The least-squares sums of the tail's log level against its frame.
  struct Slope {
    double n = 0.0;
    double x = 0.0;
    double y = 0.0;
    double xx = 0.0;
    double xy = 0.0;
  };
  Slope slope_;
  // Energy above what a noise floor explains.
  static double excess(double energy, double floor);
  // The floors' own ups and downs: energy within this factor of one is noise.
  static constexpr double kFloorMargin = 3.0;
  std::size_t best_lag() const;
  // The envelopes' correlation at a lag, and that less the lag's handicap.
  double correlation(std::size_t lag) const;
  double score(std::size_t lag) const;
  // The correlation a lag gives up per frame, in favour of the shorter lags.
  static constexpr double kLagHandicap = 0.002;
  // How much better (in correlation) another lag must match than the current one to replace it.
  static constexpr double kLagSwitchMargin = 0.05;
  // Frames (3 s) over which the envelopes' correlation is taken once that many were seen.
  static constexpr double kCorrelationFrames = 300.0;
  // The envelopes are log levels above this (-80 dBFS): a quiet microphone's noise, or its digital silence
  // before the echo arrives, would otherwise outweigh all of the speech.
  static constexpr double kEnvelopeFloor = 1e-8;
  static double envelope(double energy);
  // The envelopes' correlation at each lag, over the frames where the far end played at that lag.
  void learn_envelopes(double near_energy);
  // Moves the lag to another that the correlation has favoured for kLagConfirmFrames.
  void follow_lag();
  // Names the lag once the search has seen enough and its best has settled.
  void search_lag();
  // A frame while the check learns (the lag, or the echo's loudness): echo unless its residual is a voice.
  bool learn_frame(double near_energy, double residual_energy, std::optional<double> echo_correlation);
  // Whether the latest frames were heard mostly from what played around the lag (Decision::within_reach).
  void follow_reach();
  // Follows the residual's leftover runs and sets Decision::after_leftover.
  void follow_leftover(double residual_energy, std::optional<double> echo_correlation);
  // A residual the proved canceller left that does not follow the far end (Decision::unlike_echo).
  bool unlike_echo(double near_energy, double residual_energy, std::optional<double> echo_correlation) const;
  // A frame judged the user's or not, within the runs that confirm a voice: the user's (a run, its hold, or
  // a run not yet confirmed), echo that teaches nothing (among an unconfirmed run), or echo.
  enum class Verdict { user, unlearned_echo, echo };
  // Judges the frame within its run (judge_run) and follows whether a level test spoke for the run.
  Verdict confirm(bool user);
  Verdict judge_run(bool user);
  // Over the room's return, yet the far end's own sound: the speaker turned up (Decision::louder_echo). The
  // return is learned again from it where the level is not reported.
  void take_louder_echo(double expected, double near_energy, double residual_energy, bool follows_far_end);
  // Whether the room's return has been learned from enough echo that a frame far above it is no longer
  // taken as it comes while the session's first echo is learned.
  bool return_settled() const { return return_frames_ >= kSettledReturnFrames; }
  // Echo frames (200 ms) that teach the room's return before it counts as settled.
  static constexpr std::uint64_t kSettledReturnFrames = 20;
  std::uint64_t return_frames_ = 0;
  // The same for the residual's ratio, from the frames of the session's first learning since the canceller
  // first proved itself there (none before).
  bool ratio_settled() const { return ratio_frames_ >= kSettledReturnFrames; }
  std::uint64_t ratio_frames_ = 0;
  // The learning that follows the lag's search at the start of the session.
  bool first_learning_ = false;
  // What an echo frame teaches of the echo's loudness and the canceller's enhancement.
  void learn_levels(double expected, double near_energy, double residual_energy, bool fresh);

  // The floors' slow trackers (the quietest recent levels, rising about 1 dB a second), and the rings of
  // the room's frames (see kRoomFloorFrames) with the latest frames they are smoothed over.
  void follow_floors(double near_energy, double residual_energy);
  struct RoomFloor {
    std::array<double, kRoomFloorFrames> frames{};
    std::size_t count = 0;
    std::size_t next = 0;
    std::array<double, kFloorSmoothFrames> latest{};
    std::size_t latest_count = 0;
    // Takes a frame of the room; the lowest smoothed level of the ring once it holds one.
    std::optional<double> take(double energy);
    std::optional<double> lowest;
  };
  RoomFloor near_room_;
  RoomFloor residual_room_;
  double near_quietest_ = 1e-4;
  double residual_quietest_ = 1e-4;
  // The microphone's latest frames, the latest at near_next_ - 1.
  std::array<double, kRiseFrames> near_recent_{};
  std::size_t near_count_ = 0;
  std::size_t near_next_ = 0;
  std::array<double, kRiseFrames> residual_recent_{};
  // Sets Decision::rise, Decision::fallen and Decision::residual_fallen from the frames before this one,
  // then takes it in, and Decision::passed with it.
  void follow_course(double near_energy, double residual_energy);
  // Whether the microphone's course lets a frame over its bound be a voice (see kVoiceRise).
  bool rose_as_a_voice() const { return last_.rise >= kVoiceRise || last_.passed >= kVoicePassedShare; }
  // Clears the tests that a frame passed only as the room's noise comes through (Decision::level_room), in
  // a pause of the far end.
  void hold_back_the_room();

  double tail_ = 0.0;
  double tail_source_ = 0.0;
  bool tail_clean_ = false;
  double previous_near_excess_ = 0.0;
  double decay_ = kInitialDecay;
  double far_floor_ = 1.0;
  double far_peak_ = 0.0;
  std::uint64_t disturbed_left_ = 0;
  bool saturated_ = false;
  bool dropped_out_ = false;
  // The frames left of the hold after a saturated echo, and of the wait for a voiced residual after a run
  // that the hold kept back (see kSaturatedHoldFrames).
  std::uint64_t saturated_left_ = 0;
  std::uint64_t apart_left_ = 0;
  bool voiced_apart_ = false;
  bool shares_far_period_ = false;
  // The leftover runs of the residual (see kLeftoverHoldFrames): the current run's length and loudest
  // frame, and the frames left of the hold after the latest run, with that run's loudest frame.
  std::uint64_t leftover_run_ = 0;
  double run_level_ = 0.0;
  std::uint64_t leftover_left_ = 0;
  double leftover_level_ = 0.0;
  double recent_return_ = 0.0;
  // One bit a frame, the latest lowest: whether the echo heard was within the reach of the lag.
  std::uint32_t reach_recent_ = 0;
  // Frames in a row with the far end out of reach, and frames left of its return (see kFarPauseFrames).
  std::uint64_t far_out_frames_ = 0;
  std::uint64_t return_left_ = 0;
  // Frames in a row that the far end heard with them was at its hum or under (see kSilentSpeakerFrames).
  std::uint64_t speaker_silent_frames_ = 0;
  std::array<double, kHistory> far_{};
  std::array<double, kHistory> log_far_{};
  // Frames before the first one count as nothing played.
  std::array<bool, kHistory> far_silent_ = [] {
    std::array<bool, kHistory> all{};
    all.fill(true);
    return all;
  }();
  std::size_t next_ = 0;
  std::uint64_t active_frames_ = 0;
  std::uint64_t learning_left_ = kLearningFrames;
  // Per lag, the forgetting sums of the two envelopes, their squares and their product.
  struct LagSums {
    double weight = 0.0;
    double far = 0.0;
    double near = 0.0;
    double far_square = 0.0;
    double near_square = 0.0;
    double product = 0.0;
  };
  std::array<LagSums, kMaxLagFrames> sums_{};
  std::optional<std::size_t> lag_;
  std::size_t settling_ = 0;
  std::uint64_t settled_frames_ = 0;
  std::size_t candidate_ = 0;
  std::uint64_t candidate_frames_ = 0;
  double ratio_ = 0.0;
  double return_ = 0.0;
  double floor_ = 1e-4;
  double near_floor_ = 1e-4;
  double enhancement_db_ = 0.0;
  std::uint64_t user_hold_ = 0;
  bool run_on_level_ = false;
  bool level_known_ = false;
  double far_active_ = kFarActiveEnergy;
  std::uint64_t level_rise_left_ = 0;
  std::uint64_t level_moved_left_ = 0;
  // The level last reported (full before the first report), and, for the lag search, the share of its
  // energy by which the far end still handed over at the level before plays (see level_reported).
  double reported_level_ = 1.0;
  double relevel_ = 1.0;
  std::uint64_t relevel_left_ = 0;
  // One bit a frame, the latest lowest: whether it was judged the user's, and whether by more than the
  // residual's bounds alone (see Decision::bounds_alone).
  std::uint32_t user_recent_ = 0;
  std::uint32_t clear_recent_ = 0;
  Decision last_;
};

// The largest normalised correlation (its magnitude, 0 to 1) between `x` and a stretch of `line` as long as
// it that ends `delay` samples before the end of `line`, over the delays from `first` up to `last`
// (excluded) in steps of `step`; 0 where either is silent or `line` is too short.
double best_correlation(std::span<const float> x, std::span<const float> line, std::size_t first,
                        std::size_t last, std::size_t step);

// How closely a residual `x` follows the far end `line` over those delays, in every other sample: as
// best_correlation, or, where that stays under DoubleTalkCheck::kVoiceCorrelation, how closely it follows
// the far end's changes from sample to sample. A canceller whose filter is a little off the echo's path
// leaves what the echo changed rather than the echo itself, which the far end's own sound hardly matches; a
// voice of its own follows neither.
double far_end_correlation(std::span<const float> x, std::span<const float> line, std::size_t first,
                           std::size_t last);

// Cleaned microphone audio: a multiple of 160 samples, with one mark per sample: kEchoMark where the
// double-talk check judged its frame the character's echo, kFarEndMark where the far end was playing but
// the frame was not judged echo, kUserMark where such a frame lies within a run the check confirmed as the
// user's voice on their level (see DoubleTalkCheck::heard_on_level), kUserByResidualMark within any other
// confirmed run, 0 where nothing played.
struct CleanedAudio {
  std::vector<std::int16_t> samples;
  std::vector<std::uint8_t> echo;
};

class EchoStage {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  EchoStage(std::unique_ptr<audio::EchoCanceller> canceller, util::Receiver<audio::RenderChunk>& reference);

  // Drops the reference waiting and laid out (push-to-talk does not use the canceller).
  void discard_reference();
  // At a change of mode: the reference and the microphone accumulated so far are dropped; the canceller
  // and what the check learned are kept.
  void restart_streams();
  // A reply starts playing: the double-talk check learns the echo's loudness afresh.
  void start_reply();

  // `heard_at` dates the first sample (see speech_input::Audio). Errors: "echo reference processing
  // failed: ", "echo silence processing failed: " and "microphone echo processing failed: " followed by
  // the canceller's error.
  Result<CleanedAudio> process(const std::vector<std::int16_t>& samples,
                               std::optional<TimePoint> heard_at = std::nullopt);

  const DoubleTalkCheck& double_talk() const { return double_talk_; }
  // How far the reference handed to the canceller lags behind the time it was heard: the room's delay as
  // the check found it, less a margin for the canceller's own filter.
  std::chrono::milliseconds canceller_delay() const;

  // A reference or microphone date within this (8 ms) of where the stream it continues would put it is
  // taken as that continuation: the dates jitter by a millisecond or so, and the canceller needs each
  // stream unbroken.
  static constexpr std::int64_t kJoinSamples = 128;
  // The reference kept on the time line: four seconds, far more than any lag searched, and more than the
  // reference channel holds with the lead of what arrives while a thread that fell behind catches up: the
  // microphone it works through is up to 1.28 s old, and the residual's correlation looks back half a
  // second from there.
  static constexpr std::size_t kTimelineSamples = 1 << 16;
  // Rooms whose delay (70 ms) is beyond what the canceller's filter follows by itself get the reference
  // delayed for them, less a margin (30 ms) that the canceller is left to find itself.
  static constexpr std::int64_t kOwnReachSamples = 1120;
  static constexpr std::int64_t kDelayMarginSamples = 480;

 private:
  Result<void> take_reference();
  // Lays one 160-sample reference frame out at its position (see take_reference).
  void lay_out(std::int64_t position, const std::array<float, audio::kEchoFrameSamples>& frame);
  void read(std::int64_t position, std::span<float> frame) const;
  std::int64_t next_capture_position() const {
    return capture_end_ - static_cast<std::int64_t>(capture_.size());
  }
  void follow_room_delay();
  // The microphone's dates jumped by `samples` (forward: batches were lost).
  void skip_capture(std::int64_t samples);
  void log_now_and_then();
  // How closely the residual's latest frames follow what played around the room's lag.
  std::optional<double> residual_echo_correlation() const;
  // Whether the residual of the frame at `at` is voiced apart from the far end (see
  // DoubleTalkCheck::residual_voiced_apart), or periodic at its period (see
  // DoubleTalkCheck::residual_shares_far_period).
  bool residual_voiced_apart(std::int64_t at) const;
  bool residual_shares_far_period(std::int64_t at) const;
  // The far end's period where it is most clearly voiced, as it played a lag before the frame at `at`, a
  // frame before that or up to two after (the room smears the echo over them).
  Period far_period(std::int64_t at, std::size_t lag) const;
  // The residual's strongest periodicity within three samples of `period`.
  double residual_periodicity_near(int period) const;
  // The far end's period by the end of the window it was found in: each frame's search window moves by a
  // frame, so all but one of its windows were searched for the frames before. Cleared wherever the
  // reference is laid out again over a window searched.
  struct FarPeriod {
    std::int64_t end = std::numeric_limits<std::int64_t>::min();
    Period period;
  };
  mutable std::array<FarPeriod, 8> far_periods_{};

  std::unique_ptr<audio::EchoCanceller> canceller_;
  util::Receiver<audio::RenderChunk>& reference_;
  // The reference in its own format, not yet a whole 10 ms block, and where its first sample lies on the
  // time line (16 kHz samples of the steady clock), when the chunks were dated.
  std::deque<std::int16_t> render_;
  std::optional<std::int64_t> render_position_;
  std::uint32_t rate_ = 0;
  std::uint16_t channels_ = 0;
  // The time line: the reference at 16 kHz, by position; [timeline_begin_, timeline_end_) is laid out.
  std::vector<float> timeline_ = std::vector<float>(kTimelineSamples, 0.0f);
  std::optional<std::int64_t> timeline_begin_;
  std::optional<std::int64_t> timeline_end_;
  // The microphone not yet a whole frame, and the position just after its last sample.
  std::deque<std::int16_t> capture_;
  std::int64_t capture_end_ = 0;
  bool capture_dated_ = false;
  bool capture_anchored_ = false;
  std::int64_t delay_samples_ = 0;
  std::uint64_t frames_since_log_ = 0;
  std::uint64_t louder_since_log_ = 0;
  // Whether the capture has dropped out since the latest frame that held sound (see process).
  bool dropped_out_ = false;
  // The level of the latest reference chunk that carried the sound server's report.
  std::optional<double> reference_level_;
  // The residual's latest samples, as long as a pitch search takes (see DoubleTalkCheck::wants_periodicity);
  // its last kResidualWindowFrames frames are those correlated with the far end.
  std::array<float, kPeriodWindow> residual_window_{};
  DoubleTalkCheck double_talk_;
};

}  // namespace nuvel::runtime::local_speech
