// The narrow seams through which one voice session reaches what it does not own: the microphone, the
// local speech pipeline, the speech output, the vision capture workers, the tool layer's per-session state
// and helpers (computer use, browser, web search, the outside computer-use helper), the handling of the
// backend's tool calls, and the voice socket's connect. Each seam is shaped after the operation the
// session uses, so that the real services plug in behind it while the session's tests and the development
// build's test switches use deterministic fakes (testing/doubles/agent/websocket_session/fake_services.hpp).
//
// Threading: the session creates, calls and releases every object here on the agent thread only.
// Implementations run their own threads where they need them (the speech output thread, the speech
// threads, capture workers) and guard what those threads share. Nothing here may block the agent thread:
// polls never wait, and whatever waits is an awaitable on the agent's io_context.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/audio/render_chunk.hpp"
#include "agent/speech/local_speech/speech_records.hpp"
#include "agent/tools/tool_layer.hpp"
#include "agent/transport/realtime_config/realtime_config.hpp"
#include "agent/transport/voice_socket/voice_socket.hpp"
#include "agent/vision/vision_control/vision_control.hpp"
#include "agent/voice_control.hpp"
#include "application/agent_host/agent_host.hpp"
#include "support/channel.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace nuvel::runtime::websocket_session {

class SessionLoop;

// ---------------------------------------------------------------------------------------------------------
// Microphone
// ---------------------------------------------------------------------------------------------------------

// The running capture; capture goes on while it is held and stops when it is released.
class MicrophoneStream {
 public:
  virtual ~MicrophoneStream() = default;
};

// ---------------------------------------------------------------------------------------------------------
// Local speech
// ---------------------------------------------------------------------------------------------------------

// The speech pipeline's stage as the session reports it with assistant_audio.
inline constexpr std::uint8_t kStageListening = 0;
inline constexpr std::uint8_t kStageTurnSubmitted = 2;
inline constexpr std::uint8_t kStageReplyAudio = 3;

// The running local speech pipeline; releasing it stops its threads.
class LocalSpeechPipeline {
 public:
  virtual ~LocalSpeechPipeline() = default;

  // The receiving end of the pipeline's event queue; it closes when the pipeline has stopped.
  virtual util::Receiver<local_speech::LocalSpeechEvent>& events() = 0;
  // Commands never wait; one sent after the pipeline has gone is dropped silently.
  virtual void assistant_audio(std::uint8_t stage, bool audible) = 0;
  virtual void microphone_mode(bool open) = 0;
};

// ---------------------------------------------------------------------------------------------------------
// Speech output
// ---------------------------------------------------------------------------------------------------------

// What the output thread reports, naming the stream by its name (the turn id text).
struct PlaybackEvent {
  enum class Kind { first_audible, playback_complete, underrun, stream_silenced, device_failed };
  Kind kind = Kind::first_audible;
  std::string turn_id;
  std::string message;  // device_failed only

  friend bool operator==(const PlaybackEvent&, const PlaybackEvent&) = default;
};

// The output's record of the stream it plays now. The counter is shared with the output thread, which
// lowers it as samples play; two records name the same stream only when they hold the same counter.
struct ActiveStream {
  std::string turn_id;
  std::shared_ptr<std::atomic<std::uint64_t>> queued_samples;
  std::uint64_t bound_samples = 0;  // two seconds of the stream's audio
};

// One chunk on its way to the output thread.
struct PcmCommand {
  std::string turn_id;
  std::vector<std::int16_t> samples;
  std::shared_ptr<std::atomic<std::uint64_t>> queued_samples;
};

// The mouth values the output derives from what it plays.
struct LevelMeter {
  float mouth_open = 0;
  float mouth_form = 0;
};

// The command handle of the speech output thread; releasing it stops the thread.
class SpeechOutput {
 public:
  virtual ~SpeechOutput() = default;

  // Opens the named stream and makes it the active one. Errors: "invalid PCM stream parameters", "audio
  // output queue closed: " + why.
  virtual Result<void> begin_stream(std::string_view name, std::uint32_t sample_rate,
                                    std::uint16_t channels) = 0;
  // No more samples will come for the stream; it plays out and then reports playback_complete.
  virtual Result<void> finish_stream(std::string_view name) = 0;
  // Drops the stream's queued samples at once and later reports stream_silenced.
  virtual Result<void> stop_stream(std::string_view name) = 0;
  virtual std::optional<PlaybackEvent> try_recv_event() = 0;
  virtual LevelMeter level_meter() = 0;
  // A copy of the active stream record taken under its lock; nothing when no stream is open.
  virtual std::optional<ActiveStream> active_stream() = 0;
  // Fails only when the output thread has gone, with the queue's error text.
  virtual Result<void> send_pcm(PcmCommand command) = 0;
};

// ---------------------------------------------------------------------------------------------------------
// Vision
// ---------------------------------------------------------------------------------------------------------

struct VisionFrame {
  std::string jpeg;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// "screen" or "camera".
std::string_view source_name(vision_control::VisionSource source);

// The session's capture workers (at most one source open) and its vision activity record.
class VisionCapture {
 public:
  virtual ~VisionCapture() = default;

  // Opens the source's worker, releasing a different one first.
  virtual boost::asio::awaitable<Result<void>> ensure_source(vision_control::VisionSource source) = 0;
  // One frame of the open worker.
  virtual boost::asio::awaitable<Result<VisionFrame>> capture(vision_control::VisionSource source) = 0;
  // Takes the open source out and stops its worker; which source was open.
  virtual std::optional<vision_control::VisionSource> release_source() = 0;

  // Whether more than five minutes passed since the last vision use, and the refresh of that time.
  virtual bool activity_idle_expired() = 0;
  virtual void touch_activity() = 0;
};

// ---------------------------------------------------------------------------------------------------------
// Tool layer
// ---------------------------------------------------------------------------------------------------------

// The started outside computer-use helper.
class OutsideComputerUse {
 public:
  virtual ~OutsideComputerUse() = default;

  enum class Readiness { pending, contract, ended_without_contract };
  // Looks at the launcher's one-shot readiness without waiting; `contract` is filled for Readiness::contract.
  virtual Readiness try_readiness(json::Object& contract) = 0;
  // Sends {"type": "close"} and waits at most `deadline` for the helper to end.
  virtual boost::asio::awaitable<void> close(std::chrono::milliseconds deadline) = 0;
  // The tool's handle for the "js" and "js_reset" calls of the session.
  virtual std::shared_ptr<tools::LcuTool> tool() = 0;
};

// The tool layer's state for one session (the browser controller and the computer-use interaction state,
// released with it) and the helpers the session calls between turns and sessions.
class ToolLayer {
 public:
  virtual ~ToolLayer() = default;

  virtual void reset_interaction_state() = 0;
  virtual void clear_retained_page() = 0;
  // Stops the local web-search helper when one runs; never fails from the caller's view.
  virtual boost::asio::awaitable<void> shutdown_search_helper() = 0;
  // Starts the outside computer-use helper, its work on `executor`; nullptr when it is not configured,
  // else an error text.
  virtual Result<std::unique_ptr<OutsideComputerUse>> start_lcu_helper(
      const boost::asio::any_io_executor& executor) = 0;
  virtual void clear_latest_observation() = 0;
  virtual void clear_input_target() = 0;
  // The native tools that the session's tool calls run.
  virtual std::shared_ptr<tools::DesktopToolLayer> desktop_tools() = 0;
};

// The backend's tool calls within the session: acceptance, tasks, cancellation, the completion queue and
// tool.result. The loop calls these at the points where tool calls start, end and are answered.
class ToolCalls {
 public:
  virtual ~ToolCalls() = default;

  virtual void handle_request(SessionLoop& session, voice_messages::ToolRequest request) = 0;
  virtual void handle_cancel(SessionLoop& session, const voice_messages::ToolCancel& cancel) = 0;
  // Whether a completion waits in the completion queue.
  virtual bool completion_waiting() = 0;
  // Tells `waker` whenever a completion may have been queued (see ToolCompletionQueue::watch).
  virtual void watch_completions(const std::shared_ptr<util::ChannelWaker>& waker) = 0;
  // Takes one completion and answers it; an error is a failed tool.result send.
  virtual boost::asio::awaitable<Result<void>> handle_next_completion(SessionLoop& session) = 0;
  // Cancel running calls: all of them, or those of one turn; how many were found.
  virtual std::size_t cancel_all() = 0;
  virtual std::size_t cancel_matching(const voice_messages::Uuid& turn_id) = 0;
  // Drops every key of the turn from the cancelled calls.
  virtual void forget_cancelled(const voice_messages::Uuid& turn_id) = 0;
  // Empties the cancelled calls (the socket they belonged to has been replaced).
  virtual void forget_all_cancelled() = 0;
};

// What the tool calls of one session are made with.
struct ToolCallsSetup {
  boost::asio::any_io_executor executor;
  const agent_host::AgentSettings& settings;
  bool desktop_tools_allowed = false;
  bool native_computer_use = false;
  ToolLayer& tools;
  // The outside computer-use helper when the session started one.
  OutsideComputerUse* outside_computer_use = nullptr;
};

// A tool layer with no helpers and no state of its own around `desktop_tools`.
std::unique_ptr<ToolLayer> stateless_tool_layer(std::shared_ptr<tools::DesktopToolLayer> desktop_tools);

// The tool calls of session_tool_calls.hpp.
std::unique_ptr<ToolCalls> make_session_tool_calls(const ToolCallsSetup& setup);

// ---------------------------------------------------------------------------------------------------------
// Everything a session is given
// ---------------------------------------------------------------------------------------------------------

using ConnectFunction =
    std::function<boost::asio::awaitable<Result<voice_socket::VoiceSocket, voice_socket::VoiceSocketError>>(
        const agent_host::AgentSettings& settings, const realtime_config::PcConfigResponse& config,
        std::string character_id, std::string mic_mode, const std::atomic<bool>& cancel_requested)>;

struct SessionServices {
  std::function<Result<std::unique_ptr<MicrophoneStream>>(const std::optional<std::string>& device_name,
                                                          agent::VoiceControl& voice)>
      open_microphone;
  // Receives the pipeline's end of the queue on which the speech output passes what it plays.
  // Its tasks run on `executor`, the agent thread's.
  std::function<Result<std::unique_ptr<LocalSpeechPipeline>>(
      const boost::asio::any_io_executor& executor, const agent_host::AgentSettings& settings,
      MicrophoneStream& microphone, bool open_mic, util::Receiver<audio::RenderChunk> played)>
      start_local_speech;
  std::function<Result<std::unique_ptr<SpeechOutput>>(util::Sender<audio::RenderChunk> played)>
      start_speech_output;
  std::function<std::unique_ptr<VisionCapture>()> create_vision_workers;
  // A frame whose JPEG bytes do not exceed the limit, re-encoded smaller when needed, or an error text.
  std::function<Result<VisionFrame>(VisionFrame frame, std::uint64_t limit_bytes)> fit_frame_to_backend_limit;
  std::function<std::unique_ptr<ToolLayer>()> create_tool_layer;
  std::function<std::unique_ptr<ToolCalls>(const ToolCallsSetup& setup)> create_tool_calls;
  ConnectFunction connect;
};

// The voice socket's connect with the production timings.
ConnectFunction production_connect();

// The services of this build: the microphone, local speech, speech output and vision capture on the real
// devices (real_services.hpp), the voice socket's connect, the tool layer of session_tool_layer.hpp with its
// confirmations through zenity, and the real tool-call handling on top of it. Development builds
// replace some of them through the customiser of services_for_run.hpp.
SessionServices production_session_services();

}  // namespace nuvel::runtime::websocket_session
