// The session event loop of one voice session, once the voice socket is open and `session.ready` has
// arrived: `websocket_session::run` is the single consumer of the server's messages, the local speech
// pipeline's events, the pending PCM delivery, the tool completions, the outside computer-use helper's
// readiness and a tick that watches the shared voice control. It owns the turn state machine (one
// ActiveTurn at a time), barge-in and cancellation with the 2-second acknowledgement deadline, the
// in-place character switch, deactivation and stop, and it writes the RuntimeState that the controller
// publishes. The session's set-up and tear-down around it are agent/voice_session.hpp.
//
// Each pass polls the six inputs without waiting, starting at a randomly chosen one and going round, and
// handles the first that is ready; when none is, it sleeps until an input says it has something (the
// speech events, the socket, the tool completions and the voice control wake it), the acknowledgement
// deadline, or the next try of a pending PCM chunk. The tick's housekeeping runs when the voice control
// announces a change, and every 33 ms only while speech plays or the mouth still moves (the playback events
// and the mouth values come without a notice); an idle session has no periodic wake. Only the outside
// helper's readiness, which has no wake-up of its own, is looked at every short poll while it is awaited. While a PCM chunk is being handed to the speech output the socket is not
// read, which holds the backend's messages back behind a slow speaker instead of dropping or reordering them.
//
// Threading: everything here runs on the agent thread's single-threaded io_context; the loop's state is
// touched by the loop alone (and by the tool calls it invokes) and needs no lock. Other threads reach it
// only through the VoiceControl, the stop flag, and the services' own queues and locks.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/session/websocket_session/pcm_delivery.hpp"
#include "agent/session/websocket_session/session_services.hpp"
#include "agent/state/runtime_state/runtime_state.hpp"
#include "agent/transport/realtime_config/realtime_config.hpp"
#include "agent/transport/voice_socket/voice_socket.hpp"
#include "agent/vision/vision_control/vision_control.hpp"
#include "agent/voice_control.hpp"
#include "application/agent_host/agent_host.hpp"

namespace nuvel::runtime::websocket_session {

inline constexpr std::string_view kLogTarget = "nuvel_runtime::agent::websocket_session";
inline constexpr std::string_view kVisionLogTarget = "nuvel_runtime::agent::vision";

inline constexpr std::chrono::milliseconds kTickPeriod{33};
// How long the loop sleeps at most while the outside helper's readiness is awaited.
inline constexpr std::chrono::milliseconds kReadinessPollInterval{5};
inline constexpr std::chrono::seconds kCancelAcknowledgementTimeout{2};
// The speech of every turn: the backend streams 24 kHz mono PCM.
inline constexpr std::uint32_t kSpeechSampleRate = 24'000;
inline constexpr std::uint16_t kSpeechChannels = 1;

// How the loop ended: no error when a stop was requested, otherwise the error and whether to retry.
struct SessionOutcome {
  std::optional<std::string> error;
  bool retryable = false;

  friend bool operator==(const SessionOutcome&, const SessionOutcome&) = default;
};

// The one user turn in progress. Dropping it releases its texts and closes a tool context still in it as
// interrupted (once no running call holds it any more).
struct ActiveTurn {
  std::string user_text;
  std::string character_id;
  std::string assistant_text;
  // The outside computer-use tool's context, opened by the turn's first "js" or "js_reset" call.
  std::shared_ptr<tools::LcuTurnContext> lcu_context;
  std::chrono::steady_clock::time_point started_at;
  voice_messages::Uuid turn_id{};
  std::uint64_t tool_requests = 0;
  bool first_text_seen = false;
  bool audio_started = false;
  bool audible = false;
  bool playback_complete = false;
  bool audio_stopped = false;
  bool completed = false;

  std::string id_text() const { return voice_messages::uuid_text(turn_id); }
};

// When a turn's audio was cut, for the cancellation-to-silence latency.
struct InterruptedTurnMark {
  std::string turn_id;
  std::chrono::steady_clock::time_point at;
};

// What the set-up lends the loop for its whole life.
struct SessionLoopBorrowed {
  const agent_host::AgentSettings& settings;
  const realtime_config::PcConfigResponse& config;
  runtime_state::RuntimeState& state;
  agent::VoiceControl& voice;
  vision_control::VisionControl& vision;
  const std::atomic<bool>& stop_requested;
  const SessionServices& services;
  LocalSpeechPipeline& speech;
  SpeechOutput& output;
  VisionCapture& vision_workers;
  ToolLayer& tools;
  ToolCalls& tool_calls;
};

// Everything the loop works with: what the set-up hands over (borrowed for the loop's life, except the
// socket, which the loop holds and replaces in place on a character switch) and the session state.
class SessionLoop : public SessionLoopBorrowed {
 public:
  using Borrowed = SessionLoopBorrowed;

  SessionLoop(Borrowed borrowed, voice_socket::VoiceSocket socket, std::uint64_t character_generation);
  SessionLoop(const SessionLoop&) = delete;
  SessionLoop& operator=(const SessionLoop&) = delete;

  voice_socket::VoiceSocket socket;
  std::uint64_t character_generation;
  // The outside computer-use helper whose readiness is awaited; null once it has given its answer.
  OutsideComputerUse* computer_use_readiness = nullptr;

  // The backend's tool policy and vision frame settings.
  bool desktop_tools_allowed = false;
  bool native_computer_use = false;
  bool vision_frames_allowed = false;
  std::uint64_t max_image_bytes = 0;

  // Written for others: computer_use.configure was sent; the loop ended because of a stop.
  bool computer_use_configured = false;
  bool stopped = false;

  // The change detectors.
  bool last_session_requested = false;
  bool last_open_mic = false;

  // Session state.
  std::optional<ActiveTurn> active_turn;
  std::optional<PcmDelivery> pending_pcm;
  std::optional<voice_messages::Uuid> cancel_pending;
  std::optional<std::chrono::steady_clock::time_point> ack_deadline;
  std::optional<std::string> queued_transcript;
  std::optional<InterruptedTurnMark> interrupted_turn;
  // The mouth values last copied were not both zero: the mouth still moves.
  bool mouth_moving = false;
};

// The number of characters (Unicode scalar values) of a UTF-8 text; an ill-formed byte counts as one.
std::size_t char_count(std::string_view text);

// Runs the loop until the session ends.
boost::asio::awaitable<SessionOutcome> run(SessionLoop& session);

// The result of handling one input: a value ends the loop with that outcome.
using Flow = std::optional<SessionOutcome>;
inline Flow end_session(std::string error, bool retryable = true) {
  return SessionOutcome{std::move(error), retryable};
}

// Turn lifecycle (turns.cpp).
boost::asio::awaitable<Flow> handle_final_transcript(SessionLoop& session,
                                                     local_speech::local_speech_event::Transcript transcript);
void handle_turn_accepted(SessionLoop& session, const voice_messages::TurnAccepted& accepted);
void handle_assistant_delta(SessionLoop& session, const voice_messages::AssistantDelta& delta);
Flow handle_audio_start(SessionLoop& session, const voice_messages::AudioStart& start);
// Starts the pending delivery of a chunk of the active turn; the caller has no delivery pending.
void handle_pcm_frame(SessionLoop& session, voice_messages::PcmFrame frame);
Flow handle_audio_end(SessionLoop& session, const voice_messages::AudioEnd& end);
void handle_turn_completed(SessionLoop& session, const voice_messages::TurnCompleted& done);
boost::asio::awaitable<Flow> handle_playback_event(SessionLoop& session, PlaybackEvent event);
// Finishes the active turn when it is completed and its speech has played out, was stopped or never began.
void apply_ending_rule(SessionLoop& session);
// Starts a turn with the transcript; a failed send ends the session.
boost::asio::awaitable<Flow> start_turn(SessionLoop& session, std::string transcript, bool replaced_turn);

// Interruption, cancellation and turn errors (interruption.cpp).
// The user began to speak (push-to-talk or voice onset) while the session is active.
boost::asio::awaitable<Flow> handle_speech_onset(SessionLoop& session);
boost::asio::awaitable<Flow> handle_turn_cancelled(SessionLoop& session,
                                                   const voice_messages::TurnCancelled& cancelled);
Flow handle_turn_error(SessionLoop& session, const voice_messages::TurnError& error);
// The pending delivery of a chunk of `turn_id` finished.
boost::asio::awaitable<Flow> handle_pcm_delivery_result(SessionLoop& session,
                                                        const voice_messages::Uuid& turn_id,
                                                        const Result<void>& delivered);
boost::asio::awaitable<Flow> handle_device_failed(SessionLoop& session, const PlaybackEvent& event);
void handle_stream_silenced(SessionLoop& session, std::string_view turn_id);

}  // namespace nuvel::runtime::websocket_session
