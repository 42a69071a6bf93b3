// A living room's acoustics between the speaker and the microphone of a VoiceRoom on the test sound server,
// made by the test rather than by a loopback module: the speaker's output (its monitor) is taken, given a
// direct path, two early reflections and a reverberant tail (a decaying noise, RT60 as asked), mixed with
// a pink noise floor, and played into the room that the microphone records. The user's voice still
// reaches the room through its own sink and loopback, so that when they speak stays measurable.
//
// The tail is worked out at 8 kHz (a room's tail is dark, and a second and a half of it at 48 kHz would
// cost a core in an unoptimised build), as a sparse noise of a thousand pulses a second whose level falls
// by 60 dB over the reverberation time; the direct path and the reflections at 48 kHz. The speaker's
// samples pass through a queue between the monitor's stream and the room's, primed with 40 ms, so that the
// delay of the echo stays the same sample for sample (both streams run on the sound server's one clock);
// where the monitor's samples come late the room plays silence, and takes as much back from them when they
// come.
//
// Header-only; its users link nuvel_platform_audio. The streams' callbacks run on the sound server's
// thread; destroying the tail stops both streams.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/audio/audio_endpoints.hpp"
#include "support/result.hpp"
#include "testing/pulse_server.hpp"
#include "testing/sound_levels.hpp"
#include "testing/voice_room.hpp"

namespace nuvel::testing {

struct RoomAcoustics {
  // The reverberation time (to -60 dB) of the tail; none at 0.
  double rt60_s = 0.0;
  // The direct path's gain, from the speaker's samples to the room's.
  double direct_gain = 0.1;
  // The room's pink noise floor (its RMS), if any.
  std::optional<double> noise_dbfs;
  std::uint32_t seed = 7;

  // How much more power than the direct path alone the room returns (reflections and tail): a hall
  // returns as much as the direct path at half a second.
  double power_gain() const { return 1.0 + 0.25 + 0.09 + (rt60_s > 0.0 ? 1.34 * rt60_s / 0.5 : 0.0); }
};

class RoomTail {
 public:
  static constexpr std::uint32_t kRate = VoiceRoom::kRate;

  static Result<std::unique_ptr<RoomTail>> start(const VoiceRoom& room, const RoomAcoustics& acoustics) {
    std::unique_ptr<RoomTail> tail(new RoomTail(acoustics));
    auto endpoints = platform::audio::system_audio_endpoints();
    // The room first; until the speaker's monitor delivers it plays silence, which it takes back then.
    auto playback = endpoints->open_playback(platform::audio::DeviceInfo{room.room, std::nullopt}, kRate, 1);
    if (!playback) return fail("playing into " + room.room + ": " + playback.error().message);
    platform::audio::PlaybackCallbacks played;
    played.render = [t = tail.get()](std::span<std::int16_t> out, platform::audio::HeardAt) {
      t->render(out);
      return out.size();
    };
    if (auto started = (*playback)->start(std::move(played)); !started)
      return fail("playing into " + room.room + ": " + started.error().message);
    tail->playback_ = std::move(*playback);
    platform::audio::CaptureCallbacks heard;
    heard.on_data = [t = tail.get()](const platform::audio::CaptureBlock& block, platform::audio::HeardAt) {
      t->take(std::get<std::span<const std::int16_t>>(block));
    };
    auto capture = endpoints->open_capture(
        platform::audio::DeviceInfo{room.speaker + ".monitor", std::nullopt},
        platform::audio::StreamConfig{kRate, 2, platform::audio::SampleFormat::i16}, std::move(heard));
    if (!capture) return fail("recording " + room.speaker + ".monitor: " + capture.error().message);
    tail->capture_ = std::move(*capture);
    return tail;
  }

  RoomTail(const RoomTail&) = delete;
  RoomTail& operator=(const RoomTail&) = delete;
  ~RoomTail() {
    // The capture feeds the queue the playback drains: it stops first.
    capture_.reset();
    playback_.reset();
  }

  // How often the room ran out of the speaker's samples (the echo's delay moves until they come) or had
  // too many queued (it moves for good), for a failure's message.
  std::string slips() const {
    std::lock_guard lock(mutex_);
    return std::to_string(underruns_) + " underruns, " + std::to_string(overruns_) + " overruns";
  }

 private:
  static constexpr std::size_t kDecimation = 6;      // 48 kHz to 8 kHz
  static constexpr std::size_t kPrime = kRate / 25;  // 40 ms
  static constexpr std::size_t kMostQueued = kRate / 2;
  // The early reflections off the desk and the wall, 7 and 23 ms after the direct sound.
  static constexpr std::size_t kDesk = kRate * 7 / 1000;
  static constexpr std::size_t kWall = kRate * 23 / 1000;
  static constexpr std::size_t kNearMask = 2047;

  explicit RoomTail(const RoomAcoustics& acoustics) : acoustics_(acoustics), pink_(acoustics.seed + 1) {
    queue_.assign(kPrime, 0.0F);
    near_.assign(kNearMask + 1, 0.0);
    if (acoustics.rt60_s > 0.0) {
      // One pulse in each 8-sample stretch at 8 kHz, from 10 ms after the direct sound until the level has
      // fallen by 60 dB, of random sign; scaled so that the tail returns the power asked.
      std::mt19937 random(acoustics.seed);
      std::uniform_int_distribution<std::size_t> offset(0, 7);
      std::bernoulli_distribution sign(0.5);
      const auto length = static_cast<std::size_t>(acoustics.rt60_s * 8000.0);
      double energy = 0.0;
      for (std::size_t start = 80; start < 80 + length; start += 8) {
        const double level =
            std::pow(10.0, -3.0 * static_cast<double>(start - 80) / 8000.0 / acoustics.rt60_s);
        const double gain = (sign(random) ? 1.0 : -1.0) * level;
        taps_.push_back({start + offset(random), gain});
        energy += gain * gain;
      }
      const double scale = std::sqrt(1.34 * acoustics.rt60_s / 0.5 / energy);
      for (auto& tap : taps_) tap.gain *= scale;
      std::size_t size = 1;
      while (size < 80 + length + 16) size <<= 1U;
      far_.assign(size, 0.0);
    }
    if (acoustics.noise_dbfs) {
      // The filter's own RMS, measured, so that the floor lands on the level asked.
      PinkNoise probe(acoustics.seed + 2);
      double sum = 0.0;
      constexpr int kProbe = 96'000;
      for (int i = 0; i < kProbe; ++i) {
        const double y = probe.next();
        sum += y * y;
      }
      noise_gain_ = 32768.0 * std::pow(10.0, *acoustics.noise_dbfs / 20.0) / std::sqrt(sum / kProbe);
    }
  }

  void take(std::span<const std::int16_t> stereo) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i + 1 < stereo.size(); i += 2) queue_.push_back(stereo[i]);
    // What the room played as silence while the speaker's samples were late is taken back from the late
    // ones, so that the echo's delay comes back to what it was (a room's delay does not move).
    const std::size_t excess = queue_.size() > kPrime ? queue_.size() - kPrime : 0;
    const std::size_t taken_back = std::min(excess, owed_);
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(taken_back));
    owed_ -= taken_back;
    if (queue_.size() > kMostQueued) {
      ++overruns_;
      queue_.erase(queue_.begin(), queue_.end() - static_cast<std::ptrdiff_t>(kPrime));
    }
  }

  void render(std::span<std::int16_t> out) {
    std::lock_guard lock(mutex_);
    for (std::int16_t& sample : out) {
      double x = 0.0;
      if (!queue_.empty()) {
        x = queue_.front();
        queue_.pop_front();
      } else {
        ++owed_;
        if (!underrun_now_) ++underruns_;
        underrun_now_ = true;
      }
      if (!queue_.empty()) underrun_now_ = false;
      sample = static_cast<std::int16_t>(std::clamp(room_sample(x), -32768.0, 32767.0));
    }
  }

  double room_sample(double x) {
    near_[n_ & kNearMask] = x;
    double y = x + 0.5 * near_[(n_ - kDesk) & kNearMask] - 0.3 * near_[(n_ - kWall) & kNearMask];
    if (!taps_.empty()) {
      decimating_ += x;
      if (++phase_ == kDecimation) {
        phase_ = 0;
        const std::size_t mask = far_.size() - 1;
        far_[m_ & mask] = decimating_ / static_cast<double>(kDecimation);
        decimating_ = 0.0;
        double reverb = 0.0;
        for (const auto& tap : taps_) reverb += tap.gain * far_[(m_ - tap.delay) & mask];
        previous_reverb_ = reverb_;
        reverb_ = reverb;
        ++m_;
      }
      // Between the 8 kHz tail's samples by straight lines.
      const double along = static_cast<double>(phase_) / static_cast<double>(kDecimation);
      y += previous_reverb_ + (reverb_ - previous_reverb_) * along;
    }
    ++n_;
    y *= acoustics_.direct_gain;
    if (noise_gain_ > 0.0) y += noise_gain_ * pink_.next();
    return y;
  }

  struct Tap {
    std::size_t delay;  // in 8 kHz samples
    double gain;
  };

  RoomAcoustics acoustics_;
  std::vector<Tap> taps_;
  PinkNoise pink_;
  double noise_gain_ = 0.0;
  mutable std::mutex mutex_;
  std::deque<float> queue_;
  bool underrun_now_ = false;
  std::size_t owed_ = 0;
  std::size_t underruns_ = 0;
  std::size_t overruns_ = 0;
  std::vector<double> near_;
  std::vector<double> far_;
  std::size_t n_ = 0;
  std::size_t m_ = 0;
  std::size_t phase_ = 0;
  double decimating_ = 0.0;
  double reverb_ = 0.0;
  double previous_reverb_ = 0.0;
  std::unique_ptr<platform::audio::PlaybackStream> playback_;
  std::unique_ptr<platform::audio::AudioStream> capture_;
};

}  // namespace nuvel::testing
