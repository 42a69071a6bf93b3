// The PulseAudio implementation of the audio endpoints.
//
// It uses the threaded main loop rather than the simple API: the simple API cannot enumerate devices or read
// a device's sample format, and it blocks the caller on every read and write, whereas the product's
// capture and playback expect to be called back on the audio layer's own thread, as WASAPI's event-driven
// streams do. One loop thread and one context serve every stream of the process.
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/audio/app_audio_sessions.hpp"
#include "platform/audio/audio_endpoints.hpp"

namespace nuvel::platform::audio {

namespace {

// The server's volume for a level of 0 to 1, rounded to the nearest step.
pa_volume_t volume_of(double level) { return static_cast<pa_volume_t>(std::lround(level * PA_VOLUME_NORM)); }

// Capture is delivered about every 20 ms, the batch the microphone input hands on (a shorter block only wakes
// the capture thread twice for each batch), or every 100 ms at the relaxed pace. Playback asks the server to
// hold about 60 ms: enough that speech written as it arrives (in 20 ms frames, at real-time pace) never runs
// dry on a late wake-up, and little enough that played counts follow the speaker closely and a stalled device
// is seen as soon as it is full.
constexpr std::uint32_t kCaptureFragmentMs = 20;
constexpr std::uint32_t kRelaxedCaptureFragmentMs = 100;
constexpr std::uint32_t kPlaybackTargetMs = 60;
constexpr std::uint32_t kPlaybackMinRequestMs = 10;
constexpr std::uint32_t kPlaybackPrebufferMs = 5;

std::string pulse_error(pa_context* context) {
  return context ? pa_strerror(pa_context_errno(context)) : "no sound server connection";
}

SampleFormat from_pulse(pa_sample_format_t format) {
  switch (format) {
    case PA_SAMPLE_S16NE:
      return SampleFormat::i16;
    case PA_SAMPLE_FLOAT32NE:
      return SampleFormat::f32;
    case PA_SAMPLE_S32NE:
      return SampleFormat::i32;
    case PA_SAMPLE_U8:
      return SampleFormat::u8;
    default:
      return SampleFormat::other;
  }
}

std::uint32_t bytes_for_ms(const pa_sample_spec& sample_format, std::uint32_t ms) {
  return static_cast<std::uint32_t>(
      pa_usec_to_bytes(static_cast<pa_usec_t>(ms) * PA_USEC_PER_MSEC, &sample_format));
}

class PulseEndpoints;

// Holds the loop lock for a scope; a no-op on the loop thread itself, which already holds it.
class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop), held_(!pa_threaded_mainloop_in_thread(loop)) {
    if (held_) pa_threaded_mainloop_lock(loop_);
  }
  ~LoopLock() {
    if (held_) pa_threaded_mainloop_unlock(loop_);
  }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
  bool held_;
};

// Waits, with the loop lock held, until `done` holds or the stream or context fails.
template <class Done>
void wait_locked(pa_threaded_mainloop* loop, pa_context* context, Done done) {
  while (!done()) {
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) return;
    pa_threaded_mainloop_wait(loop);
  }
}

// What a stream's callbacks reach; owned by the stream object and freed only after the stream has been
// disconnected under the loop lock, so no callback can see it half-destroyed.
struct StreamShared {
  pa_threaded_mainloop* loop = nullptr;
  std::size_t frame_bytes = 0;
  pa_sample_spec sample_format{};
  Direction direction = Direction::input;
  SampleFormat format = SampleFormat::i16;
  CaptureCallbacks capture;
  RenderCallback render;
  std::function<void()> on_underflow;
  std::function<void(std::string_view)> on_render_error;
  std::function<void(double)> on_level;
  // The volume queries under way (the stream's, then its sink's), cancelled when the stream goes; when
  // the last one was asked; the level last reported.
  pa_operation* stream_query = nullptr;
  pa_operation* sink_query = nullptr;
  std::chrono::steady_clock::time_point level_asked{};
  double stream_level = 1.0;
  std::optional<double> reported_level;
  bool started = false;
  // The server holds none of the stream's audio: before the first write, and once it ran dry.
  bool dry = true;
  // Failures are reported only once the stream has been ready: a failed opening is the opener's error.
  bool ready = false;
  bool closing = false;
  bool failure_reported = false;
};

class PulseStream : public PlaybackStream {
 public:
  PulseStream(std::shared_ptr<PulseEndpoints> owner, pa_threaded_mainloop* loop, pa_stream* stream,
              std::unique_ptr<StreamShared> shared)
      : owner_(std::move(owner)), loop_(loop), stream_(stream), shared_(std::move(shared)) {}
  ~PulseStream() override {
    {
      LoopLock lock(loop_);
      shared_->closing = true;
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_write_callback(stream_, nullptr, nullptr);
      pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
      for (pa_operation** query : {&shared_->stream_query, &shared_->sink_query}) {
        if (!*query) continue;
        pa_operation_cancel(*query);
        pa_operation_unref(*query);
        *query = nullptr;
      }
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
    shared_.reset();
  }

  Result<void> start(PlaybackCallbacks callbacks) override;
  void wake() override;
  void set_capture_pace(CapturePace pace) override;

 private:
  std::shared_ptr<PulseEndpoints> owner_;
  pa_threaded_mainloop* loop_;
  pa_stream* stream_;
  std::unique_ptr<StreamShared> shared_;
};

void PulseStream::set_capture_pace(CapturePace pace) {
  LoopLock lock(loop_);
  if (shared_->direction != Direction::input || pa_stream_get_state(stream_) != PA_STREAM_READY) return;
  pa_buffer_attr attr;
  std::memset(&attr, 0xff, sizeof attr);
  attr.fragsize = bytes_for_ms(shared_->sample_format,
                               pace == CapturePace::relaxed ? kRelaxedCaptureFragmentMs : kCaptureFragmentMs);
  // The stream was connected with an adjustable latency, so the server follows the new fragment size down
  // to the device; nothing waits for its answer.
  if (pa_operation* op = pa_stream_set_buffer_attr(stream_, &attr, nullptr, nullptr)) pa_operation_unref(op);
}

void report_stream_failure(pa_stream* stream, StreamShared& shared) {
  if (!shared.ready || shared.closing || shared.failure_reported) return;
  shared.failure_reported = true;
  const std::string error =
      std::string("stream failed: ") + pa_strerror(pa_context_errno(pa_stream_get_context(stream)));
  if (shared.capture.on_error) shared.capture.on_error(error);
  if (shared.on_render_error) shared.on_render_error(error);
}

void on_stream_state(pa_stream* stream, void* userdata) {
  auto& shared = *static_cast<StreamShared*>(userdata);
  const auto state = pa_stream_get_state(stream);
  if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) report_stream_failure(stream, shared);
  pa_threaded_mainloop_signal(shared.loop, 0);
}

// The latency the server reports for the stream now: for playback, how long until a frame written now is
// heard; for capture, how long ago the oldest frame not yet read was recorded. Nothing until the server's
// first timing answer has come (the stream asks for one as it starts and then every 100 ms, and the
// client library interpolates in between).
std::optional<std::chrono::microseconds> stream_latency(pa_stream* stream) {
  pa_usec_t usec = 0;
  int negative = 0;
  if (pa_stream_get_latency(stream, &usec, &negative) < 0) return std::nullopt;
  // A negative latency (a capture read ahead of its own clock estimate) is taken as none at all.
  return std::chrono::microseconds(negative ? 0 : static_cast<std::int64_t>(usec));
}

// The server calls back with what is readable, and again once more has come; every call into the client
// library costs a system call (its check for a fork), so the fragments are taken without asking again.
void on_stream_read(pa_stream* stream, std::size_t readable, void* userdata) {
  auto& shared = *static_cast<StreamShared*>(userdata);
  while (readable > 0) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
    readable -= std::min(readable, bytes);
    if (data && shared.capture.on_data) {
      HeardAt heard_at;
      if (const auto latency = stream_latency(stream)) heard_at = std::chrono::steady_clock::now() - *latency;
      if (shared.format == SampleFormat::f32) {
        shared.capture.on_data(
            CaptureBlock(std::span<const float>(static_cast<const float*>(data), bytes / sizeof(float))),
            heard_at);
      } else {
        shared.capture.on_data(CaptureBlock(std::span<const std::int16_t>(
                                   static_cast<const std::int16_t*>(data), bytes / sizeof(std::int16_t))),
                               heard_at);
      }
    }
    pa_stream_drop(stream);
  }
}

// The linear level of a volume: the mean of its channels, as the server's own meters show it.
double linear_level(const pa_cvolume& volume) { return pa_sw_volume_to_linear(pa_cvolume_avg(&volume)); }

void report_level(StreamShared& shared, double level) {
  if (shared.reported_level && std::abs(*shared.reported_level - level) < 1e-4) return;
  shared.reported_level = level;
  if (shared.on_level) shared.on_level(level);
}

void end_query(pa_operation*& query) {
  if (!query) return;
  pa_operation_unref(query);
  query = nullptr;
}

void on_level_sink(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
  auto& shared = *static_cast<StreamShared*>(userdata);
  if (info) report_level(shared, info->mute ? 0.0 : shared.stream_level * linear_level(info->volume));
  if (eol != 0) end_query(shared.sink_query);
  pa_threaded_mainloop_signal(shared.loop, 0);
}

void on_level_stream(pa_context* context, const pa_sink_input_info* info, int eol, void* userdata) {
  auto& shared = *static_cast<StreamShared*>(userdata);
  if (info) {
    shared.stream_level = info->mute ? 0.0 : linear_level(info->volume);
    // The stream's volume is relative to its sink's, which is asked next.
    if (!shared.sink_query)
      shared.sink_query = pa_context_get_sink_info_by_index(context, info->sink, &on_level_sink, &shared);
  }
  if (eol != 0) end_query(shared.stream_query);
  pa_threaded_mainloop_signal(shared.loop, 0);
}

// The server says nothing of volumes on a stream's own connection; while the stream plays it is asked
// every 50 ms, one question at a time, so that a volume control moved mid-reply is known within a frame
// or five of the echo canceller's.
constexpr auto kLevelQueryInterval = std::chrono::milliseconds(50);

void ask_level(pa_stream* stream, StreamShared& shared) {
  if (!shared.on_level || shared.stream_query || shared.sink_query || shared.closing) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - shared.level_asked < kLevelQueryInterval) return;
  shared.level_asked = now;
  const std::uint32_t index = pa_stream_get_index(stream);
  if (index == PA_INVALID_INDEX) return;
  shared.stream_query =
      pa_context_get_sink_input_info(pa_stream_get_context(stream), index, &on_level_stream, &shared);
}

// When a stream that ran dry, or was just uncorked, has audio again, the server rewinds the sink by what it
// had already mixed ahead of the stream's absence, up to the sink's latency, so that the audio plays at once.
// A sink's monitor cannot take back what it was handed as it was mixed (a null sink's monitor hands on every
// block at once), so the rewritten start of the audio never reaches what records the monitor: the first
// syllable of a reply would be missing there. Silence of the sink's latency ahead of the audio is what the
// rewind takes instead; the audio still plays within the sink's latency, as it would have had the sink not
// rewound. It is never shorter than the prebuffer either, so that the server starts a tail shorter than that.
std::size_t lead_in_bytes(pa_stream* stream, const StreamShared& shared) {
  // Before the server's first timing answer: the sink latency it grants an adjustable stream, half of what
  // the buffer holds beyond two requests.
  pa_usec_t sink_usec =
      static_cast<pa_usec_t>(kPlaybackTargetMs - 2 * kPlaybackMinRequestMs) / 2 * PA_USEC_PER_MSEC;
  if (const pa_timing_info* timing = pa_stream_get_timing_info(stream);
      timing && timing->configured_sink_usec > 0)
    sink_usec = timing->configured_sink_usec;
  const std::size_t bytes =
      std::max(pa_usec_to_bytes(sink_usec, &shared.sample_format),
               static_cast<std::size_t>(bytes_for_ms(shared.sample_format, kPlaybackPrebufferMs)));
  return bytes - bytes % shared.frame_bytes;
}

void write_requested(pa_stream* stream, std::size_t bytes, StreamShared& shared) {
  if (!shared.started || !shared.render || bytes == 0) return;
  ask_level(stream, shared);
  void* buffer = nullptr;
  std::size_t granted = bytes;
  if (pa_stream_begin_write(stream, &buffer, &granted) < 0 || !buffer) return;
  granted -= granted % shared.frame_bytes;
  if (granted == 0) {
    pa_stream_cancel_write(stream);
    return;
  }
  // At most half of what the server asks for goes to the lead-in; it asks for its whole buffer once dry.
  const std::size_t lead_in =
      shared.dry ? std::min(lead_in_bytes(stream, shared), granted / 2 - granted / 2 % shared.frame_bytes)
                 : 0;
  HeardAt heard_at;
  if (const auto latency = stream_latency(stream)) {
    heard_at = std::chrono::steady_clock::now() + *latency +
               std::chrono::microseconds(pa_bytes_to_usec(lead_in, &shared.sample_format));
  }
  auto* samples = static_cast<std::int16_t*>(buffer);
  const std::size_t lead_in_samples = lead_in / sizeof(std::int16_t);
  const std::size_t room = granted / sizeof(std::int16_t) - lead_in_samples;
  const std::size_t filled =
      std::min(room, shared.render(std::span<std::int16_t>(samples + lead_in_samples, room), heard_at));
  const std::size_t bytes_filled = filled * sizeof(std::int16_t) / shared.frame_bytes * shared.frame_bytes;
  if (bytes_filled == 0) {
    // Nothing to play now: the server runs dry and says so; wake() writes once audio is there.
    pa_stream_cancel_write(stream);
    return;
  }
  std::fill_n(samples, lead_in_samples, std::int16_t{0});
  pa_stream_write(stream, buffer, lead_in + bytes_filled, nullptr, 0, PA_SEEK_RELATIVE);
  shared.dry = false;
}

void on_stream_underflow(pa_stream*, void* userdata) {
  auto& shared = *static_cast<StreamShared*>(userdata);
  shared.dry = true;
  if (shared.started && !shared.closing && shared.on_underflow) shared.on_underflow();
}

void on_stream_write(pa_stream* stream, std::size_t bytes, void* userdata) {
  write_requested(stream, bytes, *static_cast<StreamShared*>(userdata));
}

Result<void> PulseStream::start(PlaybackCallbacks callbacks) {
  LoopLock lock(loop_);
  if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)))
    return fail(std::string("stream is not ready: ") +
                pa_strerror(pa_context_errno(pa_stream_get_context(stream_))));
  shared_->render = std::move(callbacks.render);
  shared_->on_underflow = std::move(callbacks.on_underflow);
  shared_->on_render_error = std::move(callbacks.on_error);
  shared_->on_level = std::move(callbacks.on_level);
  if (shared_->on_level) {
    // The level is known before the first sample is pulled: a stream opened for a reply starts at the
    // volume the server gives it, which is rarely full scale.
    ask_level(stream_, *shared_);
    wait_locked(loop_, pa_stream_get_context(stream_),
                [&] { return shared_->stream_query == nullptr && shared_->sink_query == nullptr; });
  }
  shared_->started = true;
  pa_stream_set_underflow_callback(stream_, &on_stream_underflow, shared_.get());
  if (pa_operation* op = pa_stream_cork(stream_, 0, nullptr, nullptr)) pa_operation_unref(op);
  const std::size_t writable = pa_stream_writable_size(stream_);
  if (writable != static_cast<std::size_t>(-1)) write_requested(stream_, writable, *shared_);
  return {};
}

void PulseStream::wake() {
  LoopLock lock(loop_);
  if (!shared_->started || !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) return;
  const std::size_t writable = pa_stream_writable_size(stream_);
  if (writable != static_cast<std::size_t>(-1) && writable > 0) write_requested(stream_, writable, *shared_);
}

class PulseEndpoints : public AudioEndpoints,
                       public AppAudioSessions,
                       public std::enable_shared_from_this<PulseEndpoints> {
 public:
  PulseEndpoints() : loop_(pa_threaded_mainloop_new()) {
    if (loop_) {
      pa_threaded_mainloop_set_name(loop_, "nuvel-pulse");
      if (pa_threaded_mainloop_start(loop_) < 0) {
        pa_threaded_mainloop_free(loop_);
        loop_ = nullptr;
      }
    }
  }
  ~PulseEndpoints() override {
    if (!loop_) return;
    {
      LoopLock lock(loop_);
      drop_context_locked();
    }
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }

  Result<std::vector<DeviceInfo>> enumerate(Direction direction) override {
    if (!loop_) return fail("sound server loop could not start");
    LoopLock lock(loop_);
    if (auto connected = connect_locked(); !connected) return connected.error();
    ListRequest request{loop_, {}, false, false};
    pa_operation* op = direction == Direction::input
                           ? pa_context_get_source_info_list(
                                 context_, &PulseEndpoints::on_device_list<pa_source_info>, &request)
                           : pa_context_get_sink_info_list(
                                 context_, &PulseEndpoints::on_device_list<pa_sink_info>, &request);
    if (!op) return fail("device enumeration failed: " + pulse_error(context_));
    wait_locked(loop_, context_, [&] { return request.done; });
    pa_operation_unref(op);
    if (!request.done || request.failed) return fail("device enumeration failed: " + pulse_error(context_));
    return std::move(request.devices);
  }

  Result<std::optional<DeviceInfo>> default_device(Direction direction) override {
    if (!loop_) return fail("sound server loop could not start");
    LoopLock lock(loop_);
    if (auto connected = connect_locked(); !connected) return connected.error();
    ServerRequest server{loop_, {}, {}, false};
    pa_operation* op = pa_context_get_server_info(context_, &PulseEndpoints::on_server_info, &server);
    if (!op) return fail("server information failed: " + pulse_error(context_));
    wait_locked(loop_, context_, [&] { return server.done; });
    pa_operation_unref(op);
    if (!server.done) return fail("server information failed: " + pulse_error(context_));
    const std::string& name = direction == Direction::input ? server.default_source : server.default_sink;
    if (name.empty()) return std::optional<DeviceInfo>();
    NUVEL_TRY(info, device_info_locked(name, direction));
    if (!info.found) return std::optional<DeviceInfo>();
    return std::optional<DeviceInfo>(DeviceInfo{name, info.description});
  }

  Result<StreamConfig> default_config(const DeviceInfo& device, Direction direction) override {
    if (!loop_) return fail("sound server loop could not start");
    LoopLock lock(loop_);
    if (auto connected = connect_locked(); !connected) return connected.error();
    NUVEL_TRY(info, device_info_locked(device.id, direction));
    if (!info.found) return fail("no such device");
    return StreamConfig{info.sample_format.rate, info.sample_format.channels,
                        from_pulse(info.sample_format.format)};
  }

  Result<std::unique_ptr<AudioStream>> open_capture(const DeviceInfo& device, const StreamConfig& config,
                                                    CaptureCallbacks callbacks) override {
    if (config.format != SampleFormat::i16 && config.format != SampleFormat::f32)
      return fail("capture needs i16 or f32 samples");
    pa_sample_spec sample_format{config.format == SampleFormat::f32 ? PA_SAMPLE_FLOAT32NE : PA_SAMPLE_S16NE,
                                 config.sample_rate, static_cast<std::uint8_t>(config.channels)};
    auto shared = std::make_unique<StreamShared>();
    shared->capture = std::move(callbacks);
    shared->format = config.format;
    NUVEL_TRY(stream, open_stream(device, sample_format, Direction::input, std::move(shared)));
    return std::unique_ptr<AudioStream>(std::move(stream));
  }

  Result<std::unique_ptr<PlaybackStream>> open_playback(const DeviceInfo& device, std::uint32_t sample_rate,
                                                        std::uint16_t channels) override {
    pa_sample_spec sample_format{PA_SAMPLE_S16NE, sample_rate, static_cast<std::uint8_t>(channels)};
    NUVEL_TRY(stream,
              open_stream(device, sample_format, Direction::output, std::make_unique<StreamShared>()));
    return std::unique_ptr<PlaybackStream>(std::move(stream));
  }

  // The loudest channel is the master level, as the sound settings show it; setting a level scales every
  // channel so that the loudest one gets it.
  Result<VolumeState> output_volume(const DeviceInfo& device) override {
    if (!loop_) return fail("sound server loop could not start");
    LoopLock lock(loop_);
    if (auto connected = connect_locked(); !connected) return connected.error();
    NUVEL_TRY(info, device_info_locked(device.id, Direction::output));
    if (!info.found) return fail("no such device");
    return VolumeState{static_cast<double>(pa_cvolume_max(&info.volume)) / PA_VOLUME_NORM, info.muted};
  }

  Result<void> set_output_level(const DeviceInfo& device, double level) override {
    if (!loop_) return fail("sound server loop could not start");
    if (!(level >= 0.0 && level <= 1.0)) return fail("volume level must be between 0 and 1");
    LoopLock lock(loop_);
    if (auto connected = connect_locked(); !connected) return connected.error();
    NUVEL_TRY(info, device_info_locked(device.id, Direction::output));
    if (!info.found) return fail("no such device");
    pa_cvolume volume = info.volume;
    pa_cvolume_scale(&volume, volume_of(level));
    SuccessRequest request{loop_, false, false};
    return finish_locked(pa_context_set_sink_volume_by_name(context_, device.id.c_str(), &volume,
                                                            &PulseEndpoints::on_success, &request),
                         request, "volume change failed: ");
  }

  Result<void> set_output_muted(const DeviceInfo& device, bool muted) override {
    if (!loop_) return fail("sound server loop could not start");
    LoopLock lock(loop_);
    if (auto connected = connect_locked(); !connected) return connected.error();
    SuccessRequest request{loop_, false, false};
    return finish_locked(pa_context_set_sink_mute_by_name(context_, device.id.c_str(), muted ? 1 : 0,
                                                          &PulseEndpoints::on_success, &request),
                         request, "mute change failed: ");
  }

  Result<std::vector<AppAudioSession>> list_sessions() override {
    if (!loop_) return fail("sound server loop could not start");
    LoopLock lock(loop_);
    if (auto connected = connect_locked(); !connected) return connected.error();
    SessionListRequest request{loop_, {}, false, false};
    pa_operation* op =
        pa_context_get_sink_input_info_list(context_, &PulseEndpoints::on_sink_input, &request);
    if (!op) return fail("stream enumeration failed: " + pulse_error(context_));
    wait_locked(loop_, context_, [&] { return request.done; });
    pa_operation_unref(op);
    if (!request.done || request.failed) return fail("stream enumeration failed: " + pulse_error(context_));
    return std::move(request.sessions);
  }

  Result<void> set_session_level(std::uint32_t id, double level) override {
    if (!loop_) return fail("sound server loop could not start");
    if (!(level >= 0.0 && level <= 1.0)) return fail("volume level must be between 0 and 1");
    LoopLock lock(loop_);
    if (auto connected = connect_locked(); !connected) return connected.error();
    SessionListRequest current{loop_, {}, false, false};
    pa_operation* op = pa_context_get_sink_input_info(context_, id, &PulseEndpoints::on_sink_input, &current);
    if (!op) return fail("stream information failed: " + pulse_error(context_));
    wait_locked(loop_, context_, [&] { return current.done; });
    pa_operation_unref(op);
    if (!current.done || current.volumes.empty()) return fail("no such stream");
    pa_cvolume volume = current.volumes.front();
    pa_cvolume_scale(&volume, volume_of(level));
    SuccessRequest request{loop_, false, false};
    return finish_locked(
        pa_context_set_sink_input_volume(context_, id, &volume, &PulseEndpoints::on_success, &request),
        request, "volume change failed: ");
  }

  Result<void> set_session_muted(std::uint32_t id, bool muted) override {
    if (!loop_) return fail("sound server loop could not start");
    LoopLock lock(loop_);
    if (auto connected = connect_locked(); !connected) return connected.error();
    SuccessRequest request{loop_, false, false};
    return finish_locked(
        pa_context_set_sink_input_mute(context_, id, muted ? 1 : 0, &PulseEndpoints::on_success, &request),
        request, "mute change failed: ");
  }

 private:
  struct SessionListRequest {
    pa_threaded_mainloop* loop;
    std::vector<AppAudioSession> sessions;
    bool done;
    bool failed;
    std::vector<pa_cvolume> volumes = {};
  };

  static void on_sink_input(pa_context*, const pa_sink_input_info* info, int eol, void* userdata) {
    auto& request = *static_cast<SessionListRequest*>(userdata);
    if (eol != 0) {
      request.failed = eol < 0;
      request.done = true;
      pa_threaded_mainloop_signal(request.loop, 0);
      return;
    }
    if (!info) return;
    AppAudioSession session;
    session.id = info->index;
    if (const char* pid = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID))
      session.pid = static_cast<pid_t>(std::strtol(pid, nullptr, 10));
    session.active = info->corked == 0;
    session.volume =
        VolumeState{static_cast<double>(pa_cvolume_max(&info->volume)) / PA_VOLUME_NORM, info->mute != 0};
    request.sessions.push_back(session);
    request.volumes.push_back(info->volume);
  }

  struct ListRequest {
    pa_threaded_mainloop* loop;
    std::vector<DeviceInfo> devices;
    bool done;
    bool failed;
  };
  struct ServerRequest {
    pa_threaded_mainloop* loop;
    std::string default_sink;
    std::string default_source;
    bool done;
  };
  struct InfoRequest {
    pa_threaded_mainloop* loop = nullptr;
    bool done = false;
    bool found = false;
    std::optional<std::string> description;
    pa_sample_spec sample_format{};
    pa_cvolume volume{};
    bool muted = false;
  };
  struct SuccessRequest {
    pa_threaded_mainloop* loop = nullptr;
    bool done = false;
    bool succeeded = false;
  };

  static std::optional<std::string> description_of(const char* description) {
    if (!description) return std::nullopt;
    return std::string(description);
  }

  // For pa_source_info and pa_sink_info alike; a source that monitors a sink is no microphone.
  template <class Info>
  static void on_device_list(pa_context*, const Info* info, int eol, void* userdata) {
    auto& request = *static_cast<ListRequest*>(userdata);
    if (eol != 0) {
      request.failed = eol < 0;
      request.done = true;
      pa_threaded_mainloop_signal(request.loop, 0);
      return;
    }
    if constexpr (std::is_same_v<Info, pa_source_info>) {
      if (info && info->monitor_of_sink != PA_INVALID_INDEX) return;
    }
    if (info && info->name)
      request.devices.push_back(DeviceInfo{info->name, description_of(info->description)});
  }

  static void on_server_info(pa_context*, const pa_server_info* info, void* userdata) {
    auto& request = *static_cast<ServerRequest*>(userdata);
    if (info && info->default_sink_name) request.default_sink = info->default_sink_name;
    if (info && info->default_source_name) request.default_source = info->default_source_name;
    request.done = true;
    pa_threaded_mainloop_signal(request.loop, 0);
  }

  // For pa_source_info and pa_sink_info alike.
  template <class Info>
  static void on_device_info(pa_context*, const Info* info, int eol, void* userdata) {
    auto& request = *static_cast<InfoRequest*>(userdata);
    if (eol == 0 && info) {
      request.found = true;
      request.description = description_of(info->description);
      request.sample_format = info->sample_spec;
      request.volume = info->volume;
      request.muted = info->mute != 0;
      return;
    }
    request.done = true;
    pa_threaded_mainloop_signal(request.loop, 0);
  }

  static void on_success(pa_context*, int success, void* userdata) {
    auto& request = *static_cast<SuccessRequest*>(userdata);
    request.succeeded = success != 0;
    request.done = true;
    pa_threaded_mainloop_signal(request.loop, 0);
  }

  static void on_context_state(pa_context*, void* userdata) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(userdata), 0);
  }

  void drop_context_locked() {
    if (!context_) return;
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
  }

  // A lost server is reconnected here, at the next operation.
  Result<void> connect_locked() {
    if (context_ && pa_context_get_state(context_) == PA_CONTEXT_READY) return {};
    drop_context_locked();
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Nuvel");
    if (!context_) return fail("could not create a sound server context");
    pa_context_set_state_callback(context_, &PulseEndpoints::on_context_state, loop_);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      std::string error = "could not connect to the sound server: " + pulse_error(context_);
      drop_context_locked();
      return fail(std::move(error));
    }
    for (;;) {
      const auto state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) return {};
      if (!PA_CONTEXT_IS_GOOD(state)) {
        std::string error = "could not connect to the sound server: " + pulse_error(context_);
        drop_context_locked();
        return fail(std::move(error));
      }
      pa_threaded_mainloop_wait(loop_);
    }
  }

  // Waits for the answer to a change request made with `request` as its callback's record.
  Result<void> finish_locked(pa_operation* op, SuccessRequest& request, std::string_view what) {
    if (!op) return fail(std::string(what) + pulse_error(context_));
    wait_locked(loop_, context_, [&] { return request.done; });
    pa_operation_unref(op);
    if (!request.done || !request.succeeded) return fail(std::string(what) + pulse_error(context_));
    return {};
  }

  Result<InfoRequest> device_info_locked(const std::string& id, Direction direction) {
    InfoRequest request;
    request.loop = loop_;
    pa_operation* op =
        direction == Direction::input
            ? pa_context_get_source_info_by_name(context_, id.c_str(),
                                                 &PulseEndpoints::on_device_info<pa_source_info>, &request)
            : pa_context_get_sink_info_by_name(context_, id.c_str(),
                                               &PulseEndpoints::on_device_info<pa_sink_info>, &request);
    if (!op) return fail("device information failed: " + pulse_error(context_));
    wait_locked(loop_, context_, [&] { return request.done; });
    pa_operation_unref(op);
    if (!request.done) return fail("device information failed: " + pulse_error(context_));
    return request;
  }

  Result<std::unique_ptr<PulseStream>> open_stream(const DeviceInfo& device,
                                                   const pa_sample_spec& sample_format, Direction direction,
                                                   std::unique_ptr<StreamShared> shared) {
    if (!loop_) return fail("sound server loop could not start");
    if (!pa_sample_spec_valid(&sample_format)) return fail("invalid stream format");
    LoopLock lock(loop_);
    if (auto connected = connect_locked(); !connected) return connected.error();
    shared->loop = loop_;
    shared->frame_bytes = pa_frame_size(&sample_format);
    shared->sample_format = sample_format;
    shared->direction = direction;
    pa_stream* stream =
        pa_stream_new(context_, direction == Direction::input ? "Nuvel microphone" : "Nuvel speech",
                      &sample_format, nullptr);
    if (!stream) return fail("could not create stream: " + pulse_error(context_));
    pa_stream_set_state_callback(stream, &on_stream_state, shared.get());
    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr);  // every field "server default" unless set below
    int connected_rc = 0;
    // The timing flags keep the stream's latency known at every callback, which is when the audio of a
    // block is heard; the echo canceller pairs the two directions by it.
    const auto flags = static_cast<pa_stream_flags_t>(
        PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE | PA_STREAM_INTERPOLATE_TIMING |
        PA_STREAM_AUTO_TIMING_UPDATE | (direction == Direction::output ? PA_STREAM_START_CORKED : 0));
    if (direction == Direction::input) {
      attr.fragsize = bytes_for_ms(sample_format, kCaptureFragmentMs);
      pa_stream_set_read_callback(stream, &on_stream_read, shared.get());
      connected_rc = pa_stream_connect_record(stream, device.id.c_str(), &attr, flags);
    } else {
      attr.tlength = bytes_for_ms(sample_format, kPlaybackTargetMs);
      attr.minreq = bytes_for_ms(sample_format, kPlaybackMinRequestMs);
      // A little must be buffered before the server plays, and again after it ran dry: with none it would
      // play silence while the stream is empty and then drop what arrives late, as already past.
      attr.prebuf = bytes_for_ms(sample_format, kPlaybackPrebufferMs);
      pa_stream_set_write_callback(stream, &on_stream_write, shared.get());
      connected_rc = pa_stream_connect_playback(stream, device.id.c_str(), &attr, flags, nullptr, nullptr);
    }
    StreamShared* stream_shared = shared.get();
    auto opened = std::make_unique<PulseStream>(shared_from_this(), loop_, stream, std::move(shared));
    if (connected_rc < 0) return fail(pulse_error(context_));
    wait_locked(loop_, context_, [&] { return pa_stream_get_state(stream) != PA_STREAM_CREATING; });
    if (pa_stream_get_state(stream) != PA_STREAM_READY) return fail(pulse_error(context_));
    stream_shared->ready = true;
    return opened;
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

// The one connection of the process, for its devices and for the applications' streams alike.
const std::shared_ptr<PulseEndpoints>& process_endpoints() {
  // Never destroyed: streams may still be closing on other threads while static objects go away at exit.
  static auto* endpoints = new std::shared_ptr<PulseEndpoints>(std::make_shared<PulseEndpoints>());
  return *endpoints;
}

}  // namespace

std::shared_ptr<AudioEndpoints> system_audio_endpoints() { return process_endpoints(); }

std::shared_ptr<AppAudioSessions> system_app_audio_sessions() { return process_endpoints(); }

}  // namespace nuvel::platform::audio
