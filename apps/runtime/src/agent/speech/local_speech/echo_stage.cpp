#include "agent/speech/local_speech/echo_stage.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "agent/speech/local_speech/resample.hpp"
#include "agent/speech/local_speech/sample_format.hpp"
#include "agent/speech/local_speech/speech_records.hpp"
#include "support/log.hpp"

namespace nuvel::runtime::local_speech {
namespace {

using audio::kEchoFrameSamples;
constexpr double kLogFloor = 1e-10;
constexpr std::int64_t kFrame = static_cast<std::int64_t>(kEchoFrameSamples);
// Frames between two reports of the canceller while the far end plays: one second.
constexpr std::uint64_t kReportFrames = 100;
// A microphone sample this loud was saturated on its way in: a capture clipped before it was resampled, or
// had its offset taken away, peaks just under full scale.
constexpr std::int16_t kSaturatedSample = 32000;

double mean_square(std::span<const float> frame) {
  double sum = 0.0;
  for (const float x : frame) sum += static_cast<double>(x) * x;
  return frame.empty() ? 0.0 : sum / static_cast<double>(frame.size());
}

double db(double energy) { return 10.0 * std::log10(std::max(energy, 1e-12)); }

// A steady-clock instant as a position on the time line: 16 kHz samples since the clock's epoch.
std::int64_t position_of(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() / 62'500;
}

std::int64_t distance(std::int64_t a, std::int64_t b) { return a > b ? a - b : b - a; }

// The frame `frames` before the lag `lag` (frames ago), or the latest one where the lag is shorter.
std::size_t before_lag(std::size_t lag, std::size_t frames) { return lag > frames ? lag - frames : 0; }

// Whether the residual's shape was measured and follows the far end at `bound` or more.
bool follows_at(std::optional<double> echo_correlation, double bound) {
  return echo_correlation && *echo_correlation >= bound;
}

}  // namespace

double best_correlation(std::span<const float> x, std::span<const float> line, std::size_t first,
                        std::size_t last, std::size_t step) {
  const std::size_t n = x.size();
  if (n == 0 || step == 0 || line.size() < n + first) return 0.0;
  last = std::min(last, line.size() - n + 1);
  double x_energy = 0.0;
  for (const float v : x) x_energy += static_cast<double>(v) * v;
  if (x_energy <= 0.0) return 0.0;
  double best = 0.0;
  for (std::size_t delay = first; delay < last; delay += step) {
    const float* y = line.data() + (line.size() - n - delay);
    double product = 0.0;
    double y_energy = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      product += static_cast<double>(x[i]) * y[i];
      y_energy += static_cast<double>(y[i]) * y[i];
    }
    if (y_energy > 0.0) best = std::max(best, std::abs(product) / std::sqrt(x_energy * y_energy));
  }
  return best;
}

double far_end_correlation(std::span<const float> x, std::span<const float> line, std::size_t first,
                           std::size_t last) {
  // Every other sample: speech's correlation peaks are several samples wide at 16 kHz.
  const double sound = best_correlation(x, line, first, last, 2);
  if (sound >= DoubleTalkCheck::kVoiceCorrelation || line.empty()) return sound;
  std::vector<float> changes(line.size());
  changes[0] = 0.0f;
  for (std::size_t i = 1; i < line.size(); ++i) changes[i] = line[i] - line[i - 1];
  return std::max(sound, best_correlation(x, changes, first, last, 2));
}

double DoubleTalkCheck::around_lag(std::size_t lag) const {
  double level = 0.0;
  const std::size_t first = before_lag(lag, kSpreadBefore);
  for (std::size_t ago = first; ago <= lag + kSpreadAfter && ago < kHistory; ++ago)
    level = std::max(level, far_at(ago));
  return level;
}

double DoubleTalkCheck::predicted(std::size_t lag) const { return std::max(around_lag(lag), tail_); }

void DoubleTalkCheck::follow_tail(double near_energy) {
  if (!lag_) return;
  // The far end as the room returns it now, and the room's tail of what it returned before, falling a little
  // slower than measured: the measure is an average, and the tail must stay under its bound throughout.
  const double arriving = far_at(*lag_);
  const double decayed = tail_ * std::pow(decay_, kTailSafety);
  const double near_excess = excess(near_energy, near_floor_);
  if (arriving >= decayed) {
    end_tail_measure();
    tail_ = arriving;
    tail_source_ = arriving;
    tail_clean_ = true;
    previous_near_excess_ = 0.0;
    return;
  }
  tail_ = decayed;
  // The room's decay, from the echo heard once the far end fell well away (a pause, the end of a word): the
  // slope of its level from the frame of the fall on, until a voice rises in it (the user speaking into the
  // pause), the far end plays again or it falls into the microphone's noise.
  const bool rising = previous_near_excess_ > 0.0 && near_excess > kTailRise * previous_near_excess_;
  previous_near_excess_ = near_excess;
  const bool fallen = arriving * kTailDrop <= tail_source_;
  if (!tail_clean_) return;
  if (slope_.n == 0.0) {
    if (rising) tail_clean_ = false;
    if (rising || !fallen) return;
    tail_clean_ = false;
    // A dry room: the echo of a loud far end is gone by the frame the far end fell.
    const double before = return_ * tail_source_;
    if (near_excess <= kFloorMargin * near_floor_ && before > kTailMeasurable * near_floor_) {
      const double measured = std::clamp(kFloorMargin * near_floor_ / before, kShortestDecay, kLongestDecay);
      if (measured < decay_) decay_ *= std::pow(measured / decay_, kDecayLearning);
      return;
    }
    if (near_excess <= kTailMeasurable * near_floor_) return;
    tail_clean_ = true;
  } else if (rising || !fallen || near_excess <= kFloorMargin * near_floor_) {
    end_tail_measure();
    tail_clean_ = false;
    return;
  }
  const double x = slope_.n;
  const double y = std::log10(near_excess);
  slope_.n += 1.0;
  slope_.x += x;
  slope_.y += y;
  slope_.xx += x * x;
  slope_.xy += x * y;
}

void DoubleTalkCheck::end_tail_measure() {
  const Slope m = slope_;
  slope_ = Slope{};
  if (m.n < static_cast<double>(kTailSpanFrames)) return;
  const double spread = m.n * m.xx - m.x * m.x;
  if (spread <= 0.0) return;
  const double per_frame = (m.n * m.xy - m.x * m.y) / spread;
  const double measured = std::clamp(std::pow(10.0, per_frame), kShortestDecay, kLongestDecay);
  // A longer tail is learned faster than a shorter one: the echo must stay under its bound.
  const double rate = measured > decay_ ? kDecayLearning * 2.0 : kDecayLearning;
  decay_ *= std::pow(measured / decay_, rate);
}

double DoubleTalkCheck::correlation(std::size_t lag) const {
  const LagSums& m = sums_[lag];
  if (m.weight <= 0.0) return 0.0;
  const double far = m.far / m.weight;
  const double near = m.near / m.weight;
  const double covariance = m.product / m.weight - far * near;
  const double spread = (m.far_square / m.weight - far * far) * (m.near_square / m.weight - near * near);
  return spread > 0.0 ? covariance / std::sqrt(spread) : 0.0;
}

double DoubleTalkCheck::score(std::size_t lag) const {
  // A voice's rhythm makes its envelope repeat, so a later lag can match about as well as the room's own;
  // the echo is first heard at the shortest of them, and a small handicap per frame of lag says so.
  return correlation(lag) - kLagHandicap * static_cast<double>(lag);
}

std::size_t DoubleTalkCheck::best_lag() const {
  std::size_t best = 0;
  double best_score = -std::numeric_limits<double>::infinity();
  for (std::size_t lag = 0; lag < kMaxLagFrames; ++lag) {
    const double c = score(lag);
    if (c > best_score) {
      best_score = c;
      best = lag;
    }
  }
  return best;
}

double DoubleTalkCheck::excess(double energy, double floor) {
  return std::max(0.0, energy - kFloorMargin * floor);
}

double DoubleTalkCheck::envelope(double energy) { return std::log10(energy + kEnvelopeFloor); }

void DoubleTalkCheck::learn_envelopes(double near_energy) {
  // Each lag keeps its own sums over the frames where the far end played at that lag, so its correlation
  // is a plain one over the frames it saw: running means shared by all lags would start from the first
  // values and drift, and until they settled the lags would be told apart by that drift rather than by
  // the room. The sums are plain sums of their first frames until there are enough of them to forget
  // at their own rate.
  // A capture that dropped out heard nothing, not a quiet room: its digital silence, far under anything a
  // microphone gives, would outweigh seconds of the echo in the sums. Four such frames in a reply once
  // moved the lag from the room's 170 ms to 40 ms, where the raw test then heard the echo as the user.
  if (last_.dropped_out) return;
  const double near = envelope(near_energy);
  for (std::size_t lag = 0; lag < kMaxLagFrames; ++lag) {
    const std::size_t at = ago_index(lag);
    // Digital silence is nothing played, not a quiet far end: it says nothing of where the echo is.
    if (far_silent_[at]) continue;
    LagSums& m = sums_[lag];
    const double keep = m.weight + 1.0 > kCorrelationFrames ? 1.0 - 1.0 / kCorrelationFrames : 1.0;
    const double far = log_far_[at];
    m.weight = m.weight * keep + 1.0;
    m.far = m.far * keep + far;
    m.near = m.near * keep + near;
    m.far_square = m.far_square * keep + far * far;
    m.near_square = m.near_square * keep + near * near;
    m.product = m.product * keep + far * near;
  }
}

void DoubleTalkCheck::search_lag() {
  const std::size_t best = best_lag();
  if (active_frames_ < kLagSearchFrames) {
    settling_ = best;
    settled_frames_ = 0;
    return;
  }
  if (best + 1 >= settling_ && best <= settling_ + 1) {
    ++settled_frames_;
  } else {
    settling_ = best;
    settled_frames_ = 0;
  }
  if (settled_frames_ >= kLagSettleFrames || active_frames_ >= kLagSearchLimit) {
    lag_ = best;
    learning_left_ = kLearningFrames;
    first_learning_ = true;
  }
}

void DoubleTalkCheck::follow_lag() {
  const std::size_t best = best_lag();
  // Speech envelopes are smooth, so neighbouring lags match almost alike: another lag has to match
  // clearly better before it counts as a change of the room.
  const bool clearly_better = score(best) > score(*lag_) + kLagSwitchMargin;
  if ((best + 1 >= *lag_ && best <= *lag_ + 1) || !clearly_better) {
    candidate_frames_ = 0;
    return;
  }
  // Where the room's return is faint next to the microphone's noise, neighbouring lags trade places from
  // frame to frame; only a lag that stays ahead for a while is a real change of the room.
  if (candidate_ != best) {
    candidate_ = best;
    candidate_frames_ = 0;
  }
  if (++candidate_frames_ >= kLagConfirmFrames) {
    lag_ = best;
    candidate_frames_ = 0;
  }
}

bool DoubleTalkCheck::within_reach() const {
  if (!lag_) return false;
  // What has reached the microphone of what played around the lag: a frame before it has not, yet, and a
  // far end that starts again after a pause must not count before its echo is heard.
  double arrived = 0.0;
  for (std::size_t ago = *lag_; ago <= *lag_ + kSpreadAfter && ago < kHistory; ++ago)
    arrived = std::max(arrived, far_at(ago));
  return arrived * kTailDrop >= tail_;
}

bool DoubleTalkCheck::echo_ahead(double expected) const {
  // A lag within the spread has nothing ahead of it that has not been counted.
  if (!lag_ || *lag_ <= kSpreadBefore) return false;
  const std::size_t spread_starts = *lag_ - kSpreadBefore;
  double ahead = 0.0;
  for (std::size_t ago = before_lag(spread_starts, kAheadFrames); ago < spread_starts; ++ago)
    ahead = std::max(ahead, far_at(ago));
  return ahead > kTailDrop * expected;
}

bool DoubleTalkCheck::over_room_return(double near_energy, double expected) const {
  // Not where what is about to be heard may be heard already (see kAheadFrames).
  return !echo_ahead(expected) &&
         near_energy > kRawMargin * (return_ * expected + kFloorMargin * near_floor_) &&
         near_energy > kAbsoluteFloor;
}

void DoubleTalkCheck::learn_levels(double expected, double near_energy, double residual_energy, bool fresh) {
  // Only where the echo heard is mostly what played around the lag: the tail's level is what its model says,
  // and a tail that outlasts the model would otherwise teach the room a louder return than it has. Nor where
  // what is about to be heard may be heard already (see kAheadFrames).
  if (!within_reach() || echo_ahead(expected)) return;
  // Only a far end well above its own floor (the reply's hum, and the quietest of its sounds) says how
  // loud the room returns it: over a hum the microphone's noise would pass for a loud return of it.
  if (expected < far_active_ || expected < kFarFloorMargin * far_floor_) return;
  const double near_excess = excess(near_energy, near_floor_);
  const double residual_excess = excess(residual_energy, floor_);
  // The enhancement is measured where the echo stands clearly above the microphone's noise; it falls at
  // once when the canceller stumbles and rises back slowly, so that it tells whether it has stayed high.
  // It says how much of the microphone the canceller took away, whatever level the far end was handed
  // over at, so it is measured after a reported rise too: a canceller distrusted by the rise and not let
  // prove itself again stays distrusted until well after the rise's window, and a user who speaks then
  // is heard only where the echo dips under them. Not from a microphone over the room's return there,
  // though: that is the echo running ahead of the far end the canceller was handed, which says nothing of
  // how it does once its reference carries the level, or the user starting to speak, whose voice the
  // canceller rightly leaves.
  if (near_excess > kFloorMargin * near_floor_ && !(level_rise_left_ > 0 && last_.louder_echo)) {
    const double frame_db = db(near_excess) - db(std::max(residual_energy, kLogFloor));
    const double rate = frame_db < enhancement_db_ ? 0.3 : 0.03;
    enhancement_db_ += (frame_db - enhancement_db_) * rate;
  }
  // Just after the speaker was turned up or down, the far end heard was handed over at the old level (the
  // sound server plays what it already holds at the new one): the room would seem to return it louder or
  // quieter than it does, and the canceller, set against that reference, to leave more of it. A reply's
  // start turned down, taken for the session's first echo, left the room's return 8 dB low for the replies
  // after it, so that the raw test heard their echo as the user; taken for a reply's first echo, it left the
  // residual's ratio within 5 dB of the echo for the whole reply, so that the residual test heard no user.
  if (level_moved_left_ > 0) return;
  // While it learns, the check takes the loudest echo as it comes. After that a frame judged echo can still
  // be the start of the user's voice, just under the bounds: the bounds rise towards such frames only
  // slowly, so that a voice cannot lift them out of its own way, and forget old peaks at their rates.
  const auto follow = [](double& bound, double value, double decay, bool fresh) {
    if (fresh) {
      bound = std::max(bound, value);
    } else if (value > bound) {
      // By a share of itself, not of the distance: a frame far above the bound (a word of the user's as
      // the far end fades) must not carry it away.
      bound = std::min(value, std::max(bound, kFarActiveEnergy * kAbsoluteFloor) * (1.0 + kLateRise));
    } else {
      bound = std::max(value, bound * decay);
    }
  };
  // Once the session's first echo has taught the room's return, a frame far above it is no longer taken
  // at once, even while the check learns: it may be the user starting to speak, whom the raw test is about
  // to hear.
  follow(return_, near_excess / expected, kReturnDecay, fresh && !(first_learning_ && return_settled()));
  ++return_frames_;
  // A speaker turned down: where the far end is loud and the echo keeps standing far under what the room
  // was learned to return, the return follows it down within a few hundred milliseconds.
  if (return_ * expected > kFloorMargin * kFloorMargin * near_floor_) {
    recent_return_ = std::max(near_excess / expected, recent_return_ * kRecentReturnDecay);
    // (Where the sound server reports the level, the far end is turned down with the speaker already.)
    if (!fresh && !level_known_ && return_ > kVolumeDrop * recent_return_)
      return_ = std::max(kVolumeDrop * recent_return_, return_ * kReturnFall);
  }
  // The residual's ratio follows the canceller as it converges, forgetting old peaks at its rate; outside
  // learning it rises towards a higher one as slowly as the room's return, since the user's voice just
  // under the bound would otherwise lift it at once out of its own way.
  // In the session's first learning the canceller is still converging, and the leftovers of its first
  // second (within 5 dB of the echo) would keep the ratio there while the user speaks into the reply: once
  // it has proved itself the ratio is learned again from what it leaves now. And once that has taught it, a
  // residual far above it is no longer taken at once: it is the user starting to speak more often than the
  // canceller stumbling.
  const bool proved = first_learning_ && (ratio_frames_ > 0 || enhancement_db_ >= kTrustedEnhancementDb);
  if (proved && ratio_frames_ == 0) ratio_ = 0.0;
  follow(ratio_, residual_excess / expected, kRatioDecay, fresh && !(first_learning_ && ratio_settled()));
  if (proved) ++ratio_frames_;
}

void DoubleTalkCheck::remember_far(double far_energy) {
  far_[next_] = far_energy;
  log_far_[next_] = envelope(relevel_left_ > 0 ? far_energy * relevel_ : far_energy);
  if (relevel_left_ > 0) --relevel_left_;
  far_silent_[next_] = far_energy < kSilentEnergy;
  next_ = (next_ + 1) % kHistory;
  // The floor is taken a frame late, from frames with sound on either side: a stream that starts or ends
  // within a frame leaves that frame partly digital silence, quieter than anything the far end plays whole.
  const double before = far_at(1);
  if (before >= kSilentEnergy && far_energy >= kSilentEnergy && far_at(2) >= kSilentEnergy)
    far_floor_ = before < far_floor_ ? before : std::min(far_floor_ * 1.0023, 1.0);
  far_peak_ = std::max(far_energy, far_peak_ * kPeakDecay);
  speaker_silent_frames_ = far_energy < active_threshold() ? speaker_silent_frames_ + 1 : 0;
}

void DoubleTalkCheck::frame_lost(double far_energy) {
  // The history is one frame a frame of time: a frame missing from it would set every later echo against
  // what played a frame too late. The tail goes on decaying meanwhile, but nothing is measured of it.
  remember_far(far_energy);
  if (lag_) tail_ = std::max(far_at(*lag_), tail_ * std::pow(decay_, kTailSafety));
  slope_ = Slope{};
  tail_clean_ = false;
  reach_recent_ <<= 1U;
  user_recent_ <<= 1U;
  clear_recent_ <<= 1U;
  if (user_hold_ > 0) --user_hold_;
  if (level_rise_left_ > 0) --level_rise_left_;
  if (level_moved_left_ > 0) --level_moved_left_;
}

std::optional<double> DoubleTalkCheck::RoomFloor::take(double energy) {
  latest[latest_count % kFloorSmoothFrames] = energy;
  ++latest_count;
  if (latest_count < kFloorSmoothFrames) return lowest;
  double mean = 0.0;
  for (const double e : latest) mean += e / static_cast<double>(kFloorSmoothFrames);
  frames[next] = mean;
  next = (next + 1) % kRoomFloorFrames;
  count = std::min(count + 1, kRoomFloorFrames);
  // Only a whole window's quietest frame says what the room is: a few frames may all be a voice.
  if (count == kRoomFloorFrames) lowest = *std::min_element(frames.begin(), frames.end());
  return lowest;
}

void DoubleTalkCheck::follow_floors(double near_energy, double residual_energy) {
  // A capture that dropped out heard nothing of the room: its digital silence, taken for the room's quietest
  // frames, left both floors at nothing for seconds (a noisy room's capture stalled as a reply started), and
  // the raw test then heard the echo over the room's noise as the user.
  if (last_.dropped_out) return;
  // The quietest recent levels, rising slowly (about 1 dB a second) when the room gets noisier...
  residual_quietest_ = residual_energy < residual_quietest_ ? std::max(residual_energy, kLogFloor)
                                                            : residual_quietest_ * 1.0023;
  near_quietest_ = near_energy < near_quietest_ ? std::max(near_energy, kLogFloor) : near_quietest_ * 1.0023;
  // ... and the room heard alone, which follows a noise switched on within a second.
  if (far_reach() < active_threshold()) {
    (void)near_room_.take(near_energy);
    (void)residual_room_.take(residual_energy);
  }
  near_floor_ = std::max(near_quietest_, near_room_.lowest.value_or(0.0));
  floor_ = std::max(residual_quietest_, residual_room_.lowest.value_or(0.0));
}

void DoubleTalkCheck::follow_course(double near_energy, double residual_energy) {
  const std::size_t risen_over = std::min(near_count_, kRiseFrames);
  const std::size_t fallen_from = std::min(near_count_, kFallFrames);
  double lowest = std::numeric_limits<double>::infinity();
  double loudest = 0.0;
  double loudest_residual = 0.0;
  for (std::size_t ago = 1; ago <= risen_over; ++ago) {
    const std::size_t at = (near_next_ + kRiseFrames - ago) % kRiseFrames;
    const double e = near_recent_[at];
    lowest = std::min(lowest, e);
    if (ago <= fallen_from) {
      loudest = std::max(loudest, e);
      loudest_residual = std::max(loudest_residual, residual_recent_[at]);
    }
  }
  last_.rise =
      risen_over == 0 ? std::numeric_limits<double>::infinity() : near_energy / std::max(lowest, kLogFloor);
  last_.fallen = near_energy * kEchoFall < loudest;
  last_.residual_fallen = residual_energy * kEchoFall < loudest_residual;
  residual_recent_[near_next_] = residual_energy;
  near_recent_[near_next_] = near_energy;
  near_next_ = (near_next_ + 1) % kRiseFrames;
  near_count_ = std::min(near_count_ + 1, kRiseFrames);
  double near = 0.0;
  double residual = 0.0;
  for (std::size_t ago = 1; ago <= std::min(near_count_, kPassedFrames); ++ago) {
    near += near_recent_[(near_next_ + kRiseFrames - ago) % kRiseFrames];
    residual += residual_recent_[(near_next_ + kRiseFrames - ago) % kRiseFrames];
  }
  // The latest frame alone or with those before it: the residual of a voice that starts catches up with
  // the microphone only over a few frames, and a frame of its own may dip under the rest.
  last_.passed =
      std::max(near > 0.0 ? residual / near : 0.0, near_energy > 0.0 ? residual_energy / near_energy : 0.0);
}

void DoubleTalkCheck::hold_back_the_room() {
  // Only in a pause of the far end, where the echo predicted is its dying tail: over what is arriving
  // around the lag the echo stands far over the room's noise, and the tests keep their own judgement.
  // Nor where the user's voice was confirmed already: speaking on as the character falls silent, it rises
  // no further.
  if (!lag_ || user_hold_ > 0) return;
  const bool pause = far_at(*lag_) < far_active_ && (*lag_ == 0 || far_at(*lag_ - 1) < far_active_);
  if (!pause) return;
  const bool raw = last_.raw_user && !rose_as_a_voice();
  const bool residual = (last_.residual_user || last_.unlike_echo) && last_.fallen;
  last_.level_room = raw || residual;
  if (raw) last_.raw_user = false;
  if (residual) {
    last_.residual_user = false;
    last_.unlike_echo = false;
  }
}

void DoubleTalkCheck::restart_canceller() {
  enhancement_db_ = 0.0;
  user_hold_ = 0;
  user_recent_ = 0;
  clear_recent_ = 0;
  apart_left_ = 0;
}

void DoubleTalkCheck::level_reported(double level, bool rose, bool changed, std::uint64_t heard_in) {
  level_known_ = true;
  // The lag search sets the far end's envelope against the echo's: the far end handed over at the level
  // before the change, yet played at the new one, would put a step of the change into it that the echo does
  // not have, and a first reply turned down as it started found its lag 110 ms off (280 ms for 170, live)
  // by lining that step up with the echo's loudest stretch. What it holds of the stream since the change
  // was heard, and what is still to play at the old level, count at the new level there; the echo the
  // check predicts keeps the far end as handed over, which the canceller is set against too.
  if (changed) {
    const double share = (level * level) / std::max(reported_level_ * reported_level_, 1e-12);
    for (std::size_t ago = 0; ago < kLateReportFrames && far_at(ago) >= kSilentEnergy; ++ago)
      log_far_[ago_index(ago)] = envelope(far_at(ago) * share);
    relevel_ = share;
    relevel_left_ = heard_in;
  }
  reported_level_ = level;
  // The far end handed over at the old level before the report plays at the new one until `heard_in`, and
  // is heard the room's lag later still (and over the frames after the lag that bound its echo): in a room
  // of 180 ms the echo stood 20 dB over the far end it was set against for 200 ms after a fixed window
  // without the lag had ended.
  // After a fall the same moment's echo is quieter than the far end it is set against.
  const std::uint64_t beyond = lag_.value_or(kMaxLagFrames) + kSpreadAfter;
  if (rose) level_rise_left_ = heard_in + beyond;
  // Nothing is learned of the echo's loudness for the fixed kLevelRiseFrames at least: the canceller, handed
  // the far end at the old level meanwhile, stumbles a while after its reference carries the new one, and
  // the residual's ratio would learn its leftovers there.
  if (changed) level_moved_left_ = std::max(heard_in, kLevelRiseFrames) + beyond;
  // The canceller meets a reference louder or quieter than the one it adapted to: its residual says
  // nothing until it has shown its enhancement again. After a rise its residual is not trusted through
  // the moment the echo runs ahead of its reference, over which the enhancement goes on being measured
  // (see learn_levels): a canceller that stumbles on the louder echo shows it there, and one that does
  // not is trusted again as the moment ends, where proving itself from nothing took it half a second more
  // of an echo the user was by then speaking over.
  if (changed && !rose) enhancement_db_ = 0.0;
  // What counts as a far end worth judging is what would be at full volume: the echo of a speaker turned
  // down is still heard, and the tuned bounds were made for the far end as handed over.
  far_active_ = kFarActiveEnergy * std::max(level * level, kQuietestLevel);
}

void DoubleTalkCheck::start_reply() {
  ratio_ = 0.0;
  user_hold_ = 0;
  user_recent_ = 0;
  clear_recent_ = 0;
  apart_left_ = 0;
  if (lag_) learning_left_ = std::max(learning_left_, kReplyLearningFrames);
}

double DoubleTalkCheck::active_threshold() const {
  return std::max(far_active_, std::min(kHumMargin * far_floor_, kHumShare * far_peak_));
}

double DoubleTalkCheck::far_reach() const {
  // Once the room's lag is known, what played since the spread before it has not reached the microphone:
  // a far end starting again after a pause of its hum would otherwise be judged for the room's delay
  // against the echo of the hum, which bounces over its prediction by as much as the raw test's margin.
  const std::size_t from = lag_ ? before_lag(*lag_, kSpreadBefore) : 0;
  double reach = tail_;
  for (std::size_t ago = from; ago < kMaxLagFrames + kSpreadAfter; ++ago)
    reach = std::max(reach, far_at(ago));
  return reach;
}

bool DoubleTalkCheck::wants_correlation(double near_energy, double residual_energy) const {
  // Where the capture was disturbed the residual's shape is wanted whatever its level and the canceller's
  // standing: only a shape clearly unlike the far end's tells a voice there.
  const bool disturbed = disturbed_left_ > 0 || saturated_;
  return lag_ && (enhancement_db_ >= kTrustedEnhancementDb || disturbed) &&
         residual_energy > kAbsoluteFloor &&
         (residual_energy > kUnlikeEchoShare * near_energy || disturbed) && far_reach() >= active_threshold();
}

void DoubleTalkCheck::capture_dropped() {
  disturbed_left_ = kDisturbedFrames + 1;
  dropped_out_ = true;
}

void DoubleTalkCheck::capture_saturated() { saturated_ = true; }

void DoubleTalkCheck::residual_voiced_apart() { voiced_apart_ = true; }

void DoubleTalkCheck::residual_shares_far_period() { shares_far_period_ = true; }

void DoubleTalkCheck::follow_leftover(double residual_energy, std::optional<double> echo_correlation) {
  // A frame whose shape was not measured (its residual far under the microphone) neither ends a run nor
  // extends it.
  const bool follows = follows_at(echo_correlation, kLeftoverCorrelation);
  if (follows) {
    run_level_ = leftover_run_ == 0 ? residual_energy : std::max(run_level_, residual_energy);
    ++leftover_run_;
  } else if (echo_correlation) {
    leftover_run_ = 0;
  }
  if (follows && leftover_run_ >= kLeftoverRunFrames) {
    leftover_left_ = kLeftoverHoldFrames;
    leftover_level_ = run_level_;
  } else if (leftover_left_ > 0) {
    --leftover_left_;
  }
  last_.after_leftover = leftover_left_ > 0 && residual_energy <= kLeftoverRise * leftover_level_;
}

void DoubleTalkCheck::take_louder_echo(double expected, double near_energy, double residual_energy,
                                       bool follows_far_end) {
  const bool removed =
      enhancement_db_ >= kTrustedEnhancementDb && residual_energy * kRemovedShare < near_energy;
  last_.louder_echo =
      last_.raw_user && (level_rise_left_ > 0 || follows_far_end || (!level_known_ && removed));
  if (!last_.louder_echo) return;
  last_.raw_user = false;
  // A reported rise reaches the far end a moment later, at the room's own return: nothing to relearn.
  if (!level_known_ && last_.within_reach && expected >= kFarFloorMargin * far_floor_) {
    return_ = std::max(return_, excess(near_energy, near_floor_) / expected);
    ratio_ = std::max(ratio_, excess(residual_energy, floor_) / expected);
  }
}

void DoubleTalkCheck::follow_reach() {
  reach_recent_ = (reach_recent_ << 1U) | (within_reach() ? 1U : 0U);
  const std::uint32_t window = (1U << (kResidualWindowFrames + 2)) - 1U;
  last_.within_reach = (reach_recent_ & window) == window;
}

bool DoubleTalkCheck::unlike_echo(double near_energy, double residual_energy,
                                  std::optional<double> echo_correlation) const {
  // Only where the echo heard is mostly what played around the lag: the room's tail returns what played
  // hundreds of milliseconds before, beyond the correlation's reach, which no residual of it follows there.
  // Nor in a hall, whose late reverberation fills the residual at every lag with what played long before;
  // and in a room with a tail, whose reverberation smears what the canceller leaves, only a residual that
  // follows the far end less closely. Nor a residual that is the room's noise the canceller let through.
  // Nor just after a reported rise, while the echo runs ahead of the far end the canceller is handed: what
  // it leaves of the echo then follows that far end no better than a voice does.
  // Nor a residual falling away with the echo (see kEchoFall). Just after a leftover that followed the far
  // end, only one that follows it as little as a voice does in a room with a tail (see kLeftoverHoldFrames).
  // Nor one under the canceller's usual leftover (see kUnderLeftover), nor one just after the far end came
  // back from a pause (see kFarPauseFrames).
  const bool dry = decay_ <= kDryDecay && !last_.after_leftover;
  return enhancement_db_ >= kTrustedEnhancementDb && level_rise_left_ == 0 && !last_.far_returned &&
         last_.within_reach && !last_.residual_fallen && decay_ <= kUnlikeEchoLongestDecay &&
         echo_correlation && *echo_correlation < (dry ? kVoiceCorrelation : kTailVoiceCorrelation) &&
         residual_energy > kAbsoluteFloor && residual_energy > kUnlikeEchoShare * near_energy &&
         residual_energy > kFloorMargin * floor_ &&
         residual_energy * kUnderLeftover >= near_energy * std::pow(10.0, -enhancement_db_ / 10.0);
}

DoubleTalkCheck::Verdict DoubleTalkCheck::confirm(bool user) {
  const Verdict verdict = judge_run(user);
  // With the speaker silent the residual's tests speak for the level by themselves (see
  // kSilentSpeakerFrames), but not its bounds alone (see Decision::bounds_alone).
  const bool residual_with_speaker_silent = last_.speaker_silent && !last_.bounds_alone &&
                                            ((last_.trusted && last_.residual_user) || last_.unlike_echo);
  if (!hearing_user()) {
    run_on_level_ = false;
  } else if (heard_over_echo() || (last_.residual_user && last_.unlike_echo) ||
             residual_with_speaker_silent) {
    run_on_level_ = true;
  }
  return verdict;
}

DoubleTalkCheck::Verdict DoubleTalkCheck::judge_run(bool user) {
  // The far end's own voice in the residual (see residual_shares_far_period): only the raw microphone can
  // still speak for the user.
  if (user && last_.shares_far_period && !last_.raw_user) user = false;
  // A run the saturation hold kept back is the user's once the residual is voiced apart: the voice's first
  // sound over the echo passes the tests, its vowel a few frames later shows its pitch, by when the tests
  // may no longer pass (the far end falls out of reach).
  bool voiced = false;
  if (apart_left_ > 0) {
    --apart_left_;
    voiced = last_.voiced_apart && user_hold_ == 0;
    if (voiced) apart_left_ = 0;
  }
  if (user || voiced) {
    // A canceller's stumble lasts a frame or two; a voice goes on. Only a run of such frames (or one
    // within the hold of a run) holds the frames after it for the user. The frames of a run that is not
    // yet confirmed are not echo either, so that a confirmed run's start reaches the segmenter unmarked.
    user_recent_ = (user_recent_ << 1U) | 1U;
    clear_recent_ = (clear_recent_ << 1U) | (last_.bounds_alone ? 0U : 1U);
    // A run whose frames passed only the residual's bounds, each following the far end a little, is the
    // canceller stumbling until a frame of it tells itself from the far end: it counts as echo meanwhile,
    // teaching nothing (see kResidualVoiceCorrelation).
    const bool unclear = !voiced && user_hold_ == 0 && (clear_recent_ & kUserWindowMask) == 0;
    if (unclear) {
      last_.echo = true;
      return Verdict::unlearned_echo;
    }
    if (!voiced && user_hold_ == 0 && std::popcount(user_recent_ & kUserWindowMask) < kUserConfirmFrames)
      return Verdict::user;
    constexpr std::uint32_t kLatestEight = 0xff;
    if (!voiced && user_hold_ == 0 && saturated_left_ > 0 && !last_.voiced_apart &&
        std::popcount(user_recent_ & kLatestEight) < kSaturatedConfirmFrames) {
      apart_left_ = kVoicedApartFrames;
      return Verdict::user;
    }
    last_.user_started = user_hold_ == 0;
    user_hold_ = kUserHoldFrames;
    return Verdict::user;
  }
  user_recent_ <<= 1U;
  clear_recent_ <<= 1U;
  // Frames among an unconfirmed run are echo, but teach nothing: the user's voice just under the bounds
  // would otherwise lift them out of its own way before its run is confirmed.
  const bool unconfirmed_run = (user_recent_ & kUserWindowMask) != 0;
  // Just after the user was heard their quieter frames are still theirs: neither echo nor to learn from.
  if (user_hold_ > 0) {
    --user_hold_;
    return Verdict::user;
  }
  last_.echo = true;
  return unconfirmed_run ? Verdict::unlearned_echo : Verdict::echo;
}

bool DoubleTalkCheck::learn_frame(double near_energy, double residual_energy,
                                  std::optional<double> echo_correlation) {
  last_.learning = true;
  last_.far_near = true;
  if (!lag_) {
    // Nothing is known yet: the frame is taken for echo and teaches the check.
    learn_envelopes(near_energy);
    ++active_frames_;
    search_lag();
    last_.echo = true;
    if (!lag_) return true;
    // The lag named with this frame: the frame goes on to teach the echo's loudness.
    const double expected = predicted(*lag_);
    last_.predicted = expected;
    follow_reach();
    if (expected >= far_active_ && level_moved_left_ == 0) --learning_left_;
    learn_levels(expected, near_energy, residual_energy, true);
    return true;
  }
  const double expected = predicted(*lag_);
  last_.predicted = expected;
  follow_reach();
  // While the check learns how loud the session's first echo is, the user may already be speaking (a
  // first reply is seconds long, and a user who barges in does so early). The levels learned so far say
  // little yet, but a residual the canceller left that does not follow the far end, once the canceller
  // has proved itself, is a voice of its own: the same shape test as after learning, which needs nothing
  // learned but the lag and the room's tail. And once the room's return has been learned from enough of
  // that echo, a microphone clearly above it is the user, as after learning, but for the speaker turned up
  // (see take_louder_echo). Its residual says nothing here: the canceller, young, stumbles as the user
  // starts and leaves as much of the echo as of the voice, so that the residual follows the far end more
  // often than not.
  // A later reply's learning takes everything for echo, as it always has: it starts from what the room
  // returned before, and is there for the canceller's stumbles as a reply starts (a leftover unlike the far
  // end among them) and for a speaker turned up between replies where no level is reported, whose louder
  // return it takes as it comes.
  if (first_learning_) {
    last_.trusted = enhancement_db_ >= kTrustedEnhancementDb;
    last_.echo_correlation = echo_correlation.value_or(-1.0);
    last_.unlike_echo = unlike_echo(near_energy, residual_energy, echo_correlation);
    if (return_settled()) {
      last_.raw_user = over_room_return(near_energy, expected);
      hold_back_the_room();
      take_louder_echo(expected, near_energy, residual_energy, false);
    } else {
      hold_back_the_room();
    }
  }
  const Verdict verdict = confirm(last_.unlike_echo || last_.raw_user);
  if (verdict == Verdict::user) {
    last_.echo = false;
    return false;
  }
  if (verdict == Verdict::unlearned_echo || last_.level_room) return true;
  learn_envelopes(near_energy);
  ++active_frames_;
  // Only frames that the echo reaches count: a reply's first frames precede its echo by the room's
  // delay, and in a room of 150 ms they would use up its learning before the echo is heard. Nor those just
  // after a reported change of the level, which teach it nothing (see learn_levels).
  if (expected >= far_active_ && level_moved_left_ == 0) --learning_left_;
  // The session's first levels take only what can be called echo: a residual whose shape was measured and
  // does not clearly follow the far end may be the start of a voice not yet confirmed (a voice that starts
  // shares its first frames with the echo, at 0.2 to 0.3), and taken as the echo's loudness it would raise
  // the bounds to the user's own level for seconds.
  const bool follows = !echo_correlation || *echo_correlation >= kLeftoverCorrelation;
  if (follows || !first_learning_) learn_levels(expected, near_energy, residual_energy, true);
  // The session's first learning lasts until it has taught the room's return: the moments after a reported
  // change of the level teach none, and a first reply whose volume was moved twice used up its learning in
  // them with the return taken from a single frame before the echo arrived, 20 dB low, which the raw test
  // then heard every later reply's echo over.
  if (learning_left_ == 0) {
    if (first_learning_ && !return_settled())
      learning_left_ = 1;
    else
      first_learning_ = false;
  }
  return true;
}

bool DoubleTalkCheck::capture_frame(double far_energy, double near_energy, double residual_energy,
                                    std::optional<double> echo_correlation) {
  last_ = Decision{};
  if (disturbed_left_ > 0) --disturbed_left_;
  last_.saturated = saturated_;
  saturated_ = false;
  last_.dropped_out = dropped_out_;
  dropped_out_ = false;
  last_.voiced_apart = voiced_apart_;
  voiced_apart_ = false;
  last_.shares_far_period = shares_far_period_;
  shares_far_period_ = false;
  last_.disturbed = disturbed_left_ > 0;
  last_.far = far_energy;
  last_.near = near_energy;
  last_.residual = residual_energy;
  remember_far(far_energy);
  last_.speaker_silent = speaker_silent_frames_ >= kSilentSpeakerFrames;
  follow_floors(near_energy, residual_energy);
  follow_tail(near_energy);
  if (level_rise_left_ > 0) --level_rise_left_;
  if (level_moved_left_ > 0) --level_moved_left_;
  follow_course(near_energy, residual_energy);

  // Anything of the far end within reach of the microphone frame: the room may be returning it.
  if (far_reach() < active_threshold()) {
    ++far_out_frames_;
    return false;
  }
  last_.far_active = true;
  if (far_out_frames_ >= kFarPauseFrames)
    return_left_ = kReturnFrames;
  else if (return_left_ > 0)
    --return_left_;
  far_out_frames_ = 0;
  last_.far_returned = return_left_ > 0;

  if (!lag_ || learning_left_ > 0) return learn_frame(near_energy, residual_energy, echo_correlation);
  const double expected = predicted(*lag_);
  last_.predicted = expected;
  // The far end counts as heard where the echo the room returns of it would stand above the microphone's
  // noise: a speaker the microphone does not hear makes the user's onset no harder.
  last_.far_near = expected >= far_active_ && return_ * expected > kFloorMargin * near_floor_;
  // A microphone saturated by the echo, not by a voice (see capture_saturated and kSaturatedHoldFrames).
  if (saturated_left_ > 0) --saturated_left_;
  if (last_.saturated && near_energy <= kRawMargin * return_ * expected && user_hold_ == 0 &&
      (user_recent_ & kUserWindowMask) == 0)
    saturated_left_ = kSaturatedHoldFrames + 1;
  if (last_.saturated && follows_at(echo_correlation, kLeftoverCorrelation) &&
      near_energy <= kRawMargin * return_ * expected) {
    disturbed_left_ = kDisturbedFrames;
    last_.disturbed = true;
  }
  last_.raw_user = over_room_return(near_energy, expected);
  const double residual_bound = ratio_ * expected + kFloorMargin * floor_;
  // A residual far under the echo the room returns is the canceller's leftover, never a voice worth
  // stopping the character for: the canceller's noise suppression leaves most echo frames near digital
  // silence, so the ratio learned from them says little, and its stumbles (in a room of 150 ms, where it
  // converges least) still leave 15 dB and more under the echo for several frames. A user who speaks
  // into the echo is as loud as the echo or nearly.
  // And a residual that follows the far end is the canceller's leftover however loud it is (for these
  // bounds, one that follows it a little less already: see kResidualVoiceCorrelation).
  const bool follows_far_end = follows_at(echo_correlation, kLeftoverCorrelation);
  // Where the echo heard is mostly the room's tail (a pause in the far end, its end), the canceller's filter
  // does not reach it and its residual is the tail itself: only the microphone's level can tell a voice.
  // The residual's shape is taken over its last frames: each of them must have been within reach, and the
  // two before them, while the canceller takes up a far end that starts again after a pause.
  follow_reach();
  // Nor one that falls away with the echo (see kEchoFall), nor, just after the capture was disturbed (see
  // capture_dropped) or a leftover that followed the far end (see kLeftoverHoldFrames), one whose shape is
  // not clearly unlike the far end's.
  follow_leftover(residual_energy, echo_correlation);
  const bool unlike_far_end =
      echo_correlation &&
      *echo_correlation < (last_.after_leftover ? kTailVoiceCorrelation : kVoiceCorrelation);
  last_.residual_user = last_.within_reach && !last_.residual_fallen &&
                        ((!last_.disturbed && !last_.after_leftover) || unlike_far_end) &&
                        residual_energy > kDoubleTalkMargin * residual_bound &&
                        residual_energy > kAbsoluteFloor &&
                        residual_energy > kResidualEchoShare * return_ * expected &&
                        !follows_at(echo_correlation, kResidualVoiceCorrelation);
  // The residual is trusted while the canceller has kept its enhancement high, and the echo it left in
  // this reply so far stands well under what the room returns.
  // Not within the window after a reported rise, though the canceller may show its enhancement there:
  // the echo then runs ahead of the far end it is set against, and its residual ahead of the ratio.
  last_.trusted = enhancement_db_ >= kTrustedEnhancementDb && level_rise_left_ == 0;
  // Under those bounds, a residual near the microphone's level that does not follow the far end is a
  // voice of its own: the user speaking softly under a loud echo.
  last_.echo_correlation = echo_correlation.value_or(-1.0);
  last_.unlike_echo = unlike_echo(near_energy, residual_energy, echo_correlation);
  hold_back_the_room();
  // The microphone standing clearly above anything the room returns is the user whatever the canceller
  // does. Where the echo is as loud as the user the microphone rarely stands that high, so a canceller
  // that has proved itself speaks for the user too; one that has not (converging, or stumbling) cannot.
  // A microphone over the room's return whose excess the canceller took away, or left as a residual that
  // follows the far end, is the far end's own sound: the speaker was turned up. The user's voice is in no
  // reference and passes the canceller. The return is learned again at once from it.
  // Where the sound server reports the speaker's level, the far end already carries it; just after a
  // reported rise the echo runs ahead of it (the server turns up what it already holds) while the canceller
  // is not trusted, so a louder microphone is taken for that until the far end catches up.
  // A residual that follows the far end says so whether the level is reported or not: the user's voice
  // follows nothing that played. (Where the level is reported the return is not learned again from it: the
  // far end carries the level already, and the room is only returning it louder for a moment.)
  take_louder_echo(expected, near_energy, residual_energy, follows_far_end);
  const bool user = last_.raw_user || (last_.trusted && last_.residual_user) || last_.unlike_echo;
  last_.bounds_alone = user && !last_.raw_user && !last_.unlike_echo &&
                       follows_at(echo_correlation, kVoiceCorrelation) &&
                       enhancement_db_ < kLooseEnhancementDb;
  const Verdict verdict = confirm(user);
  if (verdict == Verdict::user) return false;
  // Nor does a frame held back as the room's noise: it may be a voice after all.
  if (verdict == Verdict::unlearned_echo || last_.level_room) return true;
  // Only the character's own echo teaches the check: the user's voice has nothing to do with the far end,
  // and learning from it would move the lag and raise the expected echo to the user's level.
  learn_envelopes(near_energy);
  follow_lag();
  learn_levels(expected, near_energy, residual_energy, false);
  return true;
}

EchoStage::EchoStage(std::unique_ptr<audio::EchoCanceller> canceller,
                     util::Receiver<audio::RenderChunk>& reference)
    : canceller_(std::move(canceller)), reference_(reference) {}

void EchoStage::discard_reference() {
  while (reference_.try_receive()) {
  }
  render_.clear();
  render_position_.reset();
  timeline_begin_.reset();
  timeline_end_.reset();
  far_periods_.fill(FarPeriod{});
}

void EchoStage::restart_streams() {
  discard_reference();
  capture_.clear();
  capture_anchored_ = false;
}

void EchoStage::start_reply() { double_talk_.start_reply(); }

std::chrono::milliseconds EchoStage::canceller_delay() const {
  return std::chrono::milliseconds(delay_samples_ / 16);
}

void EchoStage::lay_out(std::int64_t position, const std::array<float, kEchoFrameSamples>& frame) {
  const auto slot = [](std::int64_t p) {
    const auto n = static_cast<std::int64_t>(kTimelineSamples);
    return static_cast<std::size_t>(((p % n) + n) % n);
  };
  std::int64_t written_from = position;
  if (!timeline_end_) {
    timeline_begin_ = position;
  } else if (position > *timeline_end_) {
    // Nothing played in between: the gap is silence (at most the whole time line needs clearing).
    const std::int64_t from =
        std::max(*timeline_end_, position - static_cast<std::int64_t>(kTimelineSamples));
    for (std::int64_t p = from; p < position; ++p) timeline_[slot(p)] = 0.0f;
    written_from = from;
  } else if (position < *timeline_begin_) {
    timeline_begin_ = position;
  }
  for (auto& searched : far_periods_) {
    if (searched.end > written_from &&
        searched.end - static_cast<std::int64_t>(kPeriodWindow) < position + kFrame)
      searched = FarPeriod{};
  }
  for (std::size_t i = 0; i < kEchoFrameSamples; ++i)
    timeline_[slot(position + static_cast<std::int64_t>(i))] = frame[i];
  timeline_end_ = position + kFrame;
  timeline_begin_ = std::max(*timeline_begin_, *timeline_end_ - static_cast<std::int64_t>(kTimelineSamples));
}

void EchoStage::read(std::int64_t position, std::span<float> frame) const {
  const auto n = static_cast<std::int64_t>(kTimelineSamples);
  for (std::size_t i = 0; i < frame.size(); ++i) {
    const std::int64_t p = position + static_cast<std::int64_t>(i);
    const bool laid_out = timeline_end_ && p >= *timeline_begin_ && p < *timeline_end_;
    frame[i] = laid_out ? timeline_[static_cast<std::size_t>(((p % n) + n) % n)] : 0.0f;
  }
}

Result<CleanedAudio> EchoStage::process(const std::vector<std::int16_t>& samples,
                                        std::optional<TimePoint> heard_at) {
  if (heard_at) {
    // The dates jitter; the microphone is one unbroken stream unless a date moves clearly away from where
    // the samples before put it (a lost batch, a restarted capture).
    const std::int64_t measured = position_of(*heard_at) - static_cast<std::int64_t>(capture_.size());
    const std::int64_t expected = capture_end_ - static_cast<std::int64_t>(capture_.size());
    if (!capture_anchored_ || !capture_dated_ || distance(measured, expected) > kJoinSamples) {
      if (capture_anchored_ && capture_dated_) skip_capture(measured - expected);
      capture_end_ = measured + static_cast<std::int64_t>(capture_.size());
    }
    capture_anchored_ = true;
    capture_dated_ = true;
  } else {
    capture_dated_ = false;
  }
  if (auto r = take_reference(); !r) return r.error();
  capture_.insert(capture_.end(), samples.begin(), samples.end());
  capture_end_ += static_cast<std::int64_t>(samples.size());

  CleanedAudio cleaned;
  std::array<float, kEchoFrameSamples> heard{};
  std::array<float, kEchoFrameSamples> far_end{};
  std::array<float, kEchoFrameSamples> in{};
  std::array<float, kEchoFrameSamples> out{};
  while (capture_.size() >= kEchoFrameSamples) {
    const std::int64_t at = next_capture_position();
    // What played as the microphone heard this frame, for the check; and the same less the room's delay,
    // for the canceller.
    read(at, heard);
    read(at - delay_samples_, far_end);
    const bool silent = std::all_of(far_end.begin(), far_end.end(), [](float x) { return x == 0.0f; });
    if (auto r = canceller_->handle_render_frame(far_end); !r) {
      return fail((silent ? "echo silence processing failed: " : "echo reference processing failed: ") +
                  r.error().message);
    }
    for (std::size_t i = 0; i < kEchoFrameSamples; ++i) in[i] = sample_to_float(capture_[i]);
    const auto frame_begin = capture_.begin();
    const auto frame_end = capture_.begin() + kFrame;
    // A room heard a moment ago (the check's latest frame) does not fall to digital silence within a frame:
    // the capture dropped out (a device or stream that stalled), while a room that is silent stays so.
    const bool zeros = std::all_of(frame_begin, frame_end, [](std::int16_t x) { return x == 0; });
    dropped_out_ = zeros && (dropped_out_ || double_talk_.last().near > DoubleTalkCheck::kAbsoluteFloor);
    const bool saturated = std::any_of(frame_begin, frame_end, [](std::int16_t x) {
      return x >= kSaturatedSample || x <= -kSaturatedSample;
    });
    if (dropped_out_) double_talk_.capture_dropped();
    if (saturated) double_talk_.capture_saturated();
    capture_.erase(capture_.begin(), capture_.begin() + kFrame);
    if (auto r = canceller_->process_capture_frame(in, false, out); !r) {
      return fail("microphone echo processing failed: " + r.error().message);
    }
    // The residual before the canceller's gain control: the gain, chosen by the control itself, would lift
    // a quiet microphone's residual above the microphone and move it from frame to frame.
    const auto* residual = canceller_->residual();
    const double residual_energy = residual ? mean_square(*residual) : mean_square(out);
    std::copy(residual_window_.begin() + kFrame, residual_window_.end(), residual_window_.begin());
    std::copy_n(residual ? residual->begin() : out.begin(), kEchoFrameSamples,
                residual_window_.end() - kFrame);
    if (double_talk_.wants_periodicity() && residual_voiced_apart(at)) double_talk_.residual_voiced_apart();
    const double near_energy = mean_square(in);
    const bool wants_shape = double_talk_.wants_correlation(near_energy, residual_energy);
    // Where the residual's shape is wanted its pitch can tell the far end's own voice too.
    if (wants_shape && residual_shares_far_period(at)) double_talk_.residual_shares_far_period();
    const std::optional<double> correlation = wants_shape ? residual_echo_correlation() : std::nullopt;
    const bool echo =
        double_talk_.capture_frame(mean_square(heard), near_energy, residual_energy, correlation);
    for (const float x : out) cleaned.samples.push_back(float_to_sample(x));
    const auto& decided = double_talk_.last();
    const std::uint8_t mark = echo                            ? kEchoMark
                              : !decided.far_near             ? 0
                              : !double_talk_.hearing_user()  ? kFarEndMark
                              : double_talk_.heard_on_level() ? kUserMark
                                                              : kUserByResidualMark;
    cleaned.echo.insert(cleaned.echo.end(), kEchoFrameSamples, mark);
    follow_room_delay();
    log_now_and_then();
  }
  return cleaned;
}

void EchoStage::skip_capture(std::int64_t samples) {
  // Batches the voice thread fell too far behind to keep (or a capture restarted on the same stream):
  // the check's history goes on through the frames that were not heard, with what played meanwhile, and
  // the canceller, whose streams jumped, is not trusted until it has shown its enhancement again.
  double_talk_.restart_canceller();
  if (samples <= 0) return;
  const std::int64_t lost = std::min<std::int64_t>(samples / kFrame, DoubleTalkCheck::kHistoryFrames);
  std::array<float, kEchoFrameSamples> heard{};
  const std::int64_t from = next_capture_position() + samples - lost * kFrame;
  for (std::int64_t i = 0; i < lost; ++i) {
    read(from + i * kFrame, heard);
    double_talk_.frame_lost(mean_square(heard));
  }
  logging::log_debug(kLogTarget, fmt::format("local_speech event=echo_capture_gap lost_ms={}", samples / 16));
}

// The residual's window serves both its correlation with the far end and the pitch search.
static_assert(kPeriodWindow >= DoubleTalkCheck::kResidualWindowFrames * kEchoFrameSamples);

double periodicity(std::span<const float> window, int period) {
  if (period < 0) return 0.0;
  const auto span = static_cast<std::size_t>(kPeriodSpan);
  const auto shift = static_cast<std::size_t>(period);
  if (window.size() < span + shift) return 0.0;
  double cross = 0.0, first = 0.0, second = 0.0;
  for (std::size_t i = 0; i < span; ++i) {
    const double a = window[i];
    const double b = window[i + shift];
    cross += a * b;
    first += a * a;
    second += b * b;
  }
  return first > 0.0 && second > 0.0 ? cross / std::sqrt(first * second) : 0.0;
}

Period strongest_period(std::span<const float> window) {
  Period best{kShortestPeriod, -1.0};
  for (int period = kShortestPeriod; period <= kLongestPeriod; ++period) {
    const double r = periodicity(window, period);
    if (r > best.strength) best = {period, r};
  }
  constexpr double kNearlyAsStrong = 0.85;
  for (int fraction = 2; fraction <= 4; ++fraction) {
    const int around = best.samples / fraction;
    if (around < kShortestPeriod) break;
    Period near{around, -1.0};
    for (int period = around - 2; period <= around + 2; ++period) {
      const double r = periodicity(window, period);
      if (r > near.strength) near = {period, r};
    }
    if (near.strength >= kNearlyAsStrong * best.strength) best = near;
  }
  return best;
}

Period EchoStage::far_period(std::int64_t at, std::size_t lag) const {
  std::array<float, kPeriodWindow> played{};
  const auto window = static_cast<std::int64_t>(played.size());
  Period far{kShortestPeriod, -1.0};
  for (std::int64_t d = -1; d <= 2; ++d) {
    const std::int64_t end = at - (static_cast<std::int64_t>(lag) + d) * kFrame + kFrame;
    auto& searched = far_periods_[static_cast<std::size_t>(((end / kFrame) % 8 + 8) % 8)];
    Period p;
    if (searched.end == end) {
      p = searched.period;
    } else {
      read(end - window, played);
      p = strongest_period(played);
      // Only a window laid out whole is kept: the rest of it may still arrive.
      if (timeline_begin_ && timeline_end_ && end - window >= *timeline_begin_ && end <= *timeline_end_)
        searched = FarPeriod{end, p};
    }
    if (p.strength > far.strength) far = p;
  }
  return far;
}

double EchoStage::residual_periodicity_near(int period) const {
  double strength = 0.0;
  for (int p = period - 3; p <= period + 3; ++p) {
    if (p >= kShortestPeriod && p <= kLongestPeriod)
      strength = std::max(strength, periodicity(residual_window_, p));
  }
  return strength;
}

bool EchoStage::residual_voiced_apart(std::int64_t at) const {
  const std::optional<std::size_t> lag = double_talk_.lag();
  if (!lag) return false;
  const Period voice = strongest_period(residual_window_);
  if (voice.strength < DoubleTalkCheck::kVoicedPeriodicity) return false;
  return residual_periodicity_near(far_period(at, *lag).samples) < DoubleTalkCheck::kSharedPeriodicity;
}

bool EchoStage::residual_shares_far_period(std::int64_t at) const {
  const std::optional<std::size_t> lag = double_talk_.lag();
  if (!lag) return false;
  const Period far = far_period(at, *lag);
  return far.strength >= DoubleTalkCheck::kVoicedPeriodicity &&
         residual_periodicity_near(far.samples) >= DoubleTalkCheck::kLeakedPeriodicity;
}

std::optional<double> EchoStage::residual_echo_correlation() const {
  const std::size_t lag = double_talk_.lag().value_or(0);
  const std::size_t first = before_lag(lag, DoubleTalkCheck::kCorrelationBefore);
  const std::size_t last = lag + DoubleTalkCheck::kCorrelationAfter + 1;
  // What played as the residual's frames and the longest lag before them were heard, from the time line;
  // until the far end has been laid out that far back, nothing can be said of the residual's shape.
  const auto correlated = std::span<const float>(residual_window_)
                              .last(DoubleTalkCheck::kResidualWindowFrames * kEchoFrameSamples);
  std::vector<float> line(last * kEchoFrameSamples + correlated.size());
  const std::int64_t from = next_capture_position() - static_cast<std::int64_t>(line.size());
  if (!timeline_begin_ || *timeline_begin_ > from) return std::nullopt;
  read(from, line);
  return far_end_correlation(correlated, line, first * kEchoFrameSamples, last * kEchoFrameSamples);
}

void EchoStage::follow_room_delay() {
  const auto lag = double_talk_.lag();
  if (!lag) return;
  // The canceller's own filter covers short rooms; moving the reference under it costs it a new start, so
  // it is moved only for a room's delay beyond that reach.
  const std::int64_t room = static_cast<std::int64_t>(*lag) * kFrame;
  const std::int64_t target = room >= kOwnReachSamples ? room - kDelayMarginSamples : 0;
  // The canceller's filter starts at the delay reported to it: what the reference's delay leaves of the
  // room's, less a frame for the lag's own resolution.
  canceller_->set_echo_delay_ms(static_cast<int>(std::max<std::int64_t>(0, room - target - kFrame) / 16));
  if (distance(target, delay_samples_) < kFrame) return;
  delay_samples_ = target;
  // The canceller starts over on the moved reference: until it has shown its enhancement again, its
  // residual says nothing.
  double_talk_.restart_canceller();
  logging::log_debug(kLogTarget, fmt::format("local_speech event=echo_delay delay_ms={} lag_ms={}",
                                             delay_samples_ / 16, *lag * 10));
}

void EchoStage::log_now_and_then() {
  const auto& d = double_talk_.last();
  if (d.user_started) {
    logging::log_debug(
        kLogTarget,
        fmt::format("local_speech event=double_talk decision=user far_db={:.1f} near_db={:.1f} "
                    "residual_db={:.1f} predicted_db={:.1f} return_db={:.1f} ratio_db={:.1f} "
                    "enhancement_db={:.1f} trusted={} raw_user={} residual_user={} unlike_echo={} "
                    "echo_correlation={:.2f} lag_ms={} tail_db={:.1f} decay_db={:.2f} floor_db={:.1f} "
                    "near_floor_db={:.1f} rise_db={:.1f} saturated={} disturbed={} after_leftover={} "
                    "voiced_apart={} shares_far_period={} far_returned={} speaker_silent={}",
                    db(d.far), db(d.near), db(d.residual), db(d.predicted), db(double_talk_.echo_return()),
                    db(double_talk_.echo_ratio()), double_talk_.enhancement_db(), d.trusted, d.raw_user,
                    d.residual_user, d.unlike_echo, d.echo_correlation, double_talk_.lag().value_or(0) * 10,
                    db(double_talk_.tail()), db(double_talk_.tail_decay()), db(double_talk_.residual_floor()),
                    db(double_talk_.near_floor()), db(d.rise), d.saturated, d.disturbed, d.after_leftover,
                    d.voiced_apart, d.shares_far_period, d.far_returned, d.speaker_silent));
  }
  if (d.louder_echo && (++louder_since_log_ % kReportFrames) == 1) {
    logging::log_debug(
        kLogTarget,
        fmt::format("local_speech event=double_talk decision=louder_echo near_db={:.1f} "
                    "residual_db={:.1f} predicted_db={:.1f} return_db={:.1f} echo_correlation={:.2f}",
                    db(d.near), db(d.residual), db(d.predicted), db(double_talk_.echo_return()),
                    d.echo_correlation));
  }
  if (!d.far_active) return;
  if (++frames_since_log_ < kReportFrames) return;
  frames_since_log_ = 0;
  logging::log_debug(
      kLogTarget,
      fmt::format("local_speech event=echo_canceller delay_ms={} lag_ms={} enhancement_db={:.1f} "
                  "return_db={:.1f} ratio_db={:.1f} floor_db={:.1f} decay_db={:.2f} learning={}",
                  delay_samples_ / 16,
                  double_talk_.lag() ? fmt::format("{}", *double_talk_.lag() * 10) : std::string("none"),
                  double_talk_.enhancement_db(), db(double_talk_.echo_return()),
                  db(double_talk_.echo_ratio()), db(double_talk_.residual_floor()),
                  db(double_talk_.tail_decay()), double_talk_.learning()));
}

Result<void> EchoStage::take_reference() {
  while (auto chunk = reference_.try_receive()) {
    if (chunk->sample_rate != rate_ || chunk->channels != channels_) {
      render_.clear();
      render_position_.reset();
      rate_ = chunk->sample_rate;
      channels_ = chunk->channels;
    }
    const std::size_t width = std::max<std::size_t>(channels_, 1);
    const std::size_t rate = std::max<std::uint32_t>(rate_, 1);
    // Where the accumulated reference puts this chunk's first sample, in 16 kHz samples.
    const auto chunk_position = [&] {
      return *render_position_ +
             static_cast<std::int64_t>(render_.size() / width * audio::kEchoSampleRate / rate);
    };
    // Dates count only where the microphone's are there too: the two must be on one clock.
    if (chunk->heard_at && capture_dated_) {
      const std::int64_t dated = position_of(*chunk->heard_at);
      if (render_.empty()) {
        render_position_ = dated;
      } else if (!render_position_ || distance(dated, chunk_position()) > kJoinSamples) {
        // A new stream (a reopened speaker, or one after a gap): what was left of the old one is dropped.
        render_.clear();
        render_position_ = dated;
      }
    } else if (render_.empty()) {
      render_position_.reset();
    }
    if (chunk->level_reported) {
      // A change of more than 1 dB: the speaker turned up or down.
      // Before the first report the reference was handed over as it came, at full level.
      const double before = reference_level_.value_or(1.0);
      const bool rose = chunk->level > before * 1.122;
      const bool fell = chunk->level * 1.122 < before;
      // The far end at the new level starts with this chunk: where it is dated, that is when the echo
      // stops running ahead of (or behind) the far end it is set against, but for the room's lag. Through
      // a real sound server it plays 50 to 80 ms after the microphone frame to come (the stream's
      // buffer); undated, the moment takes the fixed kLevelRiseFrames (250 ms).
      std::uint64_t heard_in = DoubleTalkCheck::kLevelRiseFrames;
      if (chunk->heard_at && capture_dated_ && render_position_) {
        const std::int64_t ahead = chunk_position() - next_capture_position();
        heard_in = static_cast<std::uint64_t>(std::max<std::int64_t>(0, (ahead + kFrame - 1) / kFrame));
      }
      double_talk_.level_reported(chunk->level, rose, rose || fell, heard_in);
      reference_level_ = chunk->level;
    }
    render_.insert(render_.end(), chunk->samples.begin(), chunk->samples.end());
    // One 10 ms block of the reference's own format.
    const std::size_t block = width * std::max<std::size_t>(rate_ / 100, 1);
    while (render_.size() >= block) {
      const std::vector<std::int16_t> interleaved(render_.begin(),
                                                  render_.begin() + static_cast<std::ptrdiff_t>(block));
      render_.erase(render_.begin(), render_.begin() + static_cast<std::ptrdiff_t>(block));
      std::vector<std::int16_t> frame =
          resample_i16(downmix_to_mono(interleaved, channels_), rate_, audio::kEchoSampleRate);
      frame.resize(kEchoFrameSamples, 0);
      std::array<float, kEchoFrameSamples> far_end{};
      std::transform(frame.begin(), frame.end(), far_end.begin(), sample_to_float);
      std::int64_t at = 0;
      if (render_position_) {
        at = *render_position_;
        *render_position_ += kFrame;
        // Within a stream the reference stays unbroken however its dates jitter.
        if (timeline_end_ && distance(at, *timeline_end_) <= kJoinSamples) at = *timeline_end_;
      } else {
        // Undated: the reference is taken to play as it comes, from the next microphone frame on.
        at = std::max(timeline_end_.value_or(std::numeric_limits<std::int64_t>::min()),
                      next_capture_position());
      }
      lay_out(at, far_end);
    }
  }
  return {};
}

}  // namespace nuvel::runtime::local_speech
