// What an opened microphone hands to voice processing: the running capture, its rate, a bounded channel of
// 20 ms mono batches and an unbounded channel of push-to-talk press and release messages.
//
// Threading: the capture side (the audio device layer's capture thread) is the only sender on both
// channels and never waits; the receivers belong to the voice processing intake. A MicBatch may be
// dropped on any thread: its buffer goes back to the capture side's pool without waiting. Destroying the
// MicInput's stream stops capture, after which both channels close once drained.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "support/channel.hpp"

namespace nuvel::runtime::audio_in {

// Room in the batch channel and in the buffer pool: 300 batches, six seconds of audio.
inline constexpr std::size_t kMicBatchChannelCapacity = 300;
inline constexpr std::size_t kMicBufferPoolCapacity = 300;

// An empty sample buffer travelling between the capture side's pool and the batches.
using SampleBuffer = std::vector<std::int16_t>;

// Exactly one batch (sample rate / 50) of mono samples in capture order, in a buffer lent from the
// capture side's pool. Move-only; dropping it empties the buffer and offers it back to the pool, and
// frees it when the pool is full or gone. `heard_at` is when its first sample reached the microphone, from
// the sound server's timing; absent when the server gave none.
class MicBatch {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  MicBatch(SampleBuffer samples, std::optional<util::Sender<SampleBuffer>> pool,
           std::optional<TimePoint> heard_at = std::nullopt)
      : samples_(std::move(samples)), pool_(std::move(pool)), heard_at_(heard_at) {}
  MicBatch(MicBatch&& other) noexcept = default;
  MicBatch& operator=(MicBatch&& other) noexcept {
    if (this != &other) {
      give_back();
      samples_ = std::move(other.samples_);
      pool_ = std::move(other.pool_);
      heard_at_ = other.heard_at_;
    }
    return *this;
  }
  MicBatch(const MicBatch&) = delete;
  MicBatch& operator=(const MicBatch&) = delete;
  ~MicBatch() { give_back(); }

  std::span<const std::int16_t> samples() const { return samples_; }
  std::size_t size() const { return samples_.size(); }
  std::optional<TimePoint> heard_at() const { return heard_at_; }

 private:
  void give_back() noexcept {
    if (!pool_) return;
    samples_.clear();
    if (samples_.capacity() > 0) (void)pool_->try_send(std::move(samples_));
    samples_ = SampleBuffer();
    pool_.reset();
  }

  SampleBuffer samples_;
  std::optional<util::Sender<SampleBuffer>> pool_;
  std::optional<TimePoint> heard_at_;
};

namespace mic_control {
// The gate opened through push-to-talk.
struct Pressed {
  friend bool operator==(const Pressed&, const Pressed&) = default;
};
// The gate closed. `tail` holds every sample still queued on the capture side at that moment, and
// `batches` counts the MicBatch messages this opening delivered (saturating). Before acting on a Released,
// the consumer receives the batches of that count it has not received yet, so the two channels stay in
// order.
struct Released {
  std::vector<std::int16_t> tail;
  std::uint64_t batches = 0;
  friend bool operator==(const Released&, const Released&) = default;
};
}  // namespace mic_control

using MicControl = std::variant<mic_control::Pressed, mic_control::Released>;

// The running capture; capture goes on while it is held and stops when it is destroyed.
class MicStream {
 public:
  virtual ~MicStream() = default;
};

// The result of opening the microphone.
struct MicInput {
  std::unique_ptr<MicStream> stream;
  // The device's default input rate; every sample handed out is at this rate.
  std::uint32_t sample_rate = 0;
  util::Receiver<MicBatch> batches;
  util::Receiver<MicControl> control;
};

}  // namespace nuvel::runtime::audio_in
