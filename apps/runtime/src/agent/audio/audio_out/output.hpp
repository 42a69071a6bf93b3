// Speech playback: one AudioOutput per voice session is the handle of the thread "audio-out", which owns
// the speaker. The session opens a stream per assistant turn, pushes the turn's PCM (at most two seconds
// ahead of the speaker), finishes or stops it, polls the playback events and reads the lip-sync meter.
// The thread opens the speaker when a stream begins and closes it when idle, hands audio to the device in
// the audio wrapped in the playback sources (meter, far-end reference, counters) once 80 ms are pending and
// then as it arrives, and reports start, completion, underrun (the device ran dry while the stream is
// open), stop and failure, including a speaker that stops consuming audio.
//
// Threading: the handle's operations are called by the session (push_pcm is a coroutine on the agent's
// io_context, waiting in 5 ms timer steps only while the two-second bound is full; the others never wait).
// The output thread owns the open output and the stream it plays; the audio layer's playback thread pulls
// the sources. ActiveStream, PlaybackState and the event receiver each have their own mutex, held for a
// few field operations and never two at once. Commands and events travel on unbounded channels. Dropping
// the handle shuts the thread down (waiting at most 250 ms for it to acknowledge).
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "agent/audio/audio_out/output_sources.hpp"
#include "agent/audio/audio_out/playback_queue.hpp"
#include "agent/audio/render_chunk.hpp"
#include "platform/audio/audio_endpoints.hpp"
#include "support/channel.hpp"
#include "support/named_thread.hpp"
#include "support/result.hpp"

namespace nuvel::runtime::audio_out {

inline constexpr std::string_view kLogTarget = "nuvel_runtime::agent::audio_out";
inline constexpr util::ThreadName kOutputThreadName{"audio-out"};

// A turn may queue this many seconds of audio ahead of the speaker.
inline constexpr std::uint64_t kPlaybackBoundSeconds = 2;
// A stream's audio starts to go to the device once this much is pending (a stream shorter than that plays
// at its finish); from then on each chunk goes as it arrives, so this much stays queued ahead of the
// speaker. After the device ran dry the stream gathers this much again before it resumes.
inline constexpr std::uint64_t kStartThresholdMs = 80;
inline constexpr auto kBackpressureStep = std::chrono::milliseconds(5);
inline constexpr auto kStallTimeout = std::chrono::seconds(5);
inline constexpr auto kStreamingPoll = std::chrono::milliseconds(10);
inline constexpr auto kIdlePoll = std::chrono::seconds(1);
inline constexpr auto kFinalDrain = std::chrono::seconds(1);
inline constexpr auto kShutdownAckWait = std::chrono::milliseconds(250);

inline constexpr std::string_view kSpeakerStalled =
    "Speaker stopped consuming audio; reconnect the output device.";

using QueuedCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

// The stream the session may push to.
struct ActiveStream {
  std::string turn_id;
  // Samples accepted but not yet played; raised by the session, lowered by the playback thread.
  QueuedCounter queued_samples;
  // Samples in two seconds: rate × channels × 2.
  std::uint64_t bound_samples = 0;
};

// The shared, lock-guarded record of the active stream; empty when no stream may be pushed to.
class ActiveStreamSlot {
 public:
  std::optional<ActiveStream> get() const;
  void replace(std::optional<ActiveStream> stream);
  // Empties the slot only when it still holds this turn (and, when given, this counter).
  void clear_if(std::string_view turn_id, const QueuedCounter* counter = nullptr);
  // True while the slot holds this turn with this very counter.
  bool holds(std::string_view turn_id, const QueuedCounter& counter) const;

 private:
  mutable std::mutex mutex_;
  std::optional<ActiveStream> stream_;
};

// One chunk of a turn's samples for the output thread, with the counter its reservation was made on.
struct PcmCommand {
  std::string turn_id;
  std::vector<std::int16_t> samples;
  QueuedCounter queued_samples;
};

namespace output_command {
struct Begin {
  std::string turn_id;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::uint64_t generation = 0;
  QueuedCounter queued_samples;
};
struct Finish {
  std::string turn_id;
};
struct Stop {
  std::string turn_id;
};
struct Shutdown {
  util::Sender<bool> acknowledge;
};
}  // namespace output_command

using OutputCommand = std::variant<output_command::Begin, PcmCommand, output_command::Finish,
                                   output_command::Stop, output_command::Shutdown>;

// An open speaker: the device stream and the queue it pulls from.
struct OpenOutput {
  std::shared_ptr<PlaybackQueue> queue;
  std::unique_ptr<platform::audio::PlaybackStream> stream;
  // How often the device ran dry, counted by the audio layer's playback thread.
  std::shared_ptr<std::atomic<std::uint64_t>> underflows = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Stops the device first, then drops the queued sources.
  void close();
  ~OpenOutput() { close(); }
  OpenOutput() = default;
  OpenOutput(OpenOutput&&) = default;
  OpenOutput& operator=(OpenOutput&&) = default;
};

// Opens the configured speaker (exact name match after trimming, case ignored; the smallest name among
// several), falling back to the system default output. Errors: "system default output device is
// unavailable", "audio output stream failed for device=<label>: <error>", "sink create failed for
// device=<label>: <error>"; device names appear only as their redacted labels.
Result<OpenOutput> open_output(platform::audio::AudioEndpoints& endpoints,
                               const std::optional<std::string>& speaker_name);
Result<OpenOutput> open_output_on_device(platform::audio::AudioEndpoints& endpoints,
                                         const platform::audio::DeviceInfo& device, bool configured);

// What the output thread uses; the defaults are the process's sound system, the process-wide speaker
// choice and the steady clock.
struct OutputDevices {
  std::shared_ptr<platform::audio::AudioEndpoints> endpoints;
  std::optional<std::string> speaker_name;
  std::function<std::chrono::steady_clock::time_point()> now;
};
OutputDevices system_output_devices();

class AudioOutput {
 public:
  // Starts the thread "audio-out" (not joined). Error: "spawn audio thread: <error>".
  static Result<AudioOutput> start(util::Sender<audio::RenderChunk> reference);
  static Result<AudioOutput> start(util::Sender<audio::RenderChunk> reference, OutputDevices devices);

  AudioOutput(AudioOutput&&) noexcept;
  AudioOutput& operator=(AudioOutput&&) noexcept;
  ~AudioOutput();

  // Errors: "invalid PCM stream parameters", "audio output queue closed: <error>".
  Result<void> begin_stream(std::string_view turn_id, std::uint32_t sample_rate, std::uint16_t channels);
  // Errors: "PCM chunk does not match the active turn", "PCM chunk exceeds the two-second playback bound",
  // "PCM stream was cancelled while applying backpressure", "audio output queue closed: <error>".
  boost::asio::awaitable<Result<void>> push_pcm(std::string turn_id, std::vector<std::int16_t> samples);
  Result<void> finish_stream(std::string_view turn_id);
  // Further pushes for the turn fail at once; its queued audio is dropped.
  Result<void> stop_stream(std::string_view turn_id);
  std::optional<PlaybackEvent> try_recv_event();
  // (mouth open, mouth form).
  std::pair<float, float> meter_values() const;

  // The pieces push_pcm is made of, for a caller that delivers chunks itself.
  const std::shared_ptr<ActiveStreamSlot>& active_stream() const;
  // Sends the chunk; a closed queue gives the reservation back and fails.
  Result<void> send_pcm(PcmCommand command);
  const std::shared_ptr<PlaybackState>& playback_state() const;

  struct Shared;

 private:
  explicit AudioOutput(std::unique_ptr<Shared> shared);
  void shut_down();
  std::unique_ptr<Shared> shared_;
};

}  // namespace nuvel::runtime::audio_out
