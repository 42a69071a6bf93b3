// The microphone: opens the chosen or default input device and turns each captured block into mono 16-bit
// samples with a fixed gain, passes them through the push-to-talk gate and hands them to voice processing
// in 20 ms batches (see mic_input.hpp for what the consumer receives).
//
// Threading: open_microphone runs on the caller's thread and may block briefly on the sound server.
// Everything after it runs inside the audio layer's capture callback, one call at a time: it never blocks,
// and in the steady state it allocates nothing. The VoiceControl flags are atomics read without a lock; the
// VoiceControl passed to open_microphone must outlive the returned MicInput.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/audio/audio_in/mic_input.hpp"
#include "agent/voice_control.hpp"
#include "platform/audio/audio_endpoints.hpp"
#include "platform/keyboard_state/keyboard_state.hpp"
#include "support/channel.hpp"
#include "support/result.hpp"

namespace nuvel::runtime::audio_in {

inline constexpr std::string_view kLogTarget = "nuvel_runtime::agent::audio_in";

// About +9.5 dB, in both sample formats.
inline constexpr float kMicGain = 3.0f;
// The queue keeps at most this many batches (2 s) before it drops the oldest samples.
inline constexpr std::uint64_t kMicQueueLimitBatches = 100;
inline constexpr std::uint64_t kMicQueueLimitMs = 2000;
// The backpressure warning is logged on the first event and every this many after.
inline constexpr std::uint64_t kBackpressureLogInterval = 100;

// Samples in order with a reserved capacity: appending within the capacity and taking from the front never
// allocate, which keeps the capture callback allocation-free once the buffers have reached their size.
class SampleRing {
 public:
  void reserve(std::size_t capacity);
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() { head_ = size_ = 0; }
  void append(std::span<const std::int16_t> samples);
  // Puts samples back at the front, ahead of what is queued, in their order.
  void prepend(std::span<const std::int16_t> samples);
  // Removes and returns the oldest `count` samples into `out` (appended).
  void take_front(std::size_t count, std::vector<std::int16_t>& out);
  void drop_front(std::size_t count);
  std::int16_t operator[](std::size_t index) const { return data_[(head_ + index) % data_.size()]; }

 private:
  void grow(std::size_t needed);
  std::vector<std::int16_t> data_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

// Process-wide, never reset.
std::uint64_t total_dropped_samples();
std::uint64_t total_backpressure_events();

// The gate and queue state of one capture stream.
struct MicQueue {
  std::uint64_t batch = 0;
  std::uint64_t preroll_limit = 0;
  std::uint64_t release_tail = 0;
  SampleRing queue;
  SampleRing preroll;
  bool gate_open = false;
  bool tail_active = false;
  std::uint64_t tail_remaining = 0;
  std::uint64_t batches_sent = 0;
  std::uint32_t sample_rate = 0;
  // When the sample just after the queue's last one is heard, once the sound server has dated a block;
  // each batch is dated back from it by what stands behind its first sample.
  std::optional<MicBatch::TimePoint> end_at;

  // `batch` samples a batch (rate / 50), a 120 ms pre-roll and a 200 ms release tail at `sample_rate`.
  static MicQueue create(std::uint64_t batch, std::uint32_t sample_rate);

  // Queues the samples, trims the backlog to 2 s and sends every full batch that the channel takes now.
  // `heard_at` dates the first of the samples; without it they are taken to follow the last ones queued.
  void push(std::span<const std::int16_t> samples, platform::audio::HeardAt heard_at,
            const util::Sender<MicBatch>& batches, util::Receiver<SampleBuffer>& pool,
            const util::Sender<SampleBuffer>& pool_return);
};

// What the capture callback owns.
struct MicCallbackState {
  MicQueue queue;
  std::vector<std::int16_t> mono;
  std::uint16_t channels = 1;
  util::Sender<MicBatch> batches;
  util::Sender<MicControl> control;
  util::Receiver<SampleBuffer> pool;
  util::Sender<SampleBuffer> pool_return;
  agent::VoiceControl* voice = nullptr;
  std::shared_ptr<platform::keyboard_state::KeyboardState> keyboard;
  // When the first sample of the block being handled was heard.
  platform::audio::HeardAt heard_at = std::nullopt;
};

// Replaces `mono` with one sample per interleaved frame of `channels` (0 counts as 1): the frame's average
// with the fixed gain, saturated to 16 bits. A trailing incomplete frame is averaged over what it has.
void downmix_to_mono(std::span<const std::int16_t> block, std::uint16_t channels,
                     std::vector<std::int16_t>& mono);
void downmix_to_mono(std::span<const float> block, std::uint16_t channels, std::vector<std::int16_t>& mono);

// The push-to-talk gate, once per callback with that callback's mono samples.
void on_input_samples(MicCallbackState& state, std::span<const std::int16_t> mono);

// The sound system and key state the microphone uses; the defaults are the process's own.
struct MicDevices {
  std::shared_ptr<platform::audio::AudioEndpoints> endpoints;
  std::shared_ptr<platform::keyboard_state::KeyboardState> keyboard;
};
MicDevices system_mic_devices();

// Opens the input whose lower-cased name contains the lower-cased hint (first in enumeration order), else
// the system default input, and starts capture. Errors: "no default input device", "default input config:
// <error>", "unsupported mic sample format: <format>", "build input stream: <error>", "mic play: <error>".
Result<MicInput> open_microphone(const std::optional<std::string>& name_hint, agent::VoiceControl& voice);
Result<MicInput> open_microphone(const std::optional<std::string>& name_hint, agent::VoiceControl& voice,
                                 const MicDevices& devices);

}  // namespace nuvel::runtime::audio_in
