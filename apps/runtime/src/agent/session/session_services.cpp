#include "agent/session/session_services.hpp"

#include <deque>
#include <utility>

#include "agent/session/coroutine_frames.hpp"

namespace nuvel::runtime::websocket_session {
namespace {

class SilentMicrophone final : public MicrophoneStream {};

// Hears nothing: its queue stays open and empty for the session's life.
class DeafSpeechPipeline final : public LocalSpeechPipeline {
 public:
  // Delegates so that one channel is made and then split: both of its ends have to come from the
  // same make_channel call.
  DeafSpeechPipeline()
      : DeafSpeechPipeline(
            agent::make_channel<local_speech::LocalSpeechEvent>(local_speech::kEventChannelCapacity)) {}
  agent::Receiver<local_speech::LocalSpeechEvent>& events() override { return events_; }
  void assistant_audio(std::uint8_t, bool) override {}
  void microphone_mode(bool) override {}

 private:
  using Channel = std::pair<agent::Sender<local_speech::LocalSpeechEvent>,
                            agent::Receiver<local_speech::LocalSpeechEvent>>;
  explicit DeafSpeechPipeline(Channel channel)
      : sender_(std::move(channel.first)), events_(std::move(channel.second)) {}

  // Held but not used for sending: as long as the sender lives, the receiver waits on an open
  // channel instead of seeing it closed.
  std::optional<agent::Sender<local_speech::LocalSpeechEvent>> sender_;
  agent::Receiver<local_speech::LocalSpeechEvent> events_;
};

// Takes every chunk at once and drops it, and reports each finished stream as played out, so that turns
// still come to their end without a speaker.
class DiscardingOutput final : public SpeechOutput {
 public:
  // A stream that is still active is replaced without an event. The new one gets its own counter
  // starting at 0, so a holder of the earlier stream's counter cannot disturb it.
  Result<void> begin_stream(std::string_view name, std::uint32_t sample_rate,
                            std::uint16_t channels) override {
    if (name.empty() || sample_rate == 0 || channels == 0) return fail("invalid PCM stream parameters");
    // The product is worked out in 64 bits, so a high rate cannot wrap: 24000 Hz mono gives 24000
    // * 1 * 2 = 48000.
    active_ = ActiveStream{std::string(name), std::make_shared<std::atomic<std::uint64_t>>(0),
                           static_cast<std::uint64_t>(sample_rate) * channels * 2};
    return {};
  }
  // Completion is queued once per stream: the name must match the active one, which is then
  // cleared, so a second finish or an unknown name succeeds without an event.
  Result<void> finish_stream(std::string_view name) override {
    if (active_ && active_->turn_id == name) {
      events_.push_back({PlaybackEvent::Kind::playback_complete, std::string(name), {}});
      active_.reset();
    }
    return {};
  }
  // Unlike finish_stream, this queues its event even when the name is not active, so a caller that
  // waits for silence gets an answer also for a stream that has already ended. Another active
  // stream is left running.
  Result<void> stop_stream(std::string_view name) override {
    if (active_ && active_->turn_id == name) active_.reset();
    events_.push_back({PlaybackEvent::Kind::stream_silenced, std::string(name), {}});
    return {};
  }
  // Returns at once, oldest event first, and gives nothing when the queue is empty.
  std::optional<PlaybackEvent> try_recv_event() override {
    if (events_.empty()) return std::nullopt;
    PlaybackEvent event = std::move(events_.front());
    events_.pop_front();
    return event;
  }
  LevelMeter level_meter() override { return {}; }
  // The copy shares the counter with the stream held here, since the counter sits behind a shared
  // pointer.
  std::optional<ActiveStream> active_stream() override { return active_; }
  // Takes the chunk's samples off the shared counter as if they had been played, whether or not a
  // stream is active.
  Result<void> send_pcm(PcmCommand command) override {
    std::uint64_t queued = command.queued_samples->load();
    const std::uint64_t count = command.samples.size();
    // A failed exchange reloads `queued`, so the next try works from the current value. The result
    // stops at 0 because the counter is unsigned and would wrap: 1440 queued less 960 leaves 480,
    // while 480 less 960 leaves 0.
    while (!command.queued_samples->compare_exchange_weak(queued, queued > count ? queued - count : 0)) {
    }
    return {};
  }

 private:
  std::optional<ActiveStream> active_;
  std::deque<PlaybackEvent> events_;
};

constexpr std::string_view kNoVision = "vision capture is not available in this build";

// Both coroutines fail on their first step and no source is ever opened, so release_source has
// nothing to name. The idle timer is a real one, and touches and expiry go through it as they
// would with a working capture.
class NoVisionCapture final : public VisionCapture {
 public:
  boost::asio::awaitable<Result<void>> ensure_source(vision::VisionSource source) override {
    co_return fail(std::string(source_name(source)) + " capture unavailable: " + std::string(kNoVision));
  }
  boost::asio::awaitable<Result<VisionFrame>> capture(vision::VisionSource source) override {
    co_return fail(std::string(source_name(source)) + " worker stopped: " + std::string(kNoVision));
  }
  std::optional<vision::VisionSource> release_source() override { return std::nullopt; }
  bool activity_idle_expired() override { return activity_.idle_expired(); }
  void touch_activity() override { activity_.touch(); }

 private:
  vision::VisionActivity activity_;
};

// No native tool is part of this build yet: every call is answered as a tool the desktop does not know,
// and the trace summaries keep nothing of the arguments or results.
class NoDesktopTools final : public tools::DesktopToolLayer {
 public:
  // The failure carries the tool's name, as in "unknown desktop tool: open_app", and is the
  // outcome of the call, not an exception.
  boost::asio::awaitable<tools::ToolOutcome> execute_computer_use_tool(tools::ToolCall call) override {
    co_return fail("unknown desktop tool: " + call.name);
  }
  boost::asio::awaitable<tools::ToolOutcome> execute_desktop_tool(tools::ToolCall call,
                                                                  AgentSettings) override {
    co_return fail("unknown desktop tool: " + call.name);
  }
  void clear_latest_observation() override {}
  void clear_input_target() override {}
  json::Value summarize_powershell_arguments_for_trace(const json::Value&) override { return json::Object{}; }
  json::Value summarize_direct_tool_arguments_for_trace(std::string_view, const json::Value&) override {
    return json::Object{};
  }
  json::Value summarize_powershell_result_for_trace(const json::Value&) override { return json::Object{}; }
  json::Value summarize_screenshot_result_for_trace(const json::Value&) override { return json::Object{}; }
  json::Value summarize_direct_tool_result_for_trace(std::string_view, const json::Value&) override {
    return json::Object{};
  }
};

// Only the observation and input target resets reach the desktop tools; the other resets have no
// state to clear here.
class EmptyToolLayer final : public ToolLayer {
 public:
  void reset_interaction_state() override {}
  void clear_retained_page() override {}
  boost::asio::awaitable<void> shutdown_search_helper() override { co_return; }
  // Success with a null pointer: a caller has to test the pointer as well as the result before
  // using the helper.
  Result<std::unique_ptr<OutsideComputerUse>> start_lcu_helper() override {
    return std::unique_ptr<OutsideComputerUse>();
  }
  void clear_latest_observation() override { desktop_tools_->clear_latest_observation(); }
  void clear_input_target() override { desktop_tools_->clear_input_target(); }
  // Shared ownership lets a tool call that is still running keep the tools alive after this layer
  // is gone.
  std::shared_ptr<tools::DesktopToolLayer> desktop_tools() override { return desktop_tools_; }

 private:
  std::shared_ptr<tools::DesktopToolLayer> desktop_tools_ = std::make_shared<NoDesktopTools>();
};

}  // namespace

// Anything but the camera reads as "screen", so a further source would need its own case here.
std::string_view source_name(vision::VisionSource source) {
  return source == vision::VisionSource::camera ? "camera" : "screen";
}

// The lambda captures nothing, so the coroutine does not depend on the function object staying
// alive. It does keep references to the settings, the configuration and the cancel flag, and these
// must outlive the await.
ConnectFunction production_connect() {
  return [](const AgentSettings& settings, const transport::PcConfigResponse& config,
            std::string character_id, std::string mic_mode, const std::atomic<bool>& cancel_requested)
             -> boost::asio::awaitable<Result<voice_socket::VoiceSocket, voice_socket::VoiceSocketError>> {
    // A named variable, because g++ 12 destroys a temporary inside a co_await expression twice.
    voice_socket::ConnectOptions options;
    co_return co_await voice_socket::connect(settings, config, std::move(character_id), std::move(mic_mode),
                                             cancel_requested, std::move(options));
  };
}

// Every slot set here can be replaced on the returned value before a session starts. The tool
// calls and the connection are the working ones, so a session with these services still reaches
// the voice server.
SessionServices placeholder_session_services() {
  SessionServices services;
  services.open_microphone = [](const std::optional<std::string>&,
                                agent::VoiceControl&) -> Result<std::unique_ptr<MicrophoneStream>> {
    return std::unique_ptr<MicrophoneStream>(std::make_unique<SilentMicrophone>());
  };
  // The reference receiver is dropped when the call returns, since nothing here cancels echo.
  services.start_local_speech =
      [](const AgentSettings&, MicrophoneStream&, bool,
         agent::Receiver<audio::RenderChunk>) -> Result<std::unique_ptr<LocalSpeechPipeline>> {
    return std::unique_ptr<LocalSpeechPipeline>(std::make_unique<DeafSpeechPipeline>());
  };
  services.start_speech_output =
      [](agent::Sender<audio::RenderChunk>) -> Result<std::unique_ptr<SpeechOutput>> {
    return std::unique_ptr<SpeechOutput>(std::make_unique<DiscardingOutput>());
  };
  services.create_vision_workers = [] {
    // This lambda declares no return type, so the conversion to the base pointer is what sets it.
    return std::unique_ptr<VisionCapture>(std::make_unique<NoVisionCapture>());
  };
  services.fit_frame_to_backend_limit = [](VisionFrame frame, std::uint64_t limit) -> Result<VisionFrame> {
    // A frame exactly at the limit passes unchanged; a larger one is an error, as nothing here can
    // shrink it.
    if (frame.jpeg.size() <= limit) return frame;
    return fail("frame fitting is not available in this build");
  };
  services.create_tool_layer = [] { return std::unique_ptr<ToolLayer>(std::make_unique<EmptyToolLayer>()); };
  services.create_tool_calls = &make_session_tool_calls;
  services.connect = production_connect();
  return services;
}

}  // namespace nuvel::runtime::websocket_session
