/*
 * Adapts the capture, local speech, audio output and vision modules to the interfaces the session
 * loop works with. Each factory starts the underlying device or pipeline and wraps it, or passes
 * its error on. The objects are mostly independent, but the microphone and local speech are a
 * pair: the second takes the channels out of the first, which then only keeps the capture stream.
 */
#include "agent/session/websocket_session/real_services.hpp"

#include <utility>

#include "agent/audio/audio_in/input.hpp"
#include "agent/speech/local_speech/local_speech.hpp"
#include "agent/vision/frame_fitting.hpp"

namespace nuvel::runtime::websocket_session {
namespace {

// The capture stream stays here for the session's life; its two channels move on to local speech, which
// is their only consumer.
class RealMicrophone final : public MicrophoneStream {
 public:
  explicit RealMicrophone(audio_in::MicInput input)
      : stream_(std::move(input.stream)),
        sample_rate_(input.sample_rate),
        channels_(Channels{std::move(input.batches), std::move(input.control)}) {}

  struct Channels {
    util::Receiver<audio_in::MicBatch> batches;
    util::Receiver<audio_in::MicControl> control;
  };

  // Works once. Moving out of the optional leaves it engaged, so the reset is what makes a second
  // call return nothing, and start_real_local_speech turns that into an error.
  std::optional<Channels> take_channels() {
    std::optional<Channels> taken = std::move(channels_);
    channels_.reset();
    return taken;
  }
  std::uint32_t sample_rate() const { return sample_rate_; }

 private:
  std::unique_ptr<audio_in::MicStream> stream_;
  std::uint32_t sample_rate_;
  std::optional<Channels> channels_;
};

// Turns the loop's calls into commands for local speech. events() lends the receiver held inside
// speech_, so the reference is good only as long as this object lives.
class RealSpeechPipeline final : public LocalSpeechPipeline {
 public:
  explicit RealSpeechPipeline(local_speech::LocalSpeech speech) : speech_(std::move(speech)) {}

  util::Receiver<local_speech::LocalSpeechEvent>& events() override { return speech_.events; }
  void assistant_audio(std::uint8_t stage, bool audible) override {
    speech_.send(local_speech::local_speech_command::AssistantAudio{stage, audible});
  }
  void microphone_mode(bool open) override {
    speech_.send(local_speech::local_speech_command::MicrophoneMode{open});
  }

 private:
  local_speech::LocalSpeech speech_;
};

// A value that matches no case falls through to device_failed, so an unknown event is treated as a
// failure and not passed over.
PlaybackEvent::Kind to_seam_kind(audio_out::PlaybackEventKind kind) {
  switch (kind) {
    case audio_out::PlaybackEventKind::first_audible:
      return PlaybackEvent::Kind::first_audible;
    case audio_out::PlaybackEventKind::playback_complete:
      return PlaybackEvent::Kind::playback_complete;
    case audio_out::PlaybackEventKind::underrun:
      return PlaybackEvent::Kind::underrun;
    case audio_out::PlaybackEventKind::stream_silenced:
      return PlaybackEvent::Kind::stream_silenced;
    case audio_out::PlaybackEventKind::device_failed:
      return PlaybackEvent::Kind::device_failed;
  }
  return PlaybackEvent::Kind::device_failed;
}

class RealSpeechOutput final : public SpeechOutput {
 public:
  explicit RealSpeechOutput(audio_out::AudioOutput output) : output_(std::move(output)) {}

  Result<void> begin_stream(std::string_view name, std::uint32_t sample_rate,
                            std::uint16_t channels) override {
    return output_.begin_stream(name, sample_rate, channels);
  }
  Result<void> finish_stream(std::string_view name) override { return output_.finish_stream(name); }
  Result<void> stop_stream(std::string_view name) override { return output_.stop_stream(name); }
  std::optional<PlaybackEvent> try_recv_event() override {
    auto event = output_.try_recv_event();
    if (!event) return std::nullopt;
    return PlaybackEvent{to_seam_kind(event->kind), std::move(event->turn_id), std::move(event->message)};
  }
  LevelMeter level_meter() override {
    const auto [open, form] = output_.meter_values();
    return LevelMeter{open, form};
  }
  // The counter is passed on as a shared pointer to the same object the output uses. PcmDelivery
  // reserves room through it and compares the pointer to tell whether the stream is still the same
  // one.
  std::optional<ActiveStream> active_stream() override {
    auto stream = output_.active_stream()->get();
    if (!stream) return std::nullopt;
    return ActiveStream{std::move(stream->turn_id), std::move(stream->queued_samples), stream->bound_samples};
  }
  Result<void> send_pcm(PcmCommand command) override {
    // The counter travels with the samples, so the chunk stays tied to the stream in which its
    // room was reserved, even if another stream has begun since.
    return output_.send_pcm(audio_out::PcmCommand{std::move(command.turn_id), std::move(command.samples),
                                                  std::move(command.queued_samples)});
  }

 private:
  audio_out::AudioOutput output_;
};

// workers_ is the slot that opens sources and worker_ is the worker from the last successful
// ensure_source. Capturing uses worker_, so ensure_source must have succeeded for the same source
// before.
class RealVisionCapture final : public VisionCapture {
 public:
  // The devices are copied first and then moved into the slot; the copy is needed when
  // release_source builds a new slot. Members are initialised in the order of their declaration,
  // so devices_ must stay declared before workers_.
  explicit RealVisionCapture(vision::CaptureDevices devices)
      : devices_(devices), workers_(std::make_unique<vision::VisionWorkers>(std::move(devices))) {}

  boost::asio::awaitable<Result<void>> ensure_source(vision_control::VisionSource source) override {
    auto worker = co_await workers_->ensure_source(source);
    if (!worker) {
      // The earlier worker is dropped as well, so a capture after a failed open reports that
      // nothing is open and takes no frame from an old source.
      worker_.reset();
      co_return worker.error();
    }
    worker_ = std::move(*worker);
    co_return Result<void>();
  }

  boost::asio::awaitable<Result<VisionFrame>> capture(vision_control::VisionSource source) override {
    if (!worker_ || worker_->source() != source)
      co_return fail(std::string(source_name(source)) + " worker stopped: not open");
    // This copy keeps the worker alive across the waits below and remembers which one the frame
    // was asked from, as worker_ may be replaced in the meantime.
    const std::shared_ptr<vision::VisionWorker> worker = worker_;
    auto frame = co_await workers_->capture(worker);
    if (!frame) {
      // A worker that failed once is not trusted again: the next turn opens the source afresh.
      co_await workers_->release_if_current(worker);
      // Cleared only if it is still the worker that failed; one opened during the wait is kept.
      if (worker_ == worker) worker_.reset();
      co_return frame.error();
    }
    co_return VisionFrame{std::move(frame->jpeg), frame->width, frame->height};
  }

  std::optional<vision_control::VisionSource> release_source() override {
    // Read before the slot is replaced, because the new one no longer knows which source was open.
    std::optional<vision_control::VisionSource> open = workers_->open_source();
    // The slot's own release is asynchronous; a fresh, empty slot drops the worker at once instead.
    worker_.reset();
    workers_ = std::make_unique<vision::VisionWorkers>(devices_);
    return open;
  }

  bool activity_idle_expired() override { return activity_.idle_expired(); }
  void touch_activity() override { activity_.touch(); }

 private:
  vision::CaptureDevices devices_;
  std::unique_ptr<vision::VisionWorkers> workers_;
  std::shared_ptr<vision::VisionWorker> worker_;
  vision_control::VisionActivity activity_;
};

}  // namespace

Result<std::unique_ptr<MicrophoneStream>> open_real_microphone(const std::optional<std::string>& device_name,
                                                               agent::VoiceControl& voice) {
  auto input = audio_in::open_microphone(device_name, voice);
  if (!input) return input.error();
  return std::unique_ptr<MicrophoneStream>(std::make_unique<RealMicrophone>(std::move(*input)));
}

Result<std::unique_ptr<LocalSpeechPipeline>> start_real_local_speech(
    const boost::asio::any_io_executor& executor, const agent_host::AgentSettings& settings,
    MicrophoneStream& microphone, bool open_mic, util::Receiver<audio::RenderChunk> played) {
  // The cast gives null for a microphone of another kind. That case and a microphone whose
  // channels are already gone end in the same error below.
  auto* real = dynamic_cast<RealMicrophone*>(&microphone);
  std::optional<RealMicrophone::Channels> channels;
  if (real) channels = real->take_channels();
  if (!channels) return fail("microphone is not a capture device or was already handed to local speech");
  auto speech =
      local_speech::start(executor, settings, std::move(channels->batches), std::move(channels->control),
                          real->sample_rate(), open_mic, std::move(played));
  // The channels were moved out before the start, so after a failure this microphone cannot be
  // used for another try; a new one has to be opened.
  if (!speech) return speech.error();
  return std::unique_ptr<LocalSpeechPipeline>(std::make_unique<RealSpeechPipeline>(std::move(*speech)));
}

Result<std::unique_ptr<SpeechOutput>> start_real_speech_output(util::Sender<audio::RenderChunk> played) {
  return start_real_speech_output(std::move(played), audio_out::system_output_devices());
}

// The overload that takes the devices from the caller; the one above fills in the system's own.
Result<std::unique_ptr<SpeechOutput>> start_real_speech_output(util::Sender<audio::RenderChunk> played,
                                                               audio_out::OutputDevices devices) {
  auto output = audio_out::AudioOutput::start(std::move(played), std::move(devices));
  if (!output) return output.error();
  return std::unique_ptr<SpeechOutput>(std::make_unique<RealSpeechOutput>(std::move(*output)));
}

// The empty braces stand for default CaptureDevices and can match only the overload with a
// parameter, so this does not call itself.
std::unique_ptr<VisionCapture> create_real_vision_capture() { return create_real_vision_capture({}); }

std::unique_ptr<VisionCapture> create_real_vision_capture(vision::CaptureDevices devices) {
  return std::make_unique<RealVisionCapture>(std::move(devices));
}

// The JPEG bytes are moved into the call, so on an error the caller has no frame left to send. On
// success the width and height come from the fitted frame, which keeps them in step with its image
// data.
Result<VisionFrame> fit_real_frame(VisionFrame frame, std::uint64_t limit_bytes) {
  auto fitted = vision::fit_frame_to_backend_limit(
      vision::VisionFrame{std::move(frame.jpeg), frame.width, frame.height}, limit_bytes);
  if (!fitted) return fitted.error();
  return VisionFrame{std::move(fitted->jpeg), fitted->width, fitted->height};
}

}  // namespace nuvel::runtime::websocket_session
