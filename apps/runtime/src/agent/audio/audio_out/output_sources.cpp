/*
 * Feeds a block's samples to the puller one at a time while counting them off and deriving mouth
 * values from them. A pull enters the metered source, passes down through its inner source and
 * comes back as a sample, which then joins a frame and a window. The generation links both sides:
 * it is registered as pending, becomes active at a first sample, and only then may publish values.
 * Registration must therefore precede the first pull.
 */
#include "agent/audio/audio_out/output_sources.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace nuvel::runtime::audio_out {

namespace {

// Meter shape: the silence floor, the sign dead band and the smoothing factors of the mouth values.
constexpr double kSilenceRms = 0.012;
// Level reaches full scale at an RMS of 0.012 + 0.188 = 0.2.
constexpr double kLevelSpan = 0.188;
constexpr float kSignDeadBand = 0.004f;
constexpr float kSilenceOpenDecay = 0.38f;
constexpr float kSilenceFormDecay = 0.42f;
constexpr float kSnapToZero = 0.001f;
constexpr float kOpenRise = 0.72f;
constexpr float kOpenFall = 0.5f;
constexpr float kFormFollow = 0.32f;

// std::clamp passes NaN through, because its comparisons are all false, so values go through here
// before clamping.
float finite_or_zero(float value) { return std::isfinite(value) ? value : 0.0f; }

}  // namespace

// Generations start at 1, and nothing resets the counter, so a source left over from an earlier
// stream cannot match a later one.
std::uint64_t PlaybackState::register_generation() {
  std::lock_guard lock(mutex_);
  ++counter_;
  pending_.insert(counter_);
  return counter_;
}

void PlaybackState::clear() {
  std::lock_guard lock(mutex_);
  active_.reset();
  pending_.clear();
  mouth_open_ = 0.0f;
  mouth_form_ = 0.0f;
}

// Only a pending generation survives. One that was already active is dropped too, and its sources
// can no longer activate or publish.
void PlaybackState::retain_only(std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  const bool kept = pending_.contains(generation);
  active_.reset();
  pending_.clear();
  if (kept) pending_.insert(generation);
  mouth_open_ = 0.0f;
  mouth_form_ = 0.0f;
}

void PlaybackState::remove_pending(std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  pending_.erase(generation);
}

bool PlaybackState::activate(std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  // Later blocks of the same stream take this path, so the mouth values are not reset between
  // blocks.
  if (active_ == generation) return true;
  if (pending_.erase(generation) == 0) return false;
  active_ = generation;
  mouth_open_ = 0.0f;
  mouth_form_ = 0.0f;
  return true;
}

void PlaybackState::set_meter(std::uint64_t generation, float mouth_open, float mouth_form) {
  std::lock_guard lock(mutex_);
  // Keeps a source whose stream was cleared or replaced from overwriting the current values.
  if (active_ != generation) return;
  mouth_open_ = std::clamp(finite_or_zero(mouth_open), 0.0f, 1.0f);
  mouth_form_ = std::clamp(finite_or_zero(mouth_form), -1.0f, 1.0f);
}

std::pair<float, float> PlaybackState::meter() const {
  std::lock_guard lock(mutex_);
  return {mouth_open_, mouth_form_};
}

std::optional<std::uint64_t> PlaybackState::active_generation() const {
  std::lock_guard lock(mutex_);
  return active_;
}

std::set<std::uint64_t> PlaybackState::pending_generations() const {
  std::lock_guard lock(mutex_);
  return pending_;
}

void subtract_saturating(std::atomic<std::uint64_t>& counter, std::uint64_t amount) {
  std::uint64_t current = counter.load();
  // A failed exchange reloads current, so the floor is recomputed from the latest value: 3 minus 5
  // stores 0 instead of wrapping.
  while (!counter.compare_exchange_weak(current, current > amount ? current - amount : 0)) {
  }
}

QueuedPcmSource::QueuedPcmSource(std::vector<std::int16_t> samples, std::uint32_t sample_rate,
                                 std::uint16_t channels, std::string turn_id,
                                 util::Sender<PlaybackEvent> events,
                                 std::shared_ptr<std::atomic<std::uint64_t>> queued_samples,
                                 std::shared_ptr<StreamProgress> progress)
    : samples_(std::move(samples)),
      rate_(sample_rate),
      channels_(channels),
      turn_id_(std::move(turn_id)),
      events_(std::move(events)),
      queued_(std::move(queued_samples)),
      progress_(std::move(progress)) {}

std::optional<std::int16_t> QueuedPcmSource::next() {
  if (position_ >= samples_.size()) return std::nullopt;
  const std::int16_t sample = samples_[position_++];
  progress_->played_samples.fetch_add(1);
  subtract_saturating(*queued_, 1);
  // The exchange lets just one block of the stream report the start. A failed send is ignored, so
  // playback goes on.
  if (!progress_->started.exchange(true))
    (void)events_.try_send(PlaybackEvent{PlaybackEventKind::first_audible, turn_id_, {}});
  return sample;
}

MeteredSource::MeteredSource(std::unique_ptr<SampleSource> inner, std::shared_ptr<PlaybackState> state,
                             std::uint64_t generation)
    : inner_(std::move(inner)),
      state_(std::move(state)),
      generation_(generation),
      rate_(inner_->sample_rate()),
      channels_(inner_->channels()),
      frame_size_(std::max<std::uint64_t>(channels_, 1)),
      window_frames_(std::max<std::uint64_t>(rate_ / 50, 1)) {}

// Covers a block dropped before it was pulled to its end; end_handled_ makes a second call
// harmless.
MeteredSource::~MeteredSource() { handle_end(); }

void MeteredSource::handle_end() {
  if (end_handled_) return;
  end_handled_ = true;
  // An audible source leaves its last values; the output thread clears them when the stream ends.
  if (!audible_) state_->remove_pending(generation_);
}

std::optional<std::int16_t> MeteredSource::next() {
  const auto sample = inner_->next();
  if (!sample) {
    handle_end();
    return sample;
  }
  if (!first_sample_seen_) {
    first_sample_seen_ = true;
    // Asked once per source: if the generation is no longer pending or active, samples still flow
    // but set_meter discards the values.
    audible_ = state_->activate(generation_);
  }
  add_sample(*sample);
  return sample;
}

void MeteredSource::add_sample(std::int16_t sample) {
  // Dividing by 32767 takes -32768 slightly below -1, hence the clamp.
  const double v = std::clamp(static_cast<double>(sample) / 32767.0, -1.0, 1.0);
  frame_sum_ += v;
  if (++frame_count_ < frame_size_) return;
  // Channels are averaged into one mono value per frame, so stereo samples of 0.5 and 0.1 give
  // 0.3.
  const auto m = static_cast<float>(frame_sum_ / static_cast<double>(frame_size_));
  frame_sum_ = 0.0;
  frame_count_ = 0;
  energy_ += static_cast<double>(m) * m;
  ++frames_;
  if (previous_frame_) {
    const double step = static_cast<double>(m) - *previous_frame_;
    difference_energy_ += step * step;
    ++difference_count_;
  }
  previous_frame_ = m;
  // Frames inside the dead band leave last_sign_ alone: 0.01, 0.001, -0.01 counts one crossing,
  // while 0.01, 0.001, 0.01 counts none.
  const int sign = m > kSignDeadBand ? 1 : (m < -kSignDeadBand ? -1 : 0);
  if (sign != 0) {
    if (last_sign_ != 0 && last_sign_ != sign) ++crossings_;
    last_sign_ = sign;
  }
  if (frames_ >= window_frames_) close_window();
}

void MeteredSource::close_window() {
  const double rms = std::sqrt(energy_ / static_cast<double>(frames_));
  // A one-frame window has no differences, so this is 0/0 and yields NaN, which the isfinite test
  // below turns into a crossing share of 0.
  const double z = static_cast<double>(crossings_) / static_cast<double>(difference_count_);
  const double d =
      difference_count_ == 0 ? 0.0 : std::sqrt(difference_energy_ / static_cast<double>(difference_count_));

  // Silence eases the mouth towards rest instead of snapping it shut: an opening of 0.5 becomes
  // 0.31 after one window.
  if (!std::isfinite(rms) || rms <= kSilenceRms) {
    mouth_open_ += (0.0f - mouth_open_) * kSilenceOpenDecay;
    mouth_form_ += (0.0f - mouth_form_) * kSilenceFormDecay;
    if (std::fabs(mouth_open_) < kSnapToZero) mouth_open_ = 0.0f;
    if (std::fabs(mouth_form_) < kSnapToZero) mouth_form_ = 0.0f;
  } else {
    // Crossings contribute at most 0.45, reached at z = 0.14, and roughness at most 0.55, reached
    // at a ratio of 0.45, so b spans 0 to 1.
    const double crossing = std::isfinite(z) ? std::clamp((z - 0.015) * 8.0, 0.0, 1.0) * 0.45 : 0.0;
    const double roughness_ratio = d / rms;
    const double roughness =
        std::isfinite(roughness_ratio) ? std::clamp((roughness_ratio - 0.04) / 0.41, 0.0, 1.0) * 0.55 : 0.0;
    const auto b = static_cast<float>(std::clamp(crossing + roughness, 0.0, 1.0));
    // The square root lifts quiet speech: an RMS of 0.106 is half the span but gives a level of
    // about 0.71. With b = 1 the target is then about 0.46, and a closed mouth moves to about 0.33
    // in this window.
    const auto level = static_cast<float>(std::sqrt(std::clamp((rms - kSilenceRms) / kLevelSpan, 0.0, 1.0)));
    const float target = (1.0f - 0.35f * b) * level;
    const float k = target > mouth_open_ ? kOpenRise : kOpenFall;
    mouth_open_ += (target - mouth_open_) * k;
    // Maps b from 0..1 onto -1..1, so smooth sound pulls the form negative and rough sound
    // positive.
    mouth_form_ += (std::fma(2.0f, b, -1.0f) - mouth_form_) * kFormFollow;
    mouth_open_ = finite_or_zero(mouth_open_);
    if (mouth_open_ < kSnapToZero) mouth_open_ = 0.0f;
    mouth_open_ = std::min(mouth_open_, 1.0f);
    mouth_form_ = std::clamp(finite_or_zero(mouth_form_), -1.0f, 1.0f);
  }

  // Only the smoothed mouth values carry over. Clearing the previous frame and sign means no
  // difference or crossing spans two windows, so a window of 480 frames has 479 differences.
  frames_ = 0;
  energy_ = 0.0;
  difference_energy_ = 0.0;
  difference_count_ = 0;
  crossings_ = 0;
  previous_frame_.reset();
  last_sign_ = 0;
  state_->set_meter(generation_, std::clamp(mouth_open_, 0.0f, 1.0f), std::clamp(mouth_form_, -1.0f, 1.0f));
}

}  // namespace nuvel::runtime::audio_out
