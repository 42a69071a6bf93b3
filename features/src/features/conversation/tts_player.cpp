/*
 * Requests become a current id in the shared status and commands in a queue that a detached worker
 * drains in order. A request begins by moving the id on and queueing a stop. Once its file is
 * downloaded, a play command carries that id to the worker, which opens the decoder and the output
 * and starts the stream. From then on the stream pulls samples through a metered source that
 * writes mouth levels into the status, while the worker polls for the end of the sound. Changes
 * made on behalf of a request first compare its id with the current one, so late results of an
 * older request are dropped.
 */
#include "features/conversation/tts_player.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <limits>
#include <variant>

#include "features/conversation/voice_cache.hpp"
#include "features/conversation/voice_decoder.hpp"
#include "support/log.hpp"
#include "support/poison_mutex.hpp"
#include "support/posix_io.hpp"
#include "support/unicode_case.hpp"
#include "support/utf8.hpp"

namespace nuvel::conversation {

namespace fs = std::filesystem;
using platform::audio::AudioEndpoints;
using platform::audio::Direction;
using platform::audio::PlaybackStream;

namespace {

// After the decoded audio has ended, the device reports that it ran dry once it has played the rest; a
// device that never says so is taken to have finished after this long.
constexpr std::chrono::milliseconds kDrainGrace{1500};

// Scales a 16-bit sample to about -1 to 1; -32768 lands slightly beyond -1, which the clamp on the
// target level absorbs.
constexpr double kSampleScale = 32767.0;
// At or below this loudness the mouth's target is 0, so faint noise does not move it.
constexpr float kSilenceRms = 0.012f;
constexpr float kFullRms = 0.2f;
// Share of the distance to the target covered per window. The mouth opens faster (0.72) than it
// closes (0.5).
constexpr float kRisingCoefficient = 0.72f;
constexpr float kFallingCoefficient = 0.5f;

}  // namespace

// The state every handle, the worker and the meter share, behind the state lock. A lock left damaged by an
// exception is taken over and its values used as they are.
struct SharedState {
  util::PoisonMutex mutex;
  TtsStatus status;
};

namespace {

struct PlayCommand {
  fs::path cache_dir;
  fs::path audio_path;
  std::optional<std::string> speaker;
  std::uint64_t request_id = 0;
};
// Carries no id: it stops whatever plays when the worker reaches it. Queue order makes that right,
// since a stop is queued before the play of the request that sent it.
struct StopCommand {};
struct ShutdownCommand {
  // Fulfilled once the sound is off and the queue refuses further commands. If the command is
  // destroyed unhandled, the waiting future gets a broken promise instead.
  std::shared_ptr<std::promise<void>> ack;
};
using Command = std::variant<PlayCommand, StopCommand, ShutdownCommand>;

// An unbounded queue with many senders (the handles) and one receiver (the worker).
struct CommandChannel {
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<Command> queue;
  // Set when the last handle goes. Commands already queued are still delivered before the worker
  // is told of it.
  bool senders_gone = false;
  // Set by the worker as it leaves; from then on sends fail instead of queueing commands nobody
  // would read.
  bool receiver_gone = false;
};

// No command and `closed` false means the wait ran out; `closed` true means the queue is empty and
// no handle is left to fill it.
struct Received {
  std::optional<Command> command;
  bool closed = false;
};

// Waits at most `wait` for a command, or without a deadline when there is none.
Received receive_for(CommandChannel& channel, std::optional<std::chrono::milliseconds> wait) {
  std::unique_lock lock(channel.mutex);
  // Rechecked under the lock, so a spurious wake-up goes back to waiting and a command queued
  // before the wait began is not missed.
  const auto ready = [&] { return !channel.queue.empty() || channel.senders_gone; };
  if (wait) {
    channel.arrived.wait_for(lock, *wait, ready);
  } else {
    channel.arrived.wait(lock, ready);
  }
  if (!channel.queue.empty()) {
    Command command = std::move(channel.queue.front());
    channel.queue.pop_front();
    return {std::move(command), false};
  }
  return {std::nullopt, channel.senders_gone};
}

// Marks the request failed with the message and shuts the mouth, unless another request has become
// current; then the newer request's status stays untouched.
void finish_request(SharedState& shared, std::uint64_t request_id, std::string message) {
  auto guard = shared.mutex.lock();
  if (shared.status.request_id != request_id) return;
  shared.status.state = TtsState::failed;
  shared.status.mouth_open = 0;
  shared.status.mouth_form = 0;
  shared.status.message = std::move(message);
}

// Deletion is best effort: its result is dropped, so a file that cannot be removed does not change
// the outcome of a request.
void release_file(const fs::path& cache_dir, const fs::path& file) {
  (void)conversation::release_voice_audio(cache_dir, file);
}

// What the sink plays: the decoded file, metered on its way to the device. Lives on the audio output's
// thread while the stream pulls; the worker reads its flags.
struct MeteredSource {
  std::unique_ptr<VoiceDecoder> decoder;
  std::shared_ptr<SharedState> shared;
  std::uint64_t request_id = 0;
  MouthMeter meter;
  std::atomic<bool> stopped{false};
  std::atomic<bool> ended{false};
  std::atomic<bool> drained{false};
  std::atomic<bool> played_any{false};
  std::atomic<std::int64_t> ended_at_ms{0};

  // Runs on the audio thread. It takes the state lock only when a sample closes a meter window,
  // not for each sample. A read that fills less than the buffer is taken as the end of the file.
  std::size_t render(std::span<std::int16_t> out) {
    if (stopped.load()) return 0;
    const std::size_t filled = decoder->read(out);
    for (std::size_t i = 0; i < filled; ++i) {
      if (std::optional<float> level = meter.take(out[i])) publish(*level);
    }
    // Must be set before `ended`: `empty` reads them in the opposite order, and a clip that fits
    // into one buffer would otherwise look like one that never played and be cut off at once.
    if (filled > 0) played_any.store(true);
    if (filled < out.size() && !ended.exchange(true)) ended_at_ms.store(steady_ms());
    return filled;
  }

  // The state is checked as well as the id, so a late window cannot open the mouth again after the
  // request has gone idle or failed.
  void publish(float level) {
    auto guard = shared->mutex.lock();
    if (shared->status.request_id != request_id || shared->status.state != TtsState::playing) return;
    shared->status.mouth_open = std::clamp(level, 0.0f, 1.0f);
    shared->status.mouth_form = 0;
  }

  // The source has ended and the device has played what it was given.
  bool empty() const {
    if (!ended.load()) return false;
    // When no sample was ever delivered, the device has nothing to play out, so the playback
    // counts as finished without the grace period.
    if (drained.load() || !played_any.load()) return true;
    return steady_ms() - ended_at_ms.load() > kDrainGrace.count();
  }

  // The monotonic clock keeps the grace period right when the system time is changed.
  static std::int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
};

// The worker's hold on the sound now playing. The source is shared with the stream's callbacks, so
// the worker can still read its flags whatever the stream does with them.
struct Playback {
  std::unique_ptr<PlaybackStream> stream;
  std::shared_ptr<MeteredSource> source;
  fs::path cache_dir;
  fs::path audio_path;
  std::uint64_t request_id = 0;

  // Silences the sink at once (the stream's callbacks do not run again once it is gone), then deletes the
  // file.
  void stop_and_release() {
    source->stopped.store(true);
    stream.reset();
    release_file(cache_dir, audio_path);
  }
};

Result<std::unique_ptr<PlaybackStream>> open_default_output(AudioEndpoints& endpoints, std::uint32_t rate,
                                                            std::uint16_t channels) {
  auto device = endpoints.default_device(Direction::output);
  if (!device) return fail("Could not open the default voice output: " + device.error().message);
  // Asking for the default device can succeed and still find none, which needs its own message.
  if (!*device) return fail("Could not open the default voice output: there is no default output device");
  auto stream = endpoints.open_playback(**device, rate, channels);
  if (!stream) return fail("Could not open the default voice output: " + stream.error().message);
  return stream;
}

// The configured speaker by name (A to Z compared without case, nothing else trimmed or folded), else
// the default output; a speaker that is missing or will not open is a warning, never a failure.
Result<std::unique_ptr<PlaybackStream>> open_output(AudioEndpoints& endpoints,
                                                    const std::optional<std::string>& speaker,
                                                    std::uint32_t rate, std::uint16_t channels) {
  const std::string wanted = speaker ? util::trimmed_string(*speaker) : std::string();
  if (wanted.empty()) return open_default_output(endpoints, rate, channels);
  auto devices = endpoints.enumerate(Direction::output);
  // Without a device list the configured name cannot be looked up, so the default output is used,
  // here without a log line.
  if (!devices) return open_default_output(endpoints, rate, channels);
  const std::string wanted_folded = util::to_lower_ascii(wanted);
  for (const platform::audio::DeviceInfo& device : *devices) {
    // ASCII folding keeps the length, so names of another length are ruled out before any folding.
    if (!device.name || device.name->size() != wanted.size()) continue;
    if (util::to_lower_ascii(*device.name) != wanted_folded) continue;
    auto stream = endpoints.open_playback(device, rate, channels);
    if (stream) return stream;
    logging::log_warn(
        kTtsLogTarget,
        "Configured speaker could not open; falling back to the default output: " + stream.error().message);
    // Only the first device with a matching name is tried; if it will not open, the search ends
    // here.
    return open_default_output(endpoints, rate, channels);
  }
  logging::log_warn(kTtsLogTarget, "Configured speaker is unavailable; falling back to the default output");
  return open_default_output(endpoints, rate, channels);
}

// Steps 3 to 9 of a play: the playback, or the one failure text of the request.
Result<Playback> start_playback(const PlayCommand& play, const std::shared_ptr<SharedState>& shared,
                                const EndpointsSource& endpoints_source) {
  {
    // Opened and closed only to report a missing or unreadable file with the system's reason,
    // apart from a decoding failure.
    const int fd = ::open(play.audio_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("Could not open cached voice audio: " + util::system_error_text(errno));
    ::close(fd);
  }
  auto decoder = VoiceDecoder::open(play.audio_path);
  if (!decoder) return fail("Could not decode voice audio: " + decoder.error().message);
  const std::uint32_t rate = (*decoder)->sample_rate();
  const std::uint16_t channels = (*decoder)->channels();
  // An empty function would throw when called, so it is treated like a source that returns no
  // sound system.
  std::shared_ptr<AudioEndpoints> endpoints = endpoints_source ? endpoints_source() : nullptr;
  if (!endpoints) return fail("Could not open the default voice output: no sound system");
  auto stream = open_output(*endpoints, play.speaker, rate, channels);
  if (!stream) return stream.error();

  auto source = std::make_shared<MeteredSource>();
  source->decoder = std::move(*decoder);
  source->shared = shared;
  source->request_id = play.request_id;
  // Has to be set before the first sample; the default window of 1 would publish a level for every
  // sample.
  source->meter.window = MouthMeter::window_for(rate, channels);
  {
    // Playing is set before the stream starts because `publish` drops levels in any other state.
    // If starting then fails, the worker overwrites it with the failure. A request superseded by
    // now leaves the status alone; the stop queued by the newer one ends its sound.
    auto guard = shared->mutex.lock();
    if (shared->status.request_id == play.request_id) {
      shared->status.state = TtsState::playing;
      shared->status.mouth_open = 0;
      shared->status.mouth_form = 0;
      shared->status.message.reset();
    }
  }
  platform::audio::PlaybackCallbacks callbacks;
  callbacks.render = [source](std::span<std::int16_t> out, platform::audio::HeardAt) {
    return source->render(out);
  };
  // Running dry counts only after the source has ended; a gap in the middle of a reply is not its
  // end.
  callbacks.on_underflow = [source] {
    if (source->ended.load()) source->drained.store(true);
  };
  // A stream error is treated as the end of the sound: `empty` turns true and the worker deletes
  // the file and sets the request to idle. The reason appears only in the log.
  callbacks.on_error = [source](std::string_view error) {
    logging::log_warn(kTtsLogTarget, "Voice playback stream failed: " + std::string(error));
    if (!source->ended.exchange(true)) source->ended_at_ms.store(MeteredSource::steady_ms());
    source->drained.store(true);
  };
  if (auto started = (*stream)->start(std::move(callbacks)); !started)
    return fail("Could not create voice playback sink: " + started.error().message);
  return Playback{std::move(*stream), std::move(source), play.cache_dir, play.audio_path, play.request_id};
}

// Owns the one playback. Each round first clears away a finished sound, then takes one command;
// while something plays the wait is short, so that its end is noticed without a command arriving.
void worker_main(std::shared_ptr<CommandChannel> channel, std::shared_ptr<SharedState> shared,
                 EndpointsSource endpoints) {
  std::optional<Playback> current;
  auto stop_current = [&] {
    if (!current) return;
    current->stop_and_release();
    current.reset();
  };
  for (;;) {
    if (current && current->source->empty()) {
      // The id is copied out first, because `current` is reset before the status is updated.
      const std::uint64_t finished = current->request_id;
      current->stop_and_release();
      current.reset();
      auto guard = shared->mutex.lock();
      // A newer request may already be loading, and its state must not be turned to idle.
      if (shared->status.request_id == finished) {
        shared->status.state = TtsState::idle;
        shared->status.mouth_open = 0;
        shared->status.mouth_form = 0;
        shared->status.message.reset();
      }
    }
    // Only a playback has anything to look at between commands: its end.
    Received received = receive_for(
        *channel, current ? std::optional<std::chrono::milliseconds>(kCommandWait) : std::nullopt);
    if (received.closed) break;
    // The wait ran out; go round to look at the playback again.
    if (!received.command) continue;
    if (std::holds_alternative<StopCommand>(*received.command)) {
      stop_current();
    } else if (auto* shutdown = std::get_if<ShutdownCommand>(&*received.command)) {
      stop_current();
      {
        std::lock_guard lock(channel->mutex);
        // Set before the confirmation, so a request made after a confirmed shutdown is refused
        // rather than queued.
        channel->receiver_gone = true;
      }
      shutdown->ack->set_value();
      break;
    } else {
      const PlayCommand& play = std::get<PlayCommand>(*received.command);
      // Whatever still plays goes first, even when the new command turns out to be superseded.
      stop_current();
      bool is_current = false;
      {
        auto guard = shared->mutex.lock();
        // The id was checked when the command was queued but may have moved on since. With begin
        // A, play A, begin B queued before the worker gets to them, A's play is dropped here
        // without opening a device.
        is_current = shared->status.request_id == play.request_id;
      }
      if (!is_current) {
        release_file(play.cache_dir, play.audio_path);
        continue;
      }
      Result<Playback> started = start_playback(play, shared, endpoints);
      if (!started) {
        release_file(play.cache_dir, play.audio_path);
        // The text reaches callers through the status, since `play_downloaded` returned when the
        // command was queued.
        finish_request(*shared, play.request_id, started.error().message);
        continue;
      }
      current = std::move(*started);
    }
  }
  stop_current();
  // Whatever is still queued is never played: its files go too.
  std::deque<Command> left;
  {
    std::lock_guard lock(channel->mutex);
    channel->receiver_gone = true;
    // Taken under the same lock as the flag, so a play is either in this list and its file deleted
    // below, or refused to the sender, which deletes the file itself.
    left.swap(channel->queue);
  }
  for (Command& command : left) {
    if (auto* play = std::get_if<PlayCommand>(&command)) release_file(play->cache_dir, play->audio_path);
  }
}

}  // namespace

// What the handles share: the state, the request lock and the sending end of the channel, which closes
// when the last handle goes.
struct PlayerShared {
  std::shared_ptr<SharedState> state = std::make_shared<SharedState>();
  util::PoisonMutex request_lock;
  std::shared_ptr<CommandChannel> channel;  // null when the worker did not start

  // Runs when the last handle goes, as the worker holds only the state and the channel. Waking the
  // worker matters: with nothing playing it waits without a deadline.
  ~PlayerShared() {
    if (!channel) return;
    std::lock_guard lock(channel->mutex);
    channel->senders_gone = true;
    channel->arrived.notify_all();
  }
};

namespace {

// The receiver check and the push share one lock, so an accepted command is either handled by the
// worker or found in its final sweep.
Result<void> send_to_worker(PlayerShared& player, Command command) {
  if (!player.channel) return fail(std::string(kWorkerUnavailable));
  std::lock_guard lock(player.channel->mutex);
  if (player.channel->receiver_gone) return fail(std::string(kWorkerDisconnected));
  player.channel->queue.push_back(std::move(command));
  player.channel->arrived.notify_one();
  return {};
}

// A new current request id with the player idle; with `only_if_current`, only when `request_id` is current.
bool invalidate_request(SharedState& shared, bool only_if_current, std::uint64_t request_id) {
  auto guard = shared.mutex.lock();
  if (only_if_current && shared.status.request_id != request_id) return false;
  // Moving the id on is what cancels: a download still under way is refused by `play_downloaded`,
  // and levels from the old sound are dropped even before the worker stops it.
  shared.status.request_id = next_request_id(shared.status.request_id);
  shared.status.mouth_open = 0;
  shared.status.mouth_form = 0;
  shared.status.state = TtsState::idle;
  shared.status.message.reset();
  return true;
}

}  // namespace

std::uint64_t next_request_id(std::uint64_t id) {
  return id == std::numeric_limits<std::uint64_t>::max() ? 1 : id + 1;
}

std::uint64_t MouthMeter::window_for(std::uint32_t sample_rate, std::uint16_t channels) {
  // Samples of all channels are counted together: 48000 Hz stereo gives 48000 * 2 / 50 = 1920.
  // Widening to 64 bits first avoids overflow, and the minimum of 1 covers very low rates.
  return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(sample_rate) * channels / 50);
}

// Returns a level only on the sample that fills the window. A loudness of 0.1 gives (0.1 - 0.012)
// / 0.188 = 0.468, whose root is a target of 0.684; from level 0 the mouth goes to 0.72 * 0.684 =
// 0.49, and a silent window then halves that to 0.25.
std::optional<float> MouthMeter::take(std::int16_t sample) {
  const double x = static_cast<double>(sample) / kSampleScale;
  sum_squares += x * x;
  ++count;
  if (count < window) return std::nullopt;
  const auto rms = static_cast<float>(std::sqrt(sum_squares / static_cast<double>(count)));
  float target = 0;
  if (std::isfinite(rms) && rms > kSilenceRms) {
    // The square root lifts quiet speech, so that moderate loudness already opens the mouth
    // visibly; loudness from 0.2 up gives the full 1.
    target = std::sqrt(std::clamp((rms - kSilenceRms) / (kFullRms - kSilenceRms), 0.0f, 1.0f));
  }
  const float coefficient = target > level ? kRisingCoefficient : kFallingCoefficient;
  level = level + (target - level) * coefficient;
  // Only the window's sums start over; `level` carries on, which is what smooths the movement.
  count = 0;
  sum_squares = 0;
  return level;
}

TtsPlayer start_player(EndpointsSource endpoints) {
  auto shared = std::make_shared<PlayerShared>();
  auto channel = std::make_shared<CommandChannel>();
  // The thread gets the channel and the state but not `PlayerShared`; holding that would keep the
  // handle count above zero and the worker would never see the handles go.
  auto worker = util::start_named_thread(
      kWorkerThreadName, [channel, state = shared->state, endpoints = std::move(endpoints)]() mutable {
        worker_main(std::move(channel), std::move(state), std::move(endpoints));
      });
  if (worker) {
    // Nobody joins the thread; a shutdown learns of its end through the promise.
    worker->detach();
    shared->channel = std::move(channel);
  } else {
    auto guard = shared->state->mutex.lock();
    shared->state->status.state = TtsState::failed;
    shared->state->status.message = "Could not start voice playback worker: " + worker.error().message;
  }
  return TtsPlayer{std::move(shared)};
}

TtsStatus status_snapshot(const TtsPlayer& player) {
  SharedState& shared = *player.shared->state;
  auto guard = shared.mutex.lock();
  return shared.status;
}

// The id moves on before the stop is queued, so the old sound loses its hold on the status at
// once. If the stop cannot be sent, the new request is marked failed and no id is returned.
Result<std::uint64_t> begin_request(const TtsPlayer& player) {
  auto request_guard = player.shared->request_lock.lock();
  SharedState& shared = *player.shared->state;
  std::uint64_t id = 0;
  {
    auto guard = shared.mutex.lock();
    id = shared.status.request_id = next_request_id(shared.status.request_id);
    shared.status.state = TtsState::loading;
    shared.status.mouth_open = 0;
    shared.status.mouth_form = 0;
    shared.status.message.reset();
  }
  if (Result<void> sent = send_to_worker(*player.shared, StopCommand{}); !sent) {
    finish_request(shared, id, sent.error().message);
    return sent.error();
  }
  return id;
}

// The path is resolved before the request lock is taken, so other requests do not wait for it.
// Under the lock the id cannot change between the check and the send, as every operation that
// moves it takes the same lock.
Result<void> play_downloaded(const TtsPlayer& player, std::uint64_t request_id, const fs::path& cache_root,
                             const fs::path& file, std::optional<std::string> speaker) {
  SharedState& shared = *player.shared->state;
  Result<fs::path> resolved = conversation::voice_cache_file(cache_root, file);
  if (!resolved) {
    finish_request(shared, request_id, resolved.error().message);
    return resolved.error();
  }
  auto request_guard = player.shared->request_lock.lock();
  if (status_snapshot(player).request_id != request_id) {
    release_file(cache_root, *resolved);
    return fail(std::string(kSuperseded));
  }
  Result<void> sent =
      send_to_worker(*player.shared, PlayCommand{cache_root, *resolved, std::move(speaker), request_id});
  if (!sent) {
    release_file(cache_root, *resolved);
    finish_request(shared, request_id, sent.error().message);
    return sent.error();
  }
  return {};
}

Result<std::optional<TtsStatus>> cancel_request(const TtsPlayer& player, std::uint64_t request_id) {
  auto request_guard = player.shared->request_lock.lock();
  // A superseded id queues no stop, which would cut off the newer request's reply.
  if (!invalidate_request(*player.shared->state, true, request_id)) return std::optional<TtsStatus>();
  if (Result<void> sent = send_to_worker(*player.shared, StopCommand{}); !sent) return sent.error();
  return std::optional<TtsStatus>(status_snapshot(player));
}

Result<TtsStatus> stop_playback(const TtsPlayer& player) {
  auto request_guard = player.shared->request_lock.lock();
  invalidate_request(*player.shared->state, false, 0);
  if (Result<void> sent = send_to_worker(*player.shared, StopCommand{}); !sent) return sent.error();
  // Still under the request lock, so no newer request can have begun and the caller gets the idle
  // status.
  return status_snapshot(player);
}

Result<void> shutdown_player(const TtsPlayer& player) {
  auto request_guard = player.shared->request_lock.lock();
  invalidate_request(*player.shared->state, false, 0);
  auto ack = std::make_shared<std::promise<void>>();
  std::future<void> confirmed = ack->get_future();
  if (Result<void> sent = send_to_worker(*player.shared, ShutdownCommand{std::move(ack)}); !sent)
    return sent.error();
  // The request lock stays held during the wait, so other requests may block for as long. After a
  // timeout the command remains queued, and the worker still ends when it reaches it.
  if (confirmed.wait_for(kShutdownDeadline) != std::future_status::ready)
    return fail(std::string(kShutdownLate));
  // The future also becomes ready when the promise is destroyed unfulfilled, as for a second
  // shutdown still queued when the worker leaves on the first; `get` then throws, and this is
  // reported like a missed deadline.
  try {
    confirmed.get();
  } catch (const std::future_error&) {
    return fail(std::string(kShutdownLate));
  }
  return {};
}

}  // namespace nuvel::conversation
