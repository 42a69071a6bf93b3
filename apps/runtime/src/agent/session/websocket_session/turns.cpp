// The life of one user turn inside the session loop: from the final transcript to `turn.start`, the
// backend's captions and speech stream, the playback reports of the speech output, `playback.completed`,
// the completed-turn record and the emotion, and the ending rule that finishes the turn once the backend
// has completed it and its speech has played out.
#include <chrono>
#include <string>
#include <utility>

#include "agent/session/websocket_session/session_loop.hpp"
#include "agent/session/websocket_session/turn_start.hpp"
#include "agent/state/diagnostic_trace/diagnostic_trace.hpp"
#include "application/telemetry/telemetry.hpp"
#include "asio/coroutine_frames.hpp"
#include "support/log.hpp"

namespace nuvel::runtime::websocket_session {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Rounds down to whole milliseconds; used for the log lines only, while telemetry gets the exact
// duration.
std::string whole_ms_since(Clock::time_point start) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// The debugging form of an optional number: "Some(5)" or "None".
std::string debug_form(const std::optional<std::int64_t>& value) {
  return value ? "Some(" + std::to_string(*value) + ")" : "None";
}

// Gives JSON null for a missing number, so the trace entry keeps the key.
json::Value number_or_null(const std::optional<std::int64_t>& value) {
  return value ? json::Value(*value) : json::Value();
}

// The guard of the backend handlers: it is false without an active turn and for the id of any
// other turn, so late messages of an ended or replaced turn change nothing in the current one.
bool is_active(const SessionLoop& session, const voice_messages::Uuid& turn_id) {
  return session.active_turn && session.active_turn->turn_id == turn_id;
}

// Copies the flags and the text, so a flag must be changed before this is called for the caption
// to show it.
runtime_state::AssistantTurnView view_of(const ActiveTurn& turn) {
  runtime_state::AssistantTurnView view;
  view.audible = turn.audible;
  view.playback_complete = turn.playback_complete;
  view.closed = turn.audio_stopped;
  view.text = turn.assistant_text;
  return view;
}

runtime_control::RuntimeCompletedTurn completed_record(const ActiveTurn& turn,
                                                       const voice_messages::TurnCompleted& done) {
  runtime_control::RuntimeCompletedTurn record;
  record.turn_id = turn.id_text();
  // An empty id means that no character is known, and the record's field is then left as it is by
  // default.
  if (!turn.character_id.empty()) record.character_id = turn.character_id;
  record.user_message_id = done.user_message_id;
  record.message_id = done.message_id;
  record.user_text = turn.user_text;
  // Taken from the completion message, not from the deltas gathered in `turn.assistant_text`.
  record.assistant_text = done.text;
  record.completion_status = done.completion_status;
  record.goal_status = done.goal_status;
  return record;
}

}  // namespace

// The turn becomes active only after `turn.start` was sent; until then the handlers see no turn
// with its id. A failed send ends the session, and an empty Flow lets it go on.
asio::awaitable<Flow> start_turn(SessionLoop& session, std::string transcript, bool replaced_turn) {
  std::string character = session.voice.selected_character.current();
  auto turn = co_await send_turn_start(session, std::move(character), std::move(transcript), replaced_turn);
  if (!turn) co_return end_session(turn.error().message);
  session.active_turn = std::move(*turn);
  co_return std::nullopt;
}

// The checks run in a fixed order, and the first that applies decides where the transcript goes:
// no session, the launcher, a pending cancel, a turn already active, and only then a new turn.
asio::awaitable<Flow> handle_final_transcript(SessionLoop& session,
                                              local_speech::local_speech_event::Transcript transcript) {
  const bool active = session.voice.session_requested.load();
  logging::log_info(kLogTarget, "zo_ruda_trace event=transcript_received chars=" +
                                    std::to_string(char_count(transcript.text)) +
                                    " session_active=" + (active ? "true" : "false"));
  if (!active) {
    session.speech.assistant_audio(kStageListening, false);
    co_return std::nullopt;
  }
  telemetry::record_local_utterance(transcript.audio_duration, transcript.trailing_silence);
  session.state.set_transcript(transcript.text);
  // `exchange` reads and clears the flag in one step, so one request diverts one transcript. The
  // text was stored in the state just above, and no turn is started for it.
  if (session.voice.transcript_to_launcher.exchange(false)) {
    session.speech.assistant_audio(kStageListening, false);
    session.state.set_listening_or_idle(session.voice.open_mic_flag.load());
    co_return std::nullopt;
  }
  if (session.cancel_pending) {
    // There is a single slot, so a second transcript during the same cancel replaces the first.
    session.queued_transcript = std::move(transcript.text);
    co_return std::nullopt;
  }
  // The transcript starts no turn and is not queued, though it has already been counted and shown
  // in the state.
  if (session.active_turn) co_return std::nullopt;
  co_return co_await start_turn(session, std::move(transcript.text), false);
}

void handle_turn_accepted(SessionLoop& session, const voice_messages::TurnAccepted& accepted) {
  if (!is_active(session, accepted.turn_id)) return;
  const ActiveTurn& turn = *session.active_turn;
  telemetry::record_turn_accepted(Clock::now() - turn.started_at);
  logging::log_info(kLogTarget, "zo_ruda_trace event=turn_accepted turn_id=" + turn.id_text() +
                                    " latency_ms=" + whole_ms_since(turn.started_at));
}

void handle_assistant_delta(SessionLoop& session, const voice_messages::AssistantDelta& delta) {
  if (!is_active(session, delta.turn_id)) return;
  ActiveTurn& turn = *session.active_turn;
  // Makes sure that the time to first text is recorded once per turn, at the first delta.
  if (!turn.first_text_seen) {
    turn.first_text_seen = true;
    telemetry::record_llm_first_text(Clock::now() - turn.started_at);
  }
  // The turn gathers the whole text, which later caption views and the trace use; the live caption
  // is given only the new piece.
  turn.assistant_text += delta.text;
  session.state.append_caption(delta.text);
}

// Opens the output stream under the turn's id text, the same key that ends it in
// `handle_audio_end` and that playback events carry.
Flow handle_audio_start(SessionLoop& session, const voice_messages::AudioStart& start) {
  if (!is_active(session, start.turn_id)) return std::nullopt;
  ActiveTurn& turn = *session.active_turn;
  if (turn.audio_started) return end_session("voice socket sent duplicate audio.start");
  // From here on the ending rule waits for the speech, so the turn cannot finish on
  // `turn.completed` alone.
  turn.audio_started = true;
  telemetry::record_first_fish_audio(Clock::now() - turn.started_at);
  auto opened = session.output.begin_stream(turn.id_text(), kSpeechSampleRate, kSpeechChannels);
  if (!opened) return end_session(opened.error().message);
  session.speech.assistant_audio(kStageReplyAudio, false);
  return std::nullopt;
}

void handle_pcm_frame(SessionLoop& session, voice_messages::PcmFrame frame) {
  // Drops the samples of any other turn before they reach the output.
  if (!is_active(session, frame.turn_id)) return;
  session.pending_pcm =
      deliver_pcm_chunk(std::move(frame.samples), session.output, frame.turn_id, Clock::now());
}

Flow handle_audio_end(SessionLoop& session, const voice_messages::AudioEnd& end) {
  if (is_active(session, end.turn_id)) {
    ActiveTurn& turn = *session.active_turn;
    if (end.succeeded) {
      // Finishing only says that no more samples follow. The turn still waits for the
      // playback_complete event, because buffered speech may be playing.
      auto finished = session.output.finish_stream(turn.id_text());
      if (!finished) return end_session(finished.error().message);
    } else {
      (void)session.output.stop_stream(turn.id_text());
      // Failed speech will not be played out. `audio_stopped` frees the ending rule from waiting
      // for it, and `audible` is cleared so that the listening stage is entered without audible
      // speech.
      turn.audible = false;
      turn.audio_stopped = true;
    }
  }
  // Called for a stale id too; the rule looks only at the state of the active turn, so an extra
  // call does nothing if that turn is not ready.
  apply_ending_rule(session);
  return std::nullopt;
}

void handle_turn_completed(SessionLoop& session, const voice_messages::TurnCompleted& done) {
  // Runs before the check for the active turn, so the progress of a turn that was already replaced
  // is cleared as well.
  session.state.record_computer_task_progress(voice_messages::uuid_text(done.turn_id), std::nullopt);
  if (is_active(session, done.turn_id)) {
    ActiveTurn& turn = *session.active_turn;
    const std::string id = turn.id_text();
    logging::log_info(kLogTarget, "zo_ruda_trace event=turn_completed turn_id=" + id +
                                      " tool_requests=" + std::to_string(turn.tool_requests) +
                                      " chars=" + std::to_string(char_count(done.text)) +
                                      " energy=" + debug_form(done.energy) + " xp=" + debug_form(done.xp) +
                                      " duration_ms=" + whole_ms_since(turn.started_at));
    // Must be set before the ending rule runs at the bottom, which returns at once for a turn that
    // is not completed.
    turn.completed = true;
    if (auto context = std::move(turn.lcu_context)) context->mark_completed();
    // A rejected record is logged and nothing more; the emotion, the trace and the end of the turn
    // follow all the same.
    if (!session.state.record_completed_turn(completed_record(turn, done))) {
      logging::log_warn(kLogTarget, "zo_ruda_trace event=completed_voice_turn_rejected turn_id=" + id);
    }
    // Without an emotion in the message the character returns to neutral instead of keeping that
    // of an earlier turn.
    session.state.set_emotion(done.emotion.value_or(runtime_control::Emotion::neutral));
    if (session.socket.trace()) {
      json::Value fields;
      fields.set("session_id", session.socket.session_id());
      fields.set("turn_id", id);
      fields.set("status", done.completion_status);
      fields.set("goal_status", done.goal_status ? json::Value(*done.goal_status) : json::Value());
      // This is the backend's final text, while "caption_text" is the sum of the deltas; with both
      // in the trace, a difference between them can be seen.
      fields.set("final_answer_shown", done.text);
      fields.set("caption_text", turn.assistant_text);
      fields.set("total_tool_calls", turn.tool_requests);
      fields.set(
          "total_duration_ms",
          static_cast<std::uint64_t>(
              std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - turn.started_at).count()));
      fields.set("energy", number_or_null(done.energy));
      fields.set("xp", number_or_null(done.xp));
      session.socket.trace()->record_desktop("turn.completed", std::move(fields));
    }
  }
  apply_ending_rule(session);
}

// Called after each event that can be the last one a turn waits for, so their order does not
// matter. If `turn.completed` comes at 2 s and playback ends at 5 s, the first call returns at the
// playback check and the second ends the turn.
void apply_ending_rule(SessionLoop& session) {
  if (!session.active_turn || !session.active_turn->completed) return;
  const ActiveTurn& current = *session.active_turn;
  // A turn without speech passes at once; one with speech needs either its full playback or a
  // stopped stream.
  if (current.audio_started && !current.playback_complete && !current.audio_stopped) return;
  // Moved out because its id and audible flag are still needed after the reset. `current` refers
  // into the optional and must not be used beyond this point.
  ActiveTurn turn = std::move(*session.active_turn);
  session.active_turn.reset();
  session.speech.assistant_audio(kStageListening, turn.audible);
  session.state.set_listening_or_idle(session.voice.open_mic_flag.load());
  session.tool_calls.forget_cancelled(turn.turn_id);
}

asio::awaitable<Flow> handle_playback_event(SessionLoop& session, PlaybackEvent event) {
  using Kind = PlaybackEvent::Kind;
  // This kind and device_failed are handled before the check of the turn id, so they also take
  // effect when no active turn matches.
  if (event.kind == Kind::stream_silenced) {
    handle_stream_silenced(session, event.turn_id);
    co_return std::nullopt;
  }
  if (event.kind == Kind::device_failed) co_return co_await handle_device_failed(session, event);
  // Playback events carry the id as text, so the comparison uses `id_text` and not the UUID.
  if (!session.active_turn || session.active_turn->id_text() != event.turn_id) co_return std::nullopt;
  ActiveTurn& turn = *session.active_turn;
  switch (event.kind) {
    case Kind::first_audible:
      turn.audible = true;
      session.state.set_caption(view_of(turn));
      logging::log_info(kLogTarget, "zo_ruda_trace event=first_audible turn_id=" + event.turn_id +
                                        " latency_ms=" + whole_ms_since(turn.started_at));
      telemetry::record_first_audible(Clock::now() - turn.started_at);
      co_return std::nullopt;
    case Kind::playback_complete: {
      // Set before `view_of` copies it and before the ending rule tests it.
      turn.playback_complete = true;
      session.state.set_caption(view_of(turn));
      logging::log_info(kLogTarget, "zo_ruda_trace event=playback_complete turn_id=" + event.turn_id +
                                        " duration_ms=" + whole_ms_since(turn.started_at));
      const json::Value message = voice_messages::playback_completed_message(turn.turn_id);
      // The backend is told before the turn can end. `turn` is not used after this suspension, and
      // the ending rule looks up the active turn afresh.
      auto sent = co_await voice_socket::send_json(session.socket, message);
      if (!sent) co_return end_session(sent.error().message);
      apply_ending_rule(session);
      co_return std::nullopt;
    }
    case Kind::underrun:
      telemetry::increment(telemetry::Counter::playback_underruns);
      co_return std::nullopt;
    // Both kinds have returned above; they are named here only to complete the switch.
    case Kind::stream_silenced:
    case Kind::device_failed:
      break;
  }
  co_return std::nullopt;
}

}  // namespace nuvel::runtime::websocket_session
