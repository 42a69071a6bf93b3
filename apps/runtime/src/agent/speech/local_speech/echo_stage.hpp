// The echo stage of the open microphone: the echo canceller fed with the far-end reference (what the
// speaker played) and the microphone, kept in step frame by frame, and the double-talk check that tells
// the character's own voice from the user's while the canceller cannot yet be trusted to remove it.
//
// One stage lives as long as its voice session's processing thread: the canceller and what the check has
// learned survive mode changes, since a fresh canceller needs seconds of the character's speech before it
// removes enough of it, and every reply in that time would otherwise be heard as the user barging in.
//
// Threading: owned and used by the voice processing thread only; the reference is read without blocking.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "agent/audio/echo_canceller.hpp"
#include "agent/audio/render_chunk.hpp"
#include "support/channel.hpp"
#include "support/result.hpp"

namespace nuvel::runtime::local_speech {

// Judges each 10 ms microphone frame: could its sound be the character's own voice coming back? From the
// loudness envelopes of the far end (the frame matched with each microphone frame) and of the microphone
// it finds the lag at which the room returns the far end, and predicts the echo now heard from the far
// end's level around that lag, scaled by the largest residual-to-prediction ratio that echo alone has
// given so far (which falls as the canceller converges). Until the far end has been active long enough to
// find the lag, every frame while it plays counts as echo: nothing is known yet of the room. A frame whose
// residual stands clearly above the echo so predicted (and above the residual's own floor of noise) is the
// user speaking over the character. After that only frames judged echo teach the check: the user's voice
// would otherwise pull the lag away and raise the expected echo to the user's own level, so that the
// longer they spoke the less they were heard; and a new lag must lead for a while before the check moves
// to it, since in a quiet room (an echo barely above the microphone's noise) neighbouring lags trade
// places from frame to frame.
class DoubleTalkCheck {
 public:
  // One microphone frame: the far-end frame matched with it, the microphone before the canceller and the
  // canceller's residual (mean squares of floats in [-1, 1]). True when it is judged the character's echo.
  bool capture_frame(double far_energy, double near_energy, double residual_energy);

  // Lags (in 10 ms frames) searched for the room's return: its delay and the reference's lead over the
  // microphone fit in 400 ms.
  static constexpr std::size_t kMaxLagFrames = 40;
  // Frames before and after the lag whose far-end level bounds the echo (the reflections and the lag's
  // own jitter).
  static constexpr std::size_t kSpreadBefore = 2;
  static constexpr std::size_t kSpreadAfter = 6;
  // Far-end frames quieter than this (about -60 dBFS) make no echo worth judging.
  static constexpr double kFarActiveEnergy = 1e-6;
  // Frames of far-end activity that only teach the check the lag, and as many again that teach it how
  // loud the echo is; everything heard meanwhile counts as echo.
  static constexpr std::uint64_t kLearningFrames = 60;
  // Frames of echo alone (500 ms) in which another lag must stay the best before the check moves to it.
  static constexpr std::uint64_t kLagConfirmFrames = 50;
  // How far (in energy, 6 dB) the residual must stand above the predicted echo to be the user.
  static constexpr double kDoubleTalkMargin = 4.0;
  // Frames after one judged the user's that count as the user's too: speech dips between its peaks.
  static constexpr std::uint64_t kUserHoldFrames = 15;
  // The learned ratio forgets old peaks by this factor per frame (about 3 dB a second), so it follows the
  // canceller as it converges.
  static constexpr double kRatioDecay = 0.99309;

  double echo_ratio() const { return ratio_; }
  double residual_floor() const { return floor_; }
  bool learning() const { return learning_left_ > 0 || !lag_; }
  std::optional<std::size_t> lag() const { return lag_; }

 private:
  static constexpr std::size_t kHistory = 64;  // a power of two above kMaxLagFrames + kSpreadAfter
  double far_at(std::size_t frames_ago) const { return far_[(next_ + kHistory - 1 - frames_ago) % kHistory]; }
  double predicted(std::size_t lag) const;
  // The residual above what its noise floor explains.
  double excess(double residual_energy) const;
  // The floor's own ups and downs: residual within this factor of it is noise.
  static constexpr double kFloorMargin = 3.0;
  std::size_t best_lag() const;
  // The envelopes' covariance at each lag, over the frames where the far end is heard.
  void learn_envelopes(double near_energy);
  // Moves the lag to another that the covariance has favoured for kLagConfirmFrames.
  void follow_lag();

  std::array<double, kHistory> far_{};
  std::size_t next_ = 0;
  std::uint64_t active_frames_ = 0;
  std::uint64_t learning_left_ = kLearningFrames;
  // Running means of the log envelopes and their covariance at each lag.
  double mean_far_ = 0.0;
  double mean_near_ = 0.0;
  std::array<double, kHistory> log_far_{};
  std::array<double, kMaxLagFrames> covariance_{};
  std::optional<std::size_t> lag_;
  std::size_t candidate_ = 0;
  std::uint64_t candidate_frames_ = 0;
  double ratio_ = 0.0;
  double floor_ = 1e-4;
  std::uint64_t user_hold_ = 0;
};

// Cleaned microphone audio: a multiple of 160 samples, with one mark per sample, 1 where the double-talk
// check judged its frame the character's echo.
struct CleanedAudio {
  std::vector<std::int16_t> samples;
  std::vector<std::uint8_t> echo;
};

class EchoStage {
 public:
  EchoStage(std::unique_ptr<audio::EchoCanceller> canceller, util::Receiver<audio::RenderChunk>& reference);

  // Drops the reference waiting and accumulated (push-to-talk does not use the canceller).
  void discard_reference();
  // At a change of mode: the reference and the microphone accumulated so far are dropped; the canceller
  // and what the check learned are kept.
  void restart_streams();

  // Errors: "echo reference processing failed: ", "echo silence processing failed: " and "microphone echo
  // processing failed: " followed by the canceller's error.
  Result<CleanedAudio> process(const std::vector<std::int16_t>& samples);

  const DoubleTalkCheck& double_talk() const { return double_talk_; }

 private:
  Result<void> take_reference();

  std::unique_ptr<audio::EchoCanceller> canceller_;
  util::Receiver<audio::RenderChunk>& reference_;
  std::deque<std::int16_t> render_;
  std::uint32_t rate_ = 0;
  std::uint16_t channels_ = 0;
  std::deque<std::int16_t> capture_;
  // The far end's level of each render frame handed over and not yet matched by a microphone frame.
  std::deque<double> pending_far_energy_;
  DoubleTalkCheck double_talk_;
};

}  // namespace nuvel::runtime::local_speech
