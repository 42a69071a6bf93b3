/*
 * Carries microphone audio from the device callback to the batches voice processing receives.
 * open_microphone picks a device, builds the channels and the buffer pool, and installs a callback
 * that downmixes each block, passes it through on_input_samples and then lets the pacer follow the
 * gate. The gate decides block by block what may pass; MicQueue::push cuts that into batches and
 * sends them without waiting. Gate and queue state sits in MicCallbackState, which the callback
 * works on without a lock, while the drop and backpressure totals are process-wide atomics.
 */
#include "agent/audio/audio_in/input.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <utility>
#include <variant>

#include "support/log.hpp"
#include "support/unicode_case.hpp"

namespace nuvel::runtime::audio_in {

namespace {

std::atomic<std::uint64_t> g_dropped_samples{0};
std::atomic<std::uint64_t> g_backpressure_events{0};

// Compares with the room left before adding, because the sum itself could already have wrapped:
// with b = 5, an a above max - 5 returns max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

// Adds to a process-wide counter without wrapping; returns the new total.
std::uint64_t add_saturating(std::atomic<std::uint64_t>& counter, std::uint64_t amount) {
  std::uint64_t current = counter.load();
  // A failed exchange reloads current with the value now stored, so a retry adds to the latest
  // total. After success current still holds the value that was replaced, which makes the sum
  // returned below this call's own total.
  while (!counter.compare_exchange_weak(current, saturating_add(current, amount))) {
  }
  return saturating_add(current, amount);
}

std::int16_t gained_i16(float value) {
  // The clamp comes before the cast because converting a float outside the 16-bit range is
  // undefined. A value of 12000 becomes 36000 with the gain and is held at 32767.
  const float scaled = std::clamp(value * kMicGain, -32768.0f, 32767.0f);
  return static_cast<std::int16_t>(scaled);
}

bool ctrl_held(const platform::keyboard_state::KeyboardState* keyboard) {
  using platform::keyboard_state::Key;
  // Without a keyboard, push-to-talk depends on the launcher flag alone.
  if (!keyboard) return false;
  return keyboard->is_held(Key::control) || keyboard->is_held(Key::left_control) ||
         keyboard->is_held(Key::right_control);
}

// Keeps the newest samples. At 48000 Hz a full pre-roll of 5760 plus a block of 960 loses the
// oldest 960.
void trim_preroll(MicQueue& queue) {
  if (queue.preroll.size() > queue.preroll_limit)
    queue.preroll.drop_front(queue.preroll.size() - queue.preroll_limit);
}

// Ends an opening: whatever is still queued, be it less than a batch or batches held back by a
// full channel, leaves in Released with the number of batches sent. The count is reset only after
// it has gone into the message, so the next opening starts from zero. The gate closes even when
// the control receiver is gone.
void close_gate(MicCallbackState& state) {
  auto& queue = state.queue;
  std::vector<std::int16_t> tail;
  tail.reserve(queue.queue.size());
  queue.queue.take_front(queue.queue.size(), tail);
  if (state.control.try_send(mic_control::Released{std::move(tail), queue.batches_sent}) ==
      util::TrySendResult::closed)
    logging::log_debug(kLogTarget, "mic control queue closed on push-to-talk release");
  queue.gate_open = false;
  queue.tail_active = false;
  queue.batches_sent = 0;
}

// Every caller pushes the front of the block being handled, so the block's date is the samples' date.
void push(MicCallbackState& state, std::span<const std::int16_t> samples) {
  state.queue.push(samples, state.heard_at, state.batches, state.pool, state.pool_return);
}

// A zero rate gives a zero duration instead of dividing by zero; 960 samples at 48000 Hz give
// 20,000,000 ns.
std::chrono::nanoseconds duration_of(std::uint64_t samples, std::uint32_t rate) {
  if (rate == 0) return std::chrono::nanoseconds(0);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(samples * 1'000'000'000ULL / rate));
}

}  // namespace

// Goes through grow() because the stored samples may wrap around the end of the buffer, where a
// plain resize would break their order. Never shrinks.
void SampleRing::reserve(std::size_t capacity) {
  if (capacity > data_.size()) grow(capacity);
}

void SampleRing::grow(std::size_t needed) {
  std::vector<std::int16_t> bigger(std::max(needed, data_.size() * 2));
  // Reads through operator[], which still uses the old buffer and head, so data_ and head_ may
  // change only after this loop. The copy comes out unwrapped, starting at index 0.
  for (std::size_t i = 0; i < size_; ++i) bigger[i] = (*this)[i];
  data_ = std::move(bigger);
  head_ = 0;
}

void SampleRing::append(std::span<const std::int16_t> samples) {
  // Growing first leaves room for every sample, so the write position cannot reach the oldest one.
  // An empty span on an empty ring skips the loop and with it the modulo by zero.
  if (size_ + samples.size() > data_.size()) grow(size_ + samples.size());
  for (auto sample : samples) {
    data_[(head_ + size_) % data_.size()] = sample;
    ++size_;
  }
}

void SampleRing::prepend(std::span<const std::int16_t> samples) {
  if (size_ + samples.size() > data_.size()) grow(size_ + samples.size());
  // Walks backwards so that the first sample given ends up at the head. Adding the capacity before
  // subtracting one keeps the unsigned index from wrapping: head 0 with capacity 8 moves to 7.
  for (auto it = samples.rbegin(); it != samples.rend(); ++it) {
    head_ = (head_ + data_.size() - 1) % data_.size();
    data_[head_] = *it;
    ++size_;
  }
}

void SampleRing::take_front(std::size_t count, std::vector<std::int16_t>& out) {
  count = std::min(count, size_);
  for (std::size_t i = 0; i < count; ++i) out.push_back((*this)[i]);
  drop_front(count);
}

void SampleRing::drop_front(std::size_t count) {
  count = std::min(count, size_);
  // Also covers a ring that has no buffer yet, where the modulo below would divide by zero.
  if (count == 0) return;
  head_ = (head_ + count) % data_.size();
  size_ -= count;
  if (size_ == 0) head_ = 0;
}

std::uint64_t total_dropped_samples() { return g_dropped_samples.load(); }
std::uint64_t total_backpressure_events() { return g_backpressure_events.load(); }

// At 48000 Hz with a batch of 960 this gives a pre-roll of 5760 samples, a release tail of 9600
// and a queue reserved for 7680, which is the pre-roll plus two batches. The minimum of 1 keeps
// both limits above zero at very low rates.
MicQueue MicQueue::create(std::uint64_t batch, std::uint32_t sample_rate) {
  MicQueue queue;
  queue.batch = batch;
  queue.sample_rate = sample_rate;
  queue.preroll_limit = std::max<std::uint64_t>(std::uint64_t{sample_rate} * 120 / 1000, 1);
  queue.release_tail = std::max<std::uint64_t>(sample_rate / 5, 1);
  queue.queue.reserve(queue.preroll_limit + 2 * batch);
  queue.preroll.reserve(queue.preroll_limit);
  return queue;
}

void MicQueue::push(std::span<const std::int16_t> samples, platform::audio::HeardAt heard_at,
                    const util::Sender<MicBatch>& batches, util::Receiver<SampleBuffer>& pool,
                    const util::Sender<SampleBuffer>& pool_return) {
  queue.append(samples);
  // end_at marks the back of the queue, so samples put in front of these, such as the pre-roll,
  // and samples dropped from the front leave it correct.
  if (heard_at) {
    end_at = *heard_at + duration_of(samples.size(), sample_rate);
  } else if (end_at) {
    *end_at += duration_of(samples.size(), sample_rate);
  }
  // At a batch of 960 the limit is 96000 samples. Trimming before sending means the oldest audio
  // is lost, not the block that just arrived.
  const std::uint64_t limit = kMicQueueLimitBatches * batch;
  if (queue.size() > limit) {
    const std::uint64_t excess = queue.size() - limit;
    queue.drop_front(excess);
    const std::uint64_t total = add_saturating(g_dropped_samples, excess);
    logging::log_warn(kLogTarget, fmt::format("mic queue remained full; dropped oldest_samples={} "
                                              "total_dropped_samples={} backlog_ms={}",
                                              excess, total, kMicQueueLimitMs));
  }
  // A rate below 50 Hz gives a batch of 0, with which the loop below would never end.
  if (batch == 0) return;
  std::uint64_t sent = 0;
  while (queue.size() >= batch) {
    // Takes a used buffer from the pool without waiting; an empty pool costs an allocation here.
    SampleBuffer buffer = pool.try_receive().value_or(SampleBuffer());
    buffer.clear();
    if (buffer.capacity() < batch) buffer.reserve(batch);
    // The batch is copied out first and removed only once the channel has taken it: a full channel keeps
    // the samples at the front of the queue, in their order, for the next callback.
    for (std::size_t i = 0; i < batch; ++i) buffer.push_back(queue[i]);
    std::optional<MicBatch::TimePoint> batch_heard_at;
    // Counts back from the end of the queue: with 1200 samples queued at 48000 Hz, the first one
    // was heard 25 ms before end_at.
    if (end_at) batch_heard_at = *end_at - duration_of(queue.size(), sample_rate);
    const auto outcome = batches.try_send(MicBatch(std::move(buffer), pool_return, batch_heard_at));
    if (outcome == util::TrySendResult::sent) {
      queue.drop_front(batch);
      ++sent;
      continue;
    }
    if (outcome == util::TrySendResult::full) {
      // Logs events 1, 100, 200 and so on, so a stalled consumer does not fill the log from the
      // callback.
      const std::uint64_t events = g_backpressure_events.fetch_add(1) + 1;
      if (events == 1 || events % kBackpressureLogInterval == 0)
        logging::log_warn(kLogTarget,
                          fmt::format("mic queue full; delayed frame batch (backpressure_events={}, "
                                      "buffered_samples={})",
                                      events, queue.size()));
    } else {
      // The receiver is gone, so this batch is discarded and not counted as sent.
      queue.drop_front(batch);
    }
    // Neither a full nor a closed channel is tried again within this callback, which must not
    // wait; what remains queued is met by the next push.
    break;
  }
  batches_sent = saturating_add(batches_sent, sent);
}

void downmix_to_mono(std::span<const std::int16_t> block, std::uint16_t channels,
                     std::vector<std::int16_t>& mono) {
  const std::size_t width = channels == 0 ? 1 : channels;
  mono.clear();
  // Integer division cuts the average towards zero before the gain: a stereo frame of 100 and 201
  // sums to 301, averages 150 and becomes 450. Dividing by count instead of width serves a short
  // last frame.
  for (std::size_t start = 0; start < block.size(); start += width) {
    const std::size_t count = std::min(width, block.size() - start);
    std::int64_t sum = 0;
    for (std::size_t i = 0; i < count; ++i) sum += block[start + i];
    const std::int64_t average = sum / static_cast<std::int64_t>(count);
    mono.push_back(gained_i16(static_cast<float>(average)));
  }
}

void downmix_to_mono(std::span<const float> block, std::uint16_t channels, std::vector<std::int16_t>& mono) {
  const std::size_t width = channels == 0 ? 1 : channels;
  mono.clear();
  for (std::size_t start = 0; start < block.size(); start += width) {
    const std::size_t count = std::min(width, block.size() - start);
    float sum = 0.0f;
    for (std::size_t i = 0; i < count; ++i) sum += block[start + i];
    // The gain is applied and limited in the -1 to 1 range before scaling: an average of 0.25
    // becomes 0.75 and then 24575, while 0.5 is limited to 1.0 and gives 32767.
    const float value = std::clamp(sum / static_cast<float>(count) * kMicGain, -1.0f, 1.0f);
    mono.push_back(static_cast<std::int16_t>(std::clamp(value * 32767.0f, -32768.0f, 32767.0f)));
  }
}

void on_input_samples(MicCallbackState& state, std::span<const std::int16_t> samples) {
  auto& queue = state.queue;
  const auto& voice = *state.voice;
  // Each flag is read once, so the whole block is judged by one set of values even if another
  // thread changes them meanwhile.
  const bool enabled = voice.session_requested.load();
  const bool open_mic = voice.open_mic_flag.load();
  bool wanted = false;
  if (enabled) wanted = open_mic || voice.launcher_ptt_active.load() || ctrl_held(state.keyboard.get());

  if (queue.gate_open && wanted) {
    // A press during the release tail continues the same opening: no new Pressed is sent, and the
    // next release gets a full tail again.
    queue.tail_active = false;
    push(state, samples);
    return;
  }
  if (queue.gate_open) {
    // An enabled session with open mic would have made wanted true, so this is reached when the
    // session is no longer requested. The gate closes without a tail and the current block is not
    // queued.
    if (open_mic || !enabled) {
      close_gate(state);
      return;
    }
    // The first block after the release starts from the full tail, later ones from what is left.
    // With a tail of 9600 and blocks of 1000, nine blocks leave 600; the tenth gives 600 to the
    // queue, closes the gate and puts its other 400 into the pre-roll, ready for a quick second
    // press.
    const std::uint64_t remaining = queue.tail_active ? queue.tail_remaining : queue.release_tail;
    const std::uint64_t taken = std::min<std::uint64_t>(samples.size(), remaining);
    push(state, samples.first(taken));
    if (samples.size() < remaining) {
      queue.tail_active = true;
      queue.tail_remaining = remaining - taken;
      return;
    }
    close_gate(state);
    queue.preroll.append(samples.subspan(taken));
    trim_preroll(queue);
    return;
  }
  if (wanted) {
    if (!open_mic) {
      // Pressed goes out before push() can send the first batch of this opening.
      if (state.control.try_send(mic_control::Pressed{}) == util::TrySendResult::closed)
        logging::log_debug(kLogTarget, "mic control queue closed on push-to-talk press");
      std::vector<std::int16_t> preroll;
      preroll.reserve(queue.preroll.size());
      queue.preroll.take_front(queue.preroll.size(), preroll);
      // The pre-roll must enter the queue before the current block to keep capture order. At 48000
      // Hz, 5760 samples of pre-roll and a block of 960 make seven full batches at once.
      queue.queue.append(preroll);
    } else {
      // Open mic starts with the current block; what was kept for push-to-talk is discarded and no
      // Pressed is sent.
      queue.preroll.clear();
    }
    queue.gate_open = true;
    queue.tail_active = false;
    push(state, samples);
    return;
  }
  queue.queue.clear();
  if (!open_mic && enabled) {
    queue.preroll.append(samples);
    trim_preroll(queue);
  } else {
    // Nothing is kept while no session is requested, so a later press cannot bring in audio from
    // that time.
    queue.preroll.clear();
  }
}

namespace {

// While the gate is closed nobody listens: the callback only keeps the push-to-talk pre-roll, which any
// block size serves, so the device may hand over larger blocks less often. An opening gate asks for the
// prompt pace again; the block that opened it carries the press and what came before it, so nothing is
// lost, and the press is seen at most one relaxed block late.
class CapturePacer {
 public:
  // From the capture callback, after the gate has seen the block.
  void follow(const MicQueue& queue) {
    auto* stream = stream_.load();
    const bool relaxed = !queue.gate_open;
    // Calls the stream only when the gate has changed. Before attach() relaxed_ stays as it is, so
    // a change missed until then is applied by the first block afterwards.
    if (!stream || relaxed == relaxed_) return;
    relaxed_ = relaxed;
    stream->set_capture_pace(relaxed ? platform::audio::CapturePace::relaxed
                                     : platform::audio::CapturePace::prompt);
  }
  // The stream, once open; its callbacks may already run.
  void attach(platform::audio::AudioStream* stream) { stream_.store(stream); }

 private:
  // Atomic because the opening thread stores it while the capture thread may already be reading.
  std::atomic<platform::audio::AudioStream*> stream_{nullptr};
  bool relaxed_ = false;  // capture thread only; streams start prompt
};

class OpenMicStream : public MicStream {
 public:
  explicit OpenMicStream(std::unique_ptr<MicCallbackState> state) : state_(std::move(state)) {}
  ~OpenMicStream() override { stream_.reset(); }
  MicCallbackState& state() { return *state_; }
  CapturePacer& pacer() { return pacer_; }
  void attach(std::unique_ptr<platform::audio::AudioStream> stream) {
    stream_ = std::move(stream);
    pacer_.attach(stream_.get());
  }

 private:
  // Declared first so that they go last: the stream stops calling back before its state goes away.
  std::unique_ptr<MicCallbackState> state_;
  CapturePacer pacer_;
  std::unique_ptr<platform::audio::AudioStream> stream_;
};

std::string device_name(const platform::audio::DeviceInfo& device) {
  return device.name.value_or(std::string());
}

}  // namespace

MicDevices system_mic_devices() {
  return MicDevices{platform::audio::system_audio_endpoints(),
                    platform::keyboard_state::system_keyboard_state()};
}

Result<MicInput> open_microphone(const std::optional<std::string>& name_hint, agent::VoiceControl& voice) {
  return open_microphone(name_hint, voice, system_mic_devices());
}

Result<MicInput> open_microphone(const std::optional<std::string>& name_hint, agent::VoiceControl& voice,
                                 const MicDevices& devices) {
  using platform::audio::Direction;
  using platform::audio::SampleFormat;
  // Device names and the hint (itself a device name) reach the log only as their redacted labels.
  const std::string hint = name_hint.value_or(std::string());
  std::optional<platform::audio::DeviceInfo> chosen;
  if (auto listed = devices.endpoints->enumerate(Direction::input)) {
    const std::string wanted = util::to_lower_unicode(hint);
    for (const auto& device : *listed) {
      const std::string name = device_name(device);
      logging::log_debug(kLogTarget, "Input device: " + agent::redacted_device_label(name));
      // Keeps the first match but lets the loop go on, so that every device is logged. The check
      // for an empty hint matters because an empty string is found in every name.
      if (!hint.empty() && !chosen && util::to_lower_unicode(name).find(wanted) != std::string::npos) {
        chosen = device;
        logging::log_debug(kLogTarget, "Selecting mic by hint " + agent::redacted_device_label(hint) +
                                           " -> " + agent::redacted_device_label(name));
      }
    }
  } else {
    // Not fatal: the default device is tried below, as for a hint that matches nothing.
    logging::log_warn(kLogTarget, "input device enumeration failed: " + listed.error().message);
  }
  if (!hint.empty() && !chosen) {
    logging::log_warn(kLogTarget, "No configured input device matched; using system default");
    logging::log_debug(kLogTarget, "Unmatched input device hint: " + agent::redacted_device_label(hint));
  }
  if (!chosen) {
    auto fallback = devices.endpoints->default_device(Direction::input);
    // Covers both a failed query and a system that has no default input.
    if (!fallback || !*fallback) return fail("no default input device");
    chosen = **fallback;
  }

  auto config = devices.endpoints->default_config(*chosen, Direction::input);
  if (!config) return fail("default input config: " + config.error().message);
  logging::log_debug(kLogTarget,
                     fmt::format("Mic: {} | {} Hz, {} ch, {}",
                                 agent::redacted_device_label(device_name(*chosen)), config->sample_rate,
                                 config->channels, platform::audio::sample_format_name(config->format)));
  logging::log_info(kLogTarget, "Voice input mode is selectable from the overlay menu");

  auto [batch_tx, batch_rx] = util::make_channel<MicBatch>(kMicBatchChannelCapacity);
  auto [control_tx, control_rx] = util::make_channel<MicControl>(util::kUnboundedCapacity);
  auto [pool_tx, pool_rx] = util::make_channel<SampleBuffer>(kMicBufferPoolCapacity);
  // 20 ms of mono samples: 960 at 48000 Hz, 882 at 44100 Hz.
  const std::uint64_t batch = config->sample_rate / 50;
  // Fills the pool in advance so that the capture callback can take ready buffers instead of
  // allocating them.
  for (std::size_t i = 0; i < kMicBufferPoolCapacity; ++i) {
    SampleBuffer buffer;
    buffer.reserve(batch);
    if (pool_tx.try_send(std::move(buffer)) != util::TrySendResult::sent) break;
  }
  auto state =
      std::make_unique<MicCallbackState>(MicCallbackState{MicQueue::create(batch, config->sample_rate),
                                                          {},
                                                          config->channels,
                                                          std::move(batch_tx),
                                                          std::move(control_tx),
                                                          std::move(pool_rx),
                                                          std::move(pool_tx),
                                                          &voice,
                                                          devices.keyboard});
  state->mono.reserve(2 * batch);

  if (config->format != SampleFormat::i16 && config->format != SampleFormat::f32)
    return fail(std::string("unsupported mic sample format: ") +
                std::string(platform::audio::sample_format_name(config->format)));

  // Built before capture opens because callbacks may start at once. The state and the pacer both
  // live on the heap, so the raw pointers taken here stay valid when the stream is moved into
  // MicInput.
  auto stream = std::make_unique<OpenMicStream>(std::move(state));
  MicCallbackState* callback_state = &stream->state();
  CapturePacer* pacer = &stream->pacer();
  platform::audio::CaptureCallbacks callbacks;
  callbacks.on_data = [callback_state, pacer](const platform::audio::CaptureBlock& block,
                                              platform::audio::HeardAt heard_at) {
    // Set before the gate runs, since push() dates the queued samples from it.
    callback_state->heard_at = heard_at;
    std::visit(
        [&](auto samples) { downmix_to_mono(samples, callback_state->channels, callback_state->mono); },
        block);
    on_input_samples(*callback_state, callback_state->mono);
    // Comes after the gate so that the pace follows the decision just made for this block.
    pacer->follow(callback_state->queue);
  };
  callbacks.on_error = [](std::string_view error) {
    logging::log_error(kLogTarget, "mic stream error: " + std::string(error));
  };
  auto capture = devices.endpoints->open_capture(*chosen, *config, std::move(callbacks));
  if (!capture) return fail("build input stream: " + capture.error().message);
  stream->attach(std::move(*capture));
  return MicInput{std::move(stream), config->sample_rate, std::move(batch_rx), std::move(control_rx)};
}

}  // namespace nuvel::runtime::audio_in
