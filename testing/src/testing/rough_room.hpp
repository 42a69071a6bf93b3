// A living room's acoustics between the speaker and the microphone of a VoiceRoom on the test sound server,
// made by the test rather than by a loopback module: the speaker's output (its monitor) is taken, given a
// direct path, two early reflections and a reverberant tail (a decaying noise, RT60 as asked), mixed with
// a pink noise floor, and played into the room that the microphone records. The user's voice still
// reaches the room through its own sink and loopback, so that when they speak stays measurable.
//
// The tail is worked out at 8 kHz (a room's tail is dark, and a second and a half of it at 48 kHz would
// cost a core in an unoptimised build), as a sparse noise of a thousand pulses a second whose level falls
// by 60 dB over the reverberation time; the direct path and the reflections at 48 kHz. The speaker's
// samples are laid out on a time line by when the speaker played them, and the room plays each sample
// kDelay after that (both dates from the sound server's timing), so that the echo's delay stays what it is
// in a room however late the test's own callbacks run on a loaded machine: a queue between the two streams
// would keep its delay only while neither stream stalls, and a playback stall (the server waits for its
// prebuffer again) would lengthen it for good. A sample that comes too late for its time is not heard.
//
// Header-only; its users link nuvel_platform_audio and libpulse-simple. The monitor's callbacks run on the
// sound server's thread, the room's playback on a thread of its own (a deep buffer, which the product's
// streams do not offer); destroying the tail stops both streams.
#pragma once

#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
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
    // The room first; until the speaker's monitor delivers it plays silence.
    pa_sample_spec sample_format{PA_SAMPLE_S16LE, kRate, 1};
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(kBuffered.count() * 1000, &sample_format));
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(pa_usec_to_bytes(10'000, &sample_format));
    attr.fragsize = static_cast<std::uint32_t>(-1);
    int error = 0;
    tail->playback_ = pa_simple_new(nullptr, "nuvel-test-room", PA_STREAM_PLAYBACK, room.room.c_str(), "room",
                                    &sample_format, nullptr, &attr, &error);
    if (tail->playback_ == nullptr) return fail("playing into " + room.room + ": " + pa_strerror(error));
    tail->player_ = std::thread([t = tail.get()] { t->play(); });
    platform::audio::CaptureCallbacks heard;
    heard.on_data = [t = tail.get()](const platform::audio::CaptureBlock& block,
                                     platform::audio::HeardAt heard_at) {
      t->take(std::get<std::span<const std::int16_t>>(block), heard_at);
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
    capture_.reset();
    stop_ = true;
    if (player_.joinable()) player_.join();
    if (playback_ != nullptr) pa_simple_free(playback_);
  }

  // How often the speaker's samples came too late for the room to play them (the echo was missing for a
  // moment, which no room does), for the figures' and a failure's message.
  std::string slips() const {
    std::lock_guard lock(mutex_);
    return std::to_string(underruns_) + " underruns";
  }

  // What the room's playback keeps buffered at the sound server: the test's thread may stall that long on a
  // loaded machine before the room runs dry (with the 60 ms of the product's own streams it did, dozens of
  // times a run beside a load average of 20).
  static constexpr std::chrono::milliseconds kBuffered{100};
  // The echo's delay: from the speaker's playing a sample to the room's. More than the room's buffering and
  // the monitor's 20 ms fragments, with room for the monitor's callbacks to run late; about what the rooms
  // had before (a longer one, 300 ms, left the benchmark's volume room without its first barge-in).
  static constexpr std::chrono::milliseconds kDelay{160};

 private:
  static constexpr std::size_t kDecimation = 6;  // 48 kHz to 8 kHz
  // The time line holds a little over a second of the speaker, far more than the delay.
  static constexpr std::size_t kLineMask = (1U << 16U) - 1U;
  // A date within this (5 ms) of where the stream it continues would put it is that continuation: the
  // dates jitter by a millisecond or so.
  static constexpr std::int64_t kJoin = kRate / 200;
  // The early reflections off the desk and the wall, 7 and 23 ms after the direct sound.
  static constexpr std::size_t kDesk = kRate * 7 / 1000;
  static constexpr std::size_t kWall = kRate * 23 / 1000;
  static constexpr std::size_t kNearMask = 2047;

  explicit RoomTail(const RoomAcoustics& acoustics) : acoustics_(acoustics), pink_(acoustics.seed + 1) {
    line_.assign(kLineMask + 1, 0.0F);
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

  // The room's playback, 10 ms at a time; each write waits while the server holds kBuffered.
  void play() {
    std::vector<std::int16_t> block(kRate / 100);
    while (!stop_) {
      int error = 0;
      const pa_usec_t latency = pa_simple_get_latency(playback_, &error);
      // The next sample written plays once everything written before it has.
      platform::audio::HeardAt heard_at;
      if (latency != static_cast<pa_usec_t>(-1))
        heard_at = std::chrono::steady_clock::now() + std::chrono::microseconds(latency);
      render(block, heard_at);
      if (pa_simple_write(playback_, block.data(), block.size() * sizeof(std::int16_t), &error) < 0) return;
    }
  }

  // A steady-clock instant in samples of the room's rate.
  static std::int64_t position_of(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() * kRate /
           1'000'000'000;
  }
  // Where a block dated `heard_at` starts: the stream's continuation unless its date moved clearly away.
  static std::optional<std::int64_t> start_of(platform::audio::HeardAt heard_at,
                                              std::optional<std::int64_t> end) {
    if (!heard_at) return end;
    const std::int64_t dated = position_of(*heard_at);
    if (end && dated > *end - kJoin && dated < *end + kJoin) return end;
    return dated;
  }

  void take(std::span<const std::int16_t> stereo, platform::audio::HeardAt heard_at) {
    std::lock_guard lock(mutex_);
    const auto start = start_of(heard_at, taken_end_);
    if (!start) return;
    std::int64_t at = *start;
    // Nothing played in between: the gap is silence.
    if (taken_end_ && at > *taken_end_)
      for (std::int64_t p = std::max(*taken_end_, at - static_cast<std::int64_t>(kLineMask)); p < at; ++p)
        line_[static_cast<std::size_t>(p) & kLineMask] = 0.0F;
    for (std::size_t i = 0; i + 1 < stereo.size(); i += 2)
      line_[static_cast<std::size_t>(at++) & kLineMask] = stereo[i];
    taken_end_ = at;
    if (!taken_begin_ || *start < *taken_begin_) taken_begin_ = *start;
    taken_begin_ = std::max(*taken_begin_, at - static_cast<std::int64_t>(kLineMask));
  }

  void render(std::span<std::int16_t> out, platform::audio::HeardAt heard_at) {
    std::lock_guard lock(mutex_);
    const auto start = start_of(heard_at, rendered_end_);
    const std::int64_t delay = kDelay.count() * kRate / 1000;
    bool missing = false;
    for (std::size_t i = 0; i < out.size(); ++i) {
      double x = 0.0;
      if (start) {
        const std::int64_t p = *start + static_cast<std::int64_t>(i) - delay;
        if (taken_end_ && p >= *taken_begin_ && p < *taken_end_) {
          x = line_[static_cast<std::size_t>(p) & kLineMask];
        } else if (taken_end_ && p >= *taken_end_) {
          missing = true;
        }
      }
      out[i] = static_cast<std::int16_t>(std::clamp(room_sample(x), -32768.0, 32767.0));
    }
    if (missing && !underrun_now_) ++underruns_;
    underrun_now_ = missing;
    if (start) rendered_end_ = *start + static_cast<std::int64_t>(out.size());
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
  // The speaker's samples by position, [taken_begin_, taken_end_) laid out, and where the room's next
  // sample plays.
  std::vector<float> line_;
  std::optional<std::int64_t> taken_begin_;
  std::optional<std::int64_t> taken_end_;
  std::optional<std::int64_t> rendered_end_;
  bool underrun_now_ = false;
  std::size_t underruns_ = 0;
  std::vector<double> near_;
  std::vector<double> far_;
  std::size_t n_ = 0;
  std::size_t m_ = 0;
  std::size_t phase_ = 0;
  double decimating_ = 0.0;
  double reverb_ = 0.0;
  double previous_reverb_ = 0.0;
  pa_simple* playback_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread player_;
  std::unique_ptr<platform::audio::AudioStream> capture_;
};

}  // namespace nuvel::testing
