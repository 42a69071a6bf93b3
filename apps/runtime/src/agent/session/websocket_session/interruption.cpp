// How a turn ends early inside the session loop: the user talks over the assistant (barge-in, with an
// acknowledged `turn.cancel` and the transcripts that wait for it), the backend cancels or fails the turn,
// the speech cannot be handed to the output, or the speaker device fails.
#include <chrono>
#include <string>
#include <utility>

#include "agent/session/websocket_session/session_loop.hpp"
#include "agent/state/diagnostic_trace/diagnostic_trace.hpp"
#include "application/telemetry/telemetry.hpp"
#include "asio/coroutine_frames.hpp"
#include "support/log.hpp"
#include "support/log_text.hpp"

namespace nuvel::runtime::websocket_session {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using voice_messages::TurnCancelReason;

// The two fields belong together: they are set here and cleared together in handle_turn_cancelled
// once the backend confirms this turn. The deadline counts from this call, so its place before or
// after the send matters.
void await_acknowledgement(SessionLoop& session, const voice_messages::Uuid& turn_id) {
  session.cancel_pending = turn_id;
  session.ack_deadline = Clock::now() + kCancelAcknowledgementTimeout;
}

// The caller must have checked that a turn is active. Moving out of an optional leaves it engaged,
// so the explicit reset is what makes the session see no active turn. The callers read the id from
// the returned turn afterwards.
ActiveTurn take_active_turn(SessionLoop& session) {
  ActiveTurn turn = std::move(*session.active_turn);
  session.active_turn.reset();
  return turn;
}

// Takes the fields by value and adds the session and turn ids to them, so callers fill in only the
// status and its details.
void record_turn_end(SessionLoop& session, const std::string& turn_id, json::Value fields) {
  if (!session.socket.trace()) return;
  fields.set("session_id", session.socket.session_id());
  fields.set("turn_id", turn_id);
  session.socket.trace()->record_desktop("turn.completed", std::move(fields));
}

}  // namespace

// Without an active turn this only shows listening and sends nothing. With one, the turn is ended
// locally first, chunk, tool calls and stream, and the backend is told last, so silencing the
// speaker does not wait for the network.
asio::awaitable<Flow> handle_speech_onset(SessionLoop& session) {
  if (!session.active_turn) {
    session.state.set_emotion(runtime_control::Emotion::neutral);
    session.state.set_listening();
    co_return std::nullopt;
  }
  ActiveTurn turn = take_active_turn(session);
  // A chunk still waiting for room belongs to the turn that just ended; dropping the delivery
  // abandons it.
  session.pending_pcm.reset();
  session.tool_calls.cancel_matching(turn.turn_id);
  const std::string id = turn.id_text();
  // Set before the stream is stopped, so that the silence event for this id finds its mark and
  // handle_stream_silenced can measure from here.
  session.interrupted_turn = InterruptedTurnMark{id, Clock::now()};
  (void)session.output.stop_stream(id);
  session.state.set_mouth_pose(0, 0);
  // Recorded before the awaited send, so the pending cancel is already in place while this
  // coroutine is suspended.
  await_acknowledgement(session, turn.turn_id);
  auto sent = co_await voice_socket::send_turn_cancel(session.socket, turn.turn_id,
                                                      TurnCancelReason::user_interrupted);
  if (!sent) co_return end_session(sent.error().message);
  session.state.set_emotion(runtime_control::Emotion::neutral);
  session.state.set_listening();
  co_return std::nullopt;
}

asio::awaitable<Flow> handle_turn_cancelled(SessionLoop& session,
                                            const voice_messages::TurnCancelled& cancelled) {
  const std::string id = voice_messages::uuid_text(cancelled.turn_id);
  logging::log_info(kLogTarget, "zo_ruda_trace event=turn_cancelled turn_id=" + id);
  session.state.record_computer_task_progress(id, std::nullopt);
  session.tool_calls.cancel_matching(cancelled.turn_id);
  // An empty cancel_pending equals no id, so this is true only for the turn whose cancel the
  // session itself asked for.
  const bool awaited = session.cancel_pending == cancelled.turn_id;
  // After a cancel from this side the turn has already been taken, so this branch is for a turn
  // that the backend ended by itself.
  if (session.active_turn && session.active_turn->turn_id == cancelled.turn_id) {
    ActiveTurn turn = take_active_turn(session);
    (void)session.output.stop_stream(id);
    if (!awaited) {
      // The backend cancelled the turn on its own: nothing else will move the character out of thinking
      // or speaking, so the session goes back to listening as at the end of any turn.
      session.speech.assistant_audio(kStageListening, turn.audible);
      session.state.set_mouth_pose(0, 0);
      session.state.set_listening_or_idle(session.voice.open_mic_flag.load());
    }
  }
  json::Value fields;
  fields.set("status", "cancelled");
  record_turn_end(session, id, std::move(fields));
  Flow flow;
  if (awaited) {
    session.cancel_pending.reset();
    session.ack_deadline.reset();
    // The slot is emptied before start_turn is awaited, so the transcript cannot be started twice
    // and the new turn begins with a free slot.
    std::optional<std::string> queued = std::move(session.queued_transcript);
    session.queued_transcript.reset();
    if (!queued) {
      session.state.set_listening_or_idle(session.voice.open_mic_flag.load());
    } else {
      // The user's words that waited for the acknowledgement start the next turn, and its Flow
      // becomes the result, so a failure there can end the session.
      flow = co_await start_turn(session, std::move(*queued), true);
    }
  }
  session.tool_calls.forget_cancelled(cancelled.turn_id);
  co_return flow;
}

// An error without a turn id concerns the whole connection and ends the session with the backend's
// retryable flag. With an id only that turn ends and the session goes on.
Flow handle_turn_error(SessionLoop& session, const voice_messages::TurnError& error) {
  if (!error.turn_id) {
    telemetry::increment(telemetry::Counter::websocket_protocol_errors);
    return end_session("voice protocol error (" + error.code + "): " + error.message, error.retryable);
  }
  const std::string id = voice_messages::uuid_text(*error.turn_id);
  session.state.record_computer_task_progress(id, std::nullopt);
  // An error for a turn that is no longer active changes neither the output nor the shown error;
  // it is still logged and recorded.
  if (session.active_turn && session.active_turn->turn_id == *error.turn_id) {
    ActiveTurn turn = take_active_turn(session);
    session.tool_calls.cancel_matching(turn.turn_id);
    // No turn.cancel is sent for a failed turn, so there is no acknowledgement to wait for and the
    // cancelled mark is dropped at once.
    session.tool_calls.forget_cancelled(turn.turn_id);
    (void)session.output.stop_stream(id);
    session.speech.assistant_audio(kStageListening, false);
    session.state.set_error(error.message);
  }
  const std::string retryable = error.retryable ? "true" : "false";
  logging::log_warn(kLogTarget, "zo_ruda_trace event=turn_error turn_id=" + id +
                                    " code=" + logging::outside_text(error.code) +
                                    " retryable=" + retryable);
  logging::log_warn(kLogTarget,
                    "Voice turn error code=" + logging::outside_text(error.code) + " retryable=" + retryable +
                        ": " + logging::outside_text(error.message));
  json::Value fields;
  fields.set("status", "provider_error");
  fields.set("code", error.code);
  fields.set("message", error.message);
  fields.set("retryable", error.retryable);
  record_turn_end(session, id, std::move(fields));
  return std::nullopt;
}

asio::awaitable<Flow> handle_pcm_delivery_result(SessionLoop& session, const voice_messages::Uuid& turn_id,
                                                 const Result<void>& delivered) {
  if (delivered) co_return std::nullopt;
  // A late failure for a turn that was already interrupted or replaced is ignored, or it would
  // cancel the wrong turn.
  if (!session.active_turn || session.active_turn->turn_id != turn_id) co_return std::nullopt;
  ActiveTurn turn = take_active_turn(session);
  session.tool_calls.cancel_matching(turn.turn_id);
  const std::string id = turn.id_text();
  session.interrupted_turn = InterruptedTurnMark{id, Clock::now()};
  (void)session.output.stop_stream(id);
  session.speech.assistant_audio(kStageListening, false);
  session.state.set_listening_or_idle(session.voice.open_mic_flag.load());
  auto sent = co_await voice_socket::send_turn_cancel(session.socket, turn.turn_id,
                                                      TurnCancelReason::playback_failed);
  if (!sent) {
    // The message carries the playback error, the first cause, and not the error of the send.
    co_return end_session("playback failed and cancellation could not be sent: " + delivered.error().message);
  }
  // The wait begins only after a successful send, so the timeout does not include the time spent
  // sending. In handle_speech_onset it does.
  await_acknowledgement(session, turn.turn_id);
  co_return std::nullopt;
}

asio::awaitable<Flow> handle_device_failed(SessionLoop& session, const PlaybackEvent& event) {
  const std::optional<voice_messages::Uuid> turn_id = voice_messages::parse_uuid(event.turn_id);
  // The event carries its turn id as text. An id that does not parse, or that is not the active
  // turn, leaves the session untouched.
  if (!turn_id || !session.active_turn || session.active_turn->turn_id != *turn_id) co_return std::nullopt;
  ActiveTurn turn = take_active_turn(session);
  // No chunk of this turn may stay waiting for room on the failed device. No interruption mark is
  // set on this path, so no time to silence is measured for the turn.
  session.pending_pcm.reset();
  session.tool_calls.cancel_matching(turn.turn_id);
  session.speech.assistant_audio(kStageListening, false);
  session.state.set_listening_or_idle(session.voice.open_mic_flag.load());
  auto sent = co_await voice_socket::send_turn_cancel(session.socket, turn.turn_id,
                                                      TurnCancelReason::playback_failed);
  if (!sent)
    co_return end_session("audio device failed and cancellation could not be sent: " + event.message);
  await_acknowledgement(session, turn.turn_id);
  co_return std::nullopt;
}

void handle_stream_silenced(SessionLoop& session, std::string_view turn_id) {
  // Only the stream of the marked turn counts. The mark is cleared after the measurement, so one
  // interruption gives at most one value.
  if (!session.interrupted_turn || session.interrupted_turn->turn_id != turn_id) return;
  telemetry::record_cancellation_to_silence(Clock::now() - session.interrupted_turn->at);
  session.interrupted_turn.reset();
}

}  // namespace nuvel::runtime::websocket_session
