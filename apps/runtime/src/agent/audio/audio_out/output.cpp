/*
 * Plays one PCM stream at a time through a dedicated output thread. AudioOutput posts commands to
 * that thread, which opens the device on Begin, gathers samples up to a threshold, hands them to
 * the playback queue that the device callback renders from, and reports back through events. A
 * stream is begun, fed through push_pcm, then finished or stopped. Its shared sample counter
 * limits how far producers may run ahead and also tells it apart from another stream with the same
 * turn id. PlaybackState and ActiveStreamSlot are shared between the handle and the thread.
 */
#include "agent/audio/audio_out/output.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <limits>
#include <system_error>
#include <thread>
#include <tuple>

#include "agent/audio/far_end_tap.hpp"
#include "agent/audio/speaker/speaker_choice.hpp"
#include "agent/voice_control.hpp"
#include "support/log.hpp"
#include "support/system_words.hpp"
#include "support/unicode_case.hpp"
#include "support/utf8.hpp"

namespace nuvel::runtime::audio_out {

namespace {

constexpr std::string_view kQueueClosed = "audio output queue closed: ";
constexpr std::string_view kChannelClosedReason = "sending on a closed channel";

using Clock = std::chrono::steady_clock;

}  // namespace

std::optional<ActiveStream> ActiveStreamSlot::get() const {
  // Returns a copy made under the lock; the copy still points to the same sample counter, so its
  // holder sees later changes to the count.
  std::lock_guard lock(mutex_);
  return stream_;
}

void ActiveStreamSlot::replace(std::optional<ActiveStream> stream) {
  std::lock_guard lock(mutex_);
  stream_ = std::move(stream);
}

// Clears the slot only while it still holds this turn, so a late call for an old turn leaves its
// successor in place. A given counter narrows this to one particular stream, compared by pointer
// and not by count.
void ActiveStreamSlot::clear_if(std::string_view turn_id, const QueuedCounter* counter) {
  std::lock_guard lock(mutex_);
  if (!stream_ || stream_->turn_id != turn_id) return;
  if (counter && stream_->queued_samples != *counter) return;
  stream_.reset();
}

bool ActiveStreamSlot::holds(std::string_view turn_id, const QueuedCounter& counter) const {
  std::lock_guard lock(mutex_);
  return stream_ && stream_->turn_id == turn_id && stream_->queued_samples == counter;
}

void OpenOutput::close() {
  // The device stream goes before the queue it plays from. A second call finds both pointers null
  // and does nothing.
  stream.reset();
  if (queue) queue->clear();
  queue.reset();
}

// Uses the device's default rate and channel count for both the stream and the playback queue, so
// the two agree. Each failure returns before output is handed out, and the local objects then
// release whatever was opened.
Result<OpenOutput> open_output_on_device(platform::audio::AudioEndpoints& endpoints,
                                         const platform::audio::DeviceInfo& device, bool configured) {
  using platform::audio::Direction;
  const std::string label = agent::redacted_device_label(device.name.value_or("<unknown>"));
  auto config = endpoints.default_config(device, Direction::output);
  if (!config) return fail("audio output stream failed for device=" + label + ": " + config.error().message);
  auto stream = endpoints.open_playback(device, config->sample_rate, config->channels);
  if (!stream) return fail("audio output stream failed for device=" + label + ": " + stream.error().message);
  OpenOutput output;
  output.queue = std::make_shared<PlaybackQueue>(config->sample_rate, config->channels);
  // The callbacks hold the queue weakly, so OpenOutput decides how long it lives. A render call
  // that finds it gone writes nothing and returns 0; one that has locked it keeps it alive until
  // the call ends.
  std::weak_ptr<PlaybackQueue> weak_queue = output.queue;
  platform::audio::PlaybackCallbacks callbacks;
  callbacks.render = [weak_queue](std::span<std::int16_t> out,
                                  platform::audio::HeardAt heard_at) -> std::size_t {
    if (auto queue = weak_queue.lock()) return queue->render(out, heard_at);
    return 0;
  };
  // The counter is shared with the OpenOutput, so it keeps working after that object has been
  // moved. pass() reads it to notice that the device ran dry.
  callbacks.on_underflow = [underflows = output.underflows] { underflows->fetch_add(1); };
  callbacks.on_level = [weak_queue](double level) {
    if (auto queue = weak_queue.lock()) queue->set_level(level);
  };
  callbacks.on_error = [](std::string_view error) {
    // The stall check ends the stream once the device stops pulling; this only leaves a trace.
    logging::log_debug(kLogTarget, "audio output stream error: " + std::string(error));
  };
  // Started last, when the queue and all callbacks are in place, because the device may call them
  // from here on.
  auto started = (*stream)->start(std::move(callbacks));
  if (!started) return fail("sink create failed for device=" + label + ": " + started.error().message);
  output.stream = std::move(*stream);
  logging::log_debug(kLogTarget,
                     std::string(configured ? "Audio output using configured speaker device="
                                            : "Audio output using " NUVEL_SYSTEM_NAME " default device=") +
                         label);
  return output;
}

Result<OpenOutput> open_output(platform::audio::AudioEndpoints& endpoints,
                               const std::optional<std::string>& speaker_name) {
  using platform::audio::Direction;
  // A name made only of whitespace counts as no choice and leads to the default device.
  const std::string wanted = speaker_name ? std::string(util::trim_unicode_whitespace(*speaker_name)) : "";
  if (!wanted.empty()) {
    if (auto devices = endpoints.enumerate(Direction::output)) {
      const std::string wanted_lower = util::to_lower_unicode(wanted);
      const platform::audio::DeviceInfo* best = nullptr;
      std::string best_lower;
      std::string best_trimmed;
      for (const auto& device : *devices) {
        if (!device.name) continue;
        const std::string trimmed(util::trim_unicode_whitespace(*device.name));
        const std::string lower = util::to_lower_unicode(trimmed);
        // The match is on the whole name apart from case, unlike the microphone's substring
        // search. Among devices that differ only in case the smaller trimmed name wins, so
        // "Speaker" is taken over "speaker" whatever the enumeration order.
        if (lower != wanted_lower) continue;
        if (!best || std::tie(lower, trimmed) < std::tie(best_lower, best_trimmed)) {
          best = &device;
          best_lower = lower;
          best_trimmed = trimmed;
        }
      }
      if (best) {
        auto opened = open_output_on_device(endpoints, *best, true);
        // A configured speaker that cannot be opened is not an error for the caller; the default
        // device is tried next.
        if (opened) return opened;
        logging::log_warn(
            kLogTarget,
            "Configured speaker could not open an audio stream; falling back to " NUVEL_SYSTEM_NAME
            " default output");
        logging::log_debug(kLogTarget, "Configured speaker stream failure: " + opened.error().message);
      }
    }
  }
  // Also reached when enumeration failed or no device carried the wanted name.
  auto fallback = endpoints.default_device(Direction::output);
  if (!fallback || !*fallback) return fail("system default output device is unavailable");
  return open_output_on_device(endpoints, **fallback, false);
}

OutputDevices system_output_devices() {
  return OutputDevices{platform::audio::system_audio_endpoints(), speaker::speaker_choice(),
                       [] { return Clock::now(); }};
}

namespace {

// The output thread's record of the stream it plays.
struct PlayingStream {
  std::string turn_id;
  // Samples accepted from the producer but not yet handed to the playback queue.
  std::vector<std::int16_t> pending;
  std::uint64_t generation = 0;
  // The same counter that push_pcm raises before it sends samples; comparing the pointer shows
  // whether a chunk belongs to this stream.
  QueuedCounter queued_samples;
  std::shared_ptr<StreamProgress> progress = std::make_shared<StreamProgress>();
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::uint64_t start_threshold = 1;
  // Set by Finish; chunks arriving later for this stream are refused.
  bool finished = false;
  // Limits the report to one underrun per dry spell; hand_over() clears it when audio flows again.
  bool underrun_reported = false;
  // Audio is gathered up to the start threshold before it goes to the device: at the start, and again
  // after the device ran dry.
  bool gathering = true;
  std::uint64_t underflows_seen = 0;
  // The played count at the last sign of progress and the time it was seen; the stall check
  // measures from there.
  std::uint64_t marker_played = 0;
  Clock::time_point marker_time;
};

// Everything the output thread works with. stream and output are touched by that thread alone and
// need no lock; a stream can exist only after its output has opened, while output may outlast its
// stream until the next pass.
struct OutputThread {
  util::Receiver<OutputCommand> commands;
  std::shared_ptr<PlaybackState> state;
  std::shared_ptr<ActiveStreamSlot> registration;
  util::Sender<PlaybackEvent> events;
  util::Sender<audio::RenderChunk> reference;
  OutputDevices devices;
  std::optional<PlayingStream> stream;
  std::optional<OpenOutput> output;

  void send(PlaybackEventKind kind, const std::string& turn_id, std::string message = {}) {
    (void)events.try_send(PlaybackEvent{kind, turn_id, std::move(message)});
  }

  // No open device counts as empty, so a finished stream without one can still complete.
  bool queue_empty() const { return !output || output->queue->queued_sources() == 0; }

  void close_output() {
    if (output) output->close();
    output.reset();
  }

  // Turns the pending samples into one playback source. The block is wrapped twice before it is
  // queued: by the source given the reference channel and the play clock, then by the metering
  // source, which carries this stream's generation. Nothing happens without a stream, a device or
  // samples.
  void hand_over() {
    if (!stream || !output || stream->pending.empty()) return;
    auto& s = *stream;
    auto block = std::make_unique<QueuedPcmSource>(std::move(s.pending), s.sample_rate, s.channels, s.turn_id,
                                                   events, s.queued_samples, s.progress);
    // A moved-from vector has unspecified contents, so it is emptied explicitly before more
    // samples are added.
    s.pending = {};
    // Later chunks go straight to the device until the next underrun sets this again.
    s.gathering = false;
    output->queue->pad_with_silence(false);
    s.underrun_reported = false;
    auto tap =
        std::make_unique<audio::RenderSource>(std::move(block), reference, output->queue->play_clock());
    output->queue->append(std::make_unique<MeteredSource>(std::move(tap), state, s.generation));
    // Woken after the append, so that the stream finds the new block when it looks.
    output->stream->wake();
  }

  // Runs before each wait for a command and notices what no command announces: an underrun, a
  // stalled device, a device no longer needed and the end of playback. The order matters for the
  // last two: a completed stream is dropped at the end of one pass and its device is closed by the
  // next.
  void pass() {
    if (stream && output) {
      // The device's own word that it ran dry, while the stream is open and has played.
      auto& s = *stream;
      const std::uint64_t underflows = output->underflows->load();
      if (underflows != s.underflows_seen) {
        // Updated even when nothing is reported, so an underflow before the first sound or after
        // Finish is not taken for a new one later.
        s.underflows_seen = underflows;
        if (!s.finished && s.progress->started.load() && !s.underrun_reported) {
          s.underrun_reported = true;
          // The next samples wait for the start threshold again, so playback does not resume on a
          // tiny chunk and run dry at once.
          s.gathering = true;
          output->queue->pad_with_silence(true);
          send(PlaybackEventKind::underrun, s.turn_id);
        }
      }
    }
    if (stream && output) {
      auto& s = *stream;
      const std::uint64_t played = s.progress->played_samples.load();
      const auto now = devices.now();
      // An empty queue or any played sample restarts the clock. Only audio that sits in the queue
      // without moving for kStallTimeout counts as a stall.
      if (queue_empty() || played != s.marker_played) {
        s.marker_played = played;
        s.marker_time = now;
      }
      if (now - s.marker_time >= kStallTimeout) {
        // Copied because the stream that owns the id is dropped before the event is sent.
        const std::string turn_id = s.turn_id;
        state->clear();
        registration->clear_if(turn_id);
        stream.reset();
        close_output();
        send(PlaybackEventKind::device_failed, turn_id, std::string(kSpeakerStalled));
      }
    }
    // Closes the device once no stream needs it and the queue has played out.
    if (!stream && output && queue_empty()) close_output();
    // Finish has already handed over the pending samples, so an empty queue means that all of them
    // have been taken. The slot is cleared before the event goes out, so a listener that reacts to
    // it finds the turn gone.
    if (stream && stream->finished && queue_empty()) {
      const std::string turn_id = stream->turn_id;
      state->clear();
      registration->clear_if(turn_id);
      send(PlaybackEventKind::playback_complete, turn_id);
      stream.reset();
    }
  }

  void handle(output_command::Begin& begin) {
    // A new stream cuts off whatever the previous one still had queued, and the device is chosen
    // afresh each time.
    close_output();
    state->retain_only(begin.generation);
    auto opened = open_output(*devices.endpoints, devices.speaker_name);
    // With no stream recorded, chunks already sent for this turn are refused and merely give their
    // count back.
    if (!opened) {
      registration->clear_if(begin.turn_id);
      stream.reset();
      send(PlaybackEventKind::device_failed, begin.turn_id, opened.error().message);
      return;
    }
    output.emplace(std::move(*opened));
    PlayingStream next;
    next.turn_id = std::move(begin.turn_id);
    next.generation = begin.generation;
    next.queued_samples = std::move(begin.queued_samples);
    next.sample_rate = begin.sample_rate;
    next.channels = begin.channels;
    // Counts interleaved samples: at 24000 Hz mono each millisecond of threshold adds 24, in
    // stereo 48. The minimum of 1 keeps a threshold that rounds to zero usable.
    next.start_threshold = std::max<std::uint64_t>(
        std::uint64_t{begin.sample_rate} * begin.channels * kStartThresholdMs / 1000, 1);
    // The stall clock starts when the device is open, so the time spent opening it does not count.
    next.marker_time = devices.now();
    next.underflows_seen = output->underflows->load();
    stream = std::move(next);
  }

  void handle(PcmCommand& append) {
    // The counter must match as well as the id, or a chunk left over from an earlier stream with
    // the same turn id would play in this one.
    if (stream && stream->turn_id == append.turn_id && !stream->finished &&
        stream->queued_samples == append.queued_samples) {
      auto& pending = stream->pending;
      pending.insert(pending.end(), append.samples.begin(), append.samples.end());
      if (output && (!stream->gathering || pending.size() >= stream->start_threshold)) hand_over();
      return;
    }
    // A refused chunk gives back what push_pcm reserved for it, or the counter would stay too high
    // and hold up producers.
    if (append.queued_samples) subtract_saturating(*append.queued_samples, append.samples.size());
  }

  void handle(output_command::Finish& finish) {
    if (!stream || stream->turn_id != finish.turn_id || stream->finished) return;
    // Sends what is pending even below the start threshold, so a very short stream is heard too.
    // This comes before finished is set; pass() then reports completion once the queue is empty.
    if (output) hand_over();
    stream->finished = true;
  }

  void handle(output_command::Stop& stop) {
    if (!stream || stream->turn_id != stop.turn_id) return;
    // Pending and queued samples are discarded, and silence is reported only after the device has
    // been closed. A Stop for another turn changes nothing and sends no event.
    stream.reset();
    close_output();
    state->clear();
    registration->clear_if(stop.turn_id);
    send(PlaybackEventKind::stream_silenced, stop.turn_id);
  }

  // Silences everything but does not end the thread; run() leaves when the command channel closes.
  // The acknowledgement goes last, so whoever waits for it knows that the device is closed.
  void handle(output_command::Shutdown& shutdown) {
    state->clear();
    close_output();
    stream.reset();
    registration->replace(std::nullopt);
    (void)shutdown.acknowledge.try_send(true);
  }

  void run() {
    for (;;) {
      pass();
      // Polls faster while a stream exists, because pass() must notice progress, underruns and
      // completion between commands.
      const auto wait = stream ? std::chrono::duration_cast<std::chrono::milliseconds>(kStreamingPoll)
                               : std::chrono::duration_cast<std::chrono::milliseconds>(kIdlePoll);
      auto command = commands.receive_for(wait);
      if (!command) {
        // No command means either that the wait ran out or that the channel has closed; only the
        // second ends the loop.
        if (!commands.is_closed()) continue;
        // The handle is gone: what was handed to the device may finish, briefly.
        const auto deadline = Clock::now() + kFinalDrain;
        // After a Shutdown the output is already gone and this loop is skipped.
        while (output && !queue_empty() && Clock::now() < deadline)
          std::this_thread::sleep_for(kStreamingPoll);
        close_output();
        state->clear();
        stream.reset();
        return;
      }
      std::visit([this](auto& c) { handle(c); }, *command);
    }
  }
};

}  // namespace

struct AudioOutput::Shared {
  util::Sender<OutputCommand> commands;
  std::shared_ptr<PlaybackState> state;
  std::shared_ptr<ActiveStreamSlot> registration;
  // Guards the event receiver, so try_recv_event may be called from several threads.
  std::mutex events_mutex;
  util::Receiver<PlaybackEvent> events;
};

AudioOutput::AudioOutput(std::unique_ptr<Shared> shared) : shared_(std::move(shared)) {}
AudioOutput::AudioOutput(AudioOutput&&) noexcept = default;
AudioOutput& AudioOutput::operator=(AudioOutput&& other) noexcept {
  if (this != &other) {
    // The output held so far is shut down before the new one is taken over; self-assignment leaves
    // it running.
    shut_down();
    shared_ = std::move(other.shared_);
  }
  return *this;
}
AudioOutput::~AudioOutput() { shut_down(); }

void AudioOutput::shut_down() {
  // A moved-from or already shut down handle has nothing to stop.
  if (!shared_) return;
  shared_->state->clear();
  auto [ack_tx, ack_rx] = util::make_channel<bool>(1);
  // The wait is bounded, so a thread stuck in the device cannot block the caller for good.
  // Dropping shared_ afterwards releases the command sender, which lets the thread's loop end.
  if (shared_->commands.send(output_command::Shutdown{std::move(ack_tx)}))
    (void)ack_rx.receive_for(kShutdownAckWait);
  shared_.reset();
}

Result<AudioOutput> AudioOutput::start(util::Sender<audio::RenderChunk> reference) {
  return start(std::move(reference), system_output_devices());
}

Result<AudioOutput> AudioOutput::start(util::Sender<audio::RenderChunk> reference, OutputDevices devices) {
  auto [command_tx, command_rx] = util::make_channel<OutputCommand>(util::kUnboundedCapacity);
  auto [event_tx, event_rx] = util::make_channel<PlaybackEvent>(util::kUnboundedCapacity);
  // Built in place: the event mutex cannot move.
  std::unique_ptr<Shared> shared(new Shared{std::move(command_tx),
                                            std::make_shared<PlaybackState>(),
                                            std::make_shared<ActiveStreamSlot>(),
                                            {},
                                            std::move(event_rx)});
  if (!devices.now) devices.now = [] { return Clock::now(); };
  // The thread's function keeps the body alive, so the detached thread can outlast the handle and
  // still reach its state and registration.
  auto body = std::make_shared<OutputThread>(
      OutputThread{std::move(command_rx), shared->state, shared->registration, std::move(event_tx),
                   std::move(reference), std::move(devices), std::nullopt, std::nullopt});
  auto thread = util::start_named_thread(kOutputThreadName, [body] { body->run(); });
  if (!thread) return fail("spawn audio thread: " + thread.error().message);
  thread->detach();
  return AudioOutput(std::move(shared));
}

Result<void> AudioOutput::begin_stream(std::string_view turn_id, std::uint32_t sample_rate,
                                       std::uint16_t channels) {
  if (sample_rate == 0 || turn_id.empty() || channels == 0) return fail("invalid PCM stream parameters");
  const std::uint64_t generation = shared_->state->register_generation();
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  // The slot is filled before Begin is sent, so push_pcm may be called as soon as this returns,
  // even while the device is still opening. At 24000 Hz mono a two-second bound is 48000 samples.
  shared_->registration->replace(ActiveStream{std::string(turn_id), counter,
                                              std::uint64_t{sample_rate} * channels * kPlaybackBoundSeconds});
  if (!shared_->commands.send(
          output_command::Begin{std::string(turn_id), sample_rate, channels, generation, counter})) {
    // Undoes both registrations, since no thread will ever act on this stream.
    shared_->state->remove_pending(generation);
    shared_->registration->clear_if(turn_id);
    return fail(std::string(kQueueClosed) + std::string(kChannelClosedReason));
  }
  return {};
}

Result<void> AudioOutput::send_pcm(PcmCommand command) {
  // The count and the counter are read before the command is moved away; a failed send needs both
  // to release the reservation.
  const std::uint64_t count = command.samples.size();
  QueuedCounter counter = command.queued_samples;
  if (!shared_->commands.send(std::move(command))) {
    if (counter) subtract_saturating(*counter, count);
    return fail(std::string(kQueueClosed) + std::string(kChannelClosedReason));
  }
  return {};
}

boost::asio::awaitable<Result<void>> AudioOutput::push_pcm(std::string turn_id,
                                                           std::vector<std::int16_t> samples) {
  auto current = shared_->registration->get();
  if (!current || current->turn_id != turn_id) co_return fail("PCM chunk does not match the active turn");
  const std::uint64_t count = samples.size();
  // A chunk larger than the bound would never fit, even with an empty queue, and would wait for
  // ever.
  if (count > current->bound_samples) co_return fail("PCM chunk exceeds the two-second playback bound");
  QueuedCounter counter = current->queued_samples;
  const std::uint64_t bound = current->bound_samples;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    std::uint64_t value = counter->load();
    bool reserved = false;
    // Reserves room before sending, so concurrent producers cannot pass the bound together. The
    // first test keeps the addition from overflowing, and a failed exchange refreshes value for
    // another try. With a bound of 48000 and 46000 queued, a chunk of 2400 waits until the counter
    // is down to 45600.
    while (value <= std::numeric_limits<std::uint64_t>::max() - count && value + count <= bound) {
      if (counter->compare_exchange_weak(value, value + count)) {
        reserved = true;
        break;
      }
    }
    if (reserved) co_return send_pcm(PcmCommand{std::move(turn_id), std::move(samples), counter});
    // Stopping or replacing the stream changes the slot, which ends the wait here instead of
    // leaving it to a counter that may never fall.
    if (!shared_->registration->holds(turn_id, counter))
      co_return fail("PCM stream was cancelled while applying backpressure");
    // Suspends the coroutine without blocking its thread. The timer's error is ignored because
    // waking early merely leads to another attempt.
    timer.expires_after(kBackpressureStep);
    boost::system::error_code ignored;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
  }
}

Result<void> AudioOutput::finish_stream(std::string_view turn_id) {
  // Travels through the same queue as the samples, so everything sent earlier is handled first.
  if (!shared_->commands.send(output_command::Finish{std::string(turn_id)}))
    return fail(std::string(kQueueClosed) + std::string(kChannelClosedReason));
  return {};
}

Result<void> AudioOutput::stop_stream(std::string_view turn_id) {
  // Cleared before the command is sent, so a push_pcm waiting for room gives up without depending
  // on the output thread.
  shared_->registration->clear_if(turn_id);
  if (!shared_->commands.send(output_command::Stop{std::string(turn_id)}))
    return fail(std::string(kQueueClosed) + std::string(kChannelClosedReason));
  return {};
}

std::optional<PlaybackEvent> AudioOutput::try_recv_event() {
  // Returns at once, with nullopt when no event is waiting.
  std::lock_guard lock(shared_->events_mutex);
  return shared_->events.try_receive();
}

std::pair<float, float> AudioOutput::meter_values() const { return shared_->state->meter(); }

const std::shared_ptr<ActiveStreamSlot>& AudioOutput::active_stream() const { return shared_->registration; }

const std::shared_ptr<PlaybackState>& AudioOutput::playback_state() const { return shared_->state; }

}  // namespace nuvel::runtime::audio_out
