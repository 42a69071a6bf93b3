#include "agent/speech/local_speech/echo_stage.hpp"

#include <algorithm>
#include <cmath>

#include "agent/speech/local_speech/resample.hpp"
#include "agent/speech/local_speech/sample_format.hpp"

namespace nuvel::runtime::local_speech {
namespace {

using audio::kEchoFrameSamples;

double mean_square(std::span<const float> frame) {
  double sum = 0.0;
  for (const float x : frame) sum += static_cast<double>(x) * x;
  return frame.empty() ? 0.0 : sum / static_cast<double>(frame.size());
}

}  // namespace

double DoubleTalkCheck::predicted(std::size_t lag) const {
  double level = 0.0;
  const std::size_t first = lag > kSpreadBefore ? lag - kSpreadBefore : 0;
  for (std::size_t ago = first; ago <= lag + kSpreadAfter && ago < kHistory; ++ago)
    level = std::max(level, far_at(ago));
  return level;
}

std::size_t DoubleTalkCheck::best_lag() const {
  return static_cast<std::size_t>(std::max_element(covariance_.begin(), covariance_.end()) -
                                  covariance_.begin());
}

double DoubleTalkCheck::excess(double residual_energy) const {
  return std::max(0.0, residual_energy - kFloorMargin * floor_);
}

void DoubleTalkCheck::learn_envelopes(double near_energy) {
  constexpr double kFloor = 1e-10;
  constexpr double kMeanRate = 0.01;
  constexpr double kCovarianceRate = 0.02;
  const double log_near = std::log10(near_energy + kFloor);
  mean_far_ += (log_far_[(next_ + kHistory - 1) % kHistory] - mean_far_) * kMeanRate;
  mean_near_ += (log_near - mean_near_) * kMeanRate;
  for (std::size_t lag = 0; lag < kMaxLagFrames; ++lag) {
    const double far_log = log_far_[(next_ + kHistory - 1 - lag) % kHistory];
    covariance_[lag] +=
        ((log_near - mean_near_) * (far_log - mean_far_) - covariance_[lag]) * kCovarianceRate;
  }
}

void DoubleTalkCheck::follow_lag() {
  const std::size_t best = best_lag();
  if (best + 1 >= *lag_ && best <= *lag_ + 1) {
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

bool DoubleTalkCheck::capture_frame(double far_energy, double near_energy, double residual_energy) {
  constexpr double kFloor = 1e-10;
  // The residual's floor: its quietest recent level, rising slowly (about 1 dB a second) when the room
  // gets noisier.
  floor_ = residual_energy < floor_ ? std::max(residual_energy, kFloor) : floor_ * 1.0023;
  far_[next_] = far_energy;
  log_far_[next_] = std::log10(far_energy + kFloor);
  next_ = (next_ + 1) % kHistory;

  // Anything of the far end within reach of the microphone frame: the room may be returning it.
  double reach = 0.0;
  for (std::size_t ago = 0; ago < kMaxLagFrames + kSpreadAfter; ++ago) reach = std::max(reach, far_at(ago));
  if (reach < kFarActiveEnergy) return false;

  if (!lag_ || learning_left_ > 0) {
    // Nothing is known of the room yet: the frame is taken for echo and teaches the check.
    learn_envelopes(near_energy);
    if (++active_frames_ >= kLearningFrames && !lag_) lag_ = best_lag();
    if (lag_) {
      --learning_left_;
      const double expected = predicted(*lag_);
      if (expected >= kFarActiveEnergy) ratio_ = std::max(ratio_, excess(residual_energy) / expected);
    }
    return true;
  }
  const double expected = predicted(*lag_);
  if (residual_energy > kDoubleTalkMargin * (ratio_ * expected + kFloorMargin * floor_)) {
    user_hold_ = kUserHoldFrames;
    return false;
  }
  // Just after the user was heard their quieter frames are still theirs: neither echo nor to learn from.
  if (user_hold_ > 0) {
    --user_hold_;
    return false;
  }
  // Only the character's own echo teaches the check: the user's voice has nothing to do with the far end,
  // and learning from it would move the lag and raise the expected echo to the user's level.
  learn_envelopes(near_energy);
  follow_lag();
  if (expected >= kFarActiveEnergy)
    ratio_ = std::max(excess(residual_energy) / expected, ratio_ * kRatioDecay);
  return true;
}

EchoStage::EchoStage(std::unique_ptr<audio::EchoCanceller> canceller,
                     util::Receiver<audio::RenderChunk>& reference)
    : canceller_(std::move(canceller)), reference_(reference) {}

void EchoStage::discard_reference() {
  while (reference_.try_receive()) {
  }
  render_.clear();
  pending_far_energy_.clear();
}

void EchoStage::restart_streams() {
  discard_reference();
  capture_.clear();
}

Result<CleanedAudio> EchoStage::process(const std::vector<std::int16_t>& samples) {
  if (auto r = take_reference(); !r) return r.error();
  capture_.insert(capture_.end(), samples.begin(), samples.end());
  CleanedAudio cleaned;
  std::array<float, kEchoFrameSamples> in{};
  std::array<float, kEchoFrameSamples> out{};
  while (capture_.size() >= kEchoFrameSamples) {
    double far_energy = 0.0;
    if (!pending_far_energy_.empty()) {
      far_energy = pending_far_energy_.front();
      pending_far_energy_.pop_front();
    } else {
      const std::array<float, kEchoFrameSamples> silence{};
      if (auto r = canceller_->handle_render_frame(silence); !r) {
        return fail("echo silence processing failed: " + r.error().message);
      }
    }
    for (std::size_t i = 0; i < kEchoFrameSamples; ++i) in[i] = sample_to_float(capture_[i]);
    capture_.erase(capture_.begin(), capture_.begin() + kEchoFrameSamples);
    if (auto r = canceller_->process_capture_frame(in, false, out); !r) {
      return fail("microphone echo processing failed: " + r.error().message);
    }
    const bool echo = double_talk_.capture_frame(far_energy, mean_square(in), mean_square(out));
    for (const float x : out) cleaned.samples.push_back(float_to_sample(x));
    cleaned.echo.insert(cleaned.echo.end(), kEchoFrameSamples, echo ? 1 : 0);
  }
  return cleaned;
}

Result<void> EchoStage::take_reference() {
  while (auto chunk = reference_.try_receive()) {
    if (chunk->sample_rate != rate_ || chunk->channels != channels_) {
      render_.clear();
      rate_ = chunk->sample_rate;
      channels_ = chunk->channels;
    }
    render_.insert(render_.end(), chunk->samples.begin(), chunk->samples.end());
    // One 10 ms block of the reference's own format.
    const std::size_t block = std::max<std::size_t>(channels_, 1) * std::max<std::size_t>(rate_ / 100, 1);
    while (render_.size() >= block) {
      const std::vector<std::int16_t> interleaved(render_.begin(),
                                                  render_.begin() + static_cast<std::ptrdiff_t>(block));
      render_.erase(render_.begin(), render_.begin() + static_cast<std::ptrdiff_t>(block));
      std::vector<std::int16_t> frame =
          resample_i16(downmix_to_mono(interleaved, channels_), rate_, audio::kEchoSampleRate);
      frame.resize(kEchoFrameSamples, 0);
      std::array<float, kEchoFrameSamples> far_end{};
      std::transform(frame.begin(), frame.end(), far_end.begin(), sample_to_float);
      if (auto r = canceller_->handle_render_frame(far_end); !r) {
        return fail("echo reference processing failed: " + r.error().message);
      }
      pending_far_energy_.push_back(mean_square(far_end));
    }
  }
  return {};
}

}  // namespace nuvel::runtime::local_speech
