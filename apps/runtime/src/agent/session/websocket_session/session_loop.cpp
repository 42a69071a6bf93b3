/*
 * Turns one ready input at a time into changes of the session state. A pass of run polls until a
 * Taken is filled, handle_taken gives it to the handler for its kind, and a Flow holding a value
 * travels back up and ends the loop. Each handler is awaited to its end before the next poll, so
 * no two of them interleave on the shared SessionLoop. The tick compares the voice control with
 * the values last seen, so several quick changes merge into one reaction.
 */
#include "agent/session/websocket_session/session_loop.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/this_coro.hpp>
#include <random>
#include <utility>
#include <variant>

#include "asio/coroutine_frames.hpp"
#include "support/channel_coroutines.hpp"
#include "support/log.hpp"
#include "support/utf8.hpp"

namespace nuvel::runtime::websocket_session {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using local_speech::LocalSpeechEvent;
namespace speech_event = local_speech::local_speech_event;

// The six inputs of a pass, in the order the pass goes round from its random start.
enum class Input : std::size_t {
  computer_use_readiness,
  local_speech,
  pcm_delivery,
  socket,
  tool_completion,
  tick
};
// Must equal the number of Input enumerators: an input appended without raising it would never be
// polled.
constexpr std::size_t kInputCount = 6;

// How long after cutting a turn's speech the loop keeps its 33 ms tick to see the silence reported.
constexpr std::chrono::seconds kSilenceWatch{2};

// The random start of each pass keeps one busy input (a burst of PCM frames, a chatty diagnostic stream)
// from starving the others.
std::size_t random_start() {
  thread_local std::minstd_rand generator{std::random_device{}()};
  return static_cast<std::size_t>(generator() % kInputCount);
}

// Whatever a pass took from a ready input.
struct Taken {
  // Tells which fields below are filled: pcm_result comes with pcm and pcm_turn, for example,
  // while tool_completion and tick carry nothing and their handlers fetch what they need.
  enum class Kind {
    none,
    readiness,
    speech_event,
    speech_closed,
    pcm_result,
    socket_event,
    socket_closed,
    tool_completion,
    tick
  };
  Kind kind = Kind::none;
  OutsideComputerUse::Readiness readiness = OutsideComputerUse::Readiness::pending;
  json::Object contract;
  std::optional<LocalSpeechEvent> speech;
  std::optional<Result<void>> pcm;
  voice_messages::Uuid pcm_turn{};
  std::optional<voice_messages::VoiceSocketEvent> socket_event;
};

// A notice from the voice control: a session wanted or not, the microphone mode, the character or the stop
// flag changed. It marks the housekeeping due and wakes the loop.
class ControlNotice final : public util::ChannelWaker {
 public:
  explicit ControlNotice(std::shared_ptr<util::ChannelWaker> loop) : loop_(std::move(loop)) {}
  void notify() noexcept override {
    // The flag is set before the wake; the other way round, the loop could wake, find no tick due
    // and sleep again with the change unseen.
    pending_.store(true);
    loop_->notify();
  }
  // Reads and clears in one step, so a notice that arrives just afterwards stays pending for a
  // later pass.
  bool take() { return pending_.exchange(false); }

 private:
  std::shared_ptr<util::ChannelWaker> loop_;
  std::atomic<bool> pending_{false};
};

// When the housekeeping (the "tick") runs: once at the start; whenever the voice control announces a
// change; when the acknowledgement deadline has passed; and every 33 ms while speech plays, was just cut or
// still moves the mouth, since the playback events and the mouth values have no notice of their own.
// Otherwise nothing is periodic: an idle session sleeps until one of its inputs wakes it.
class Scheduler {
 public:
  Scheduler(Clock::time_point start, std::shared_ptr<ControlNotice> notice)
      : next_tick_(start), notice_(std::move(notice)) {}

  bool tick_due(const SessionLoop& session, Clock::time_point now) {
    // The first call returns without reading the notice, so one already pending then gives a
    // second tick instead of being lost.
    if (std::exchange(first_, false) || notice_->take()) return true;
    if (session.ack_deadline && now >= *session.ack_deadline) return true;
    return playing(session, now) && now >= next_tick_;
  }
  // Ticks missed while the loop was busy are skipped: the next one is the next boundary of the schedule.
  void take_tick(Clock::time_point now) {
    // A tick caused by a notice or the deadline may come before the boundary; the 33 ms schedule
    // then stays as it is.
    if (now < next_tick_) return;
    const auto behind = now - next_tick_;
    // With the boundary at 0 ms and now at 100 ms, 100 / 33 gives 3 whole periods, so the next
    // boundary is 4 * 33 = 132 ms, which is later than now.
    next_tick_ += kTickPeriod * (behind / kTickPeriod + 1);
  }
  // When the loop must look again although no input woke it.
  Clock::time_point next_wake(const SessionLoop& session, Clock::time_point now) const {
    // The maximum time stands for no timed wake at all; run may still lower it for a pending chunk
    // or an awaited readiness.
    auto wake = playing(session, now) ? next_tick_ : Clock::time_point::max();
    if (session.ack_deadline) wake = std::min(wake, *session.ack_deadline);
    return wake;
  }

 private:
  static bool playing(const SessionLoop& session, Clock::time_point now) {
    const bool turn_audio =
        session.active_turn && session.active_turn->audio_started && !session.active_turn->playback_complete;
    // A cut turn's silence is looked for a while; a cut before any audio played never reports one.
    const bool cut = session.interrupted_turn && now - session.interrupted_turn->at < kSilenceWatch;
    return turn_audio || cut || session.mouth_moving;
  }

  Clock::time_point next_tick_;
  std::shared_ptr<ControlNotice> notice_;
  bool first_ = true;
};

// Takes at most one item from one input and never waits; kind none means it had nothing. What is
// taken has left its source, so the caller must handle the result and not drop it.
Taken poll_input(SessionLoop& session, Input input, Scheduler& scheduler, Clock::time_point now) {
  Taken taken;
  switch (input) {
    case Input::computer_use_readiness: {
      if (!session.computer_use_readiness) break;
      const auto readiness = session.computer_use_readiness->try_readiness(taken.contract);
      // While the answer is pending the pointer stays set, so the helper is asked again on a later
      // pass.
      if (readiness == OutsideComputerUse::Readiness::pending) break;
      taken.kind = Taken::Kind::readiness;
      taken.readiness = readiness;
      break;
    }
    case Input::local_speech: {
      auto& events = session.speech.events();
      // Receiving is tried before the closed check, so events still queued when the pipeline
      // closes are handled before the session is ended.
      if ((taken.speech = events.try_receive())) {
        taken.kind = Taken::Kind::speech_event;
      } else if (events.is_closed()) {
        taken.kind = Taken::Kind::speech_closed;
      }
      break;
    }
    case Input::pcm_delivery: {
      if (!session.pending_pcm) break;
      if ((taken.pcm = session.pending_pcm->poll(now))) {
        taken.kind = Taken::Kind::pcm_result;
        // Copied now because handle_taken destroys the delivery before it calls the handler that
        // needs the id.
        taken.pcm_turn = session.pending_pcm->turn_id();
      }
      break;
    }
    case Input::socket: {
      // This also keeps the precondition of handle_pcm_frame: frames come only from the socket, so
      // none can arrive while another delivery is pending.
      if (session.pending_pcm) break;
      switch (session.socket.try_next_event(taken.socket_event)) {
        case voice_socket::VoiceSocket::Poll::event:
          taken.kind = Taken::Kind::socket_event;
          break;
        case voice_socket::VoiceSocket::Poll::closed:
          taken.kind = Taken::Kind::socket_closed;
          break;
        case voice_socket::VoiceSocket::Poll::empty:
          break;
      }
      break;
    }
    case Input::tool_completion:
      // Only a test: the completion stays where it is until handle_next_completion deals with it.
      if (session.tool_calls.completion_waiting()) taken.kind = Taken::Kind::tool_completion;
      break;
    case Input::tick:
      // A true answer may have used up the first-tick flag or the notice, so it must lead to a
      // tick in this same pass.
      if (scheduler.tick_due(session, now)) {
        scheduler.take_tick(now);
        taken.kind = Taken::Kind::tick;
      }
      break;
  }
  return taken;
}

void copy_mouth(SessionLoop& session) {
  // Once the session is no longer requested, the zero pose set by deactivate must not be
  // overwritten with what the meter still reads.
  if (!session.voice.session_requested.load()) return;
  const LevelMeter meter = session.output.level_meter();
  // Taken from the same reading that is published, so the fast tick goes on after playback until a
  // copied pose is fully at rest.
  session.mouth_moving = meter.mouth_open != 0 || meter.mouth_form != 0;
  session.state.set_mouth_pose(meter.mouth_open, meter.mouth_form);
}

std::string mic_mode_text(bool open_mic) { return open_mic ? "open_mic" : "ptt"; }

asio::awaitable<Flow> handle_readiness(SessionLoop& session, OutsideComputerUse::Readiness readiness,
                                       json::Object contract) {
  // Cleared for every answer, good or bad, so the helper is not asked again and the loop drops its
  // 5 ms wake.
  session.computer_use_readiness = nullptr;
  if (readiness != OutsideComputerUse::Readiness::contract) {
    logging::log_warn(kLogTarget, "Computer use unavailable; continuing with existing desktop tools.");
    co_return std::nullopt;
  }
  auto sent = co_await voice_socket::send_computer_use_configure(session.socket, std::move(contract));
  // A missing helper only costs the session that tool, but a failed send means the socket is
  // unusable and ends the session.
  if (!sent) co_return end_session(sent.error().message);
  session.computer_use_configured = true;
  co_return std::nullopt;
}

// An utterance that gave no turn: the character listens again.
void back_to_listening_without_turn(SessionLoop& session) {
  session.voice.transcript_to_launcher.store(false);
  session.state.set_transcript("");
  session.speech.assistant_audio(kStageListening, false);
  session.state.set_listening_or_idle(session.voice.open_mic_flag.load());
}

asio::awaitable<Flow> handle_speech_event(SessionLoop& session, LocalSpeechEvent event) {
  if (std::holds_alternative<speech_event::ModelReady>(event)) {
    logging::log_info(kLogTarget, "Local speech model ready");
    session.state.mark_transport_ready();
    co_return std::nullopt;
  }
  if (std::holds_alternative<speech_event::PttStarted>(event) ||
      std::holds_alternative<speech_event::SpeechStarted>(event)) {
    // Read from the voice control itself, since the tick that deactivates the session may not have
    // run yet; an onset in that gap is dropped.
    if (!session.voice.session_requested.load()) co_return std::nullopt;
    co_return co_await handle_speech_onset(session);
  }
  if (auto* transcript = std::get_if<speech_event::Transcript>(&event)) {
    co_return co_await handle_final_transcript(session, std::move(*transcript));
  }
  if (std::holds_alternative<speech_event::TranscriptEmpty>(event)) {
    logging::log_warn(kLogTarget, "zo_ruda_trace event=transcript_empty");
    back_to_listening_without_turn(session);
    co_return std::nullopt;
  }
  // One utterance was lost, not the speech pipeline: the session carries on with the next one.
  if (auto* lost = std::get_if<speech_event::TranscriptFailed>(&event)) {
    logging::log_warn(kLogTarget, "Local transcription failed: " + lost->message);
    back_to_listening_without_turn(session);
    co_return std::nullopt;
  }
  // Unlike a failed transcription, this ends the session, with the default of retryable.
  if (auto* failed = std::get_if<speech_event::Error>(&event)) co_return end_session(failed->message);
  co_return std::nullopt;
}

asio::awaitable<Flow> handle_socket_event(SessionLoop& session, voice_messages::VoiceSocketEvent event) {
  using namespace voice_messages;
  if (std::holds_alternative<SessionReady>(event)) {
    co_return end_session("voice socket sent a duplicate session.ready");
  }
  if (auto* accepted = std::get_if<TurnAccepted>(&event)) {
    handle_turn_accepted(session, *accepted);
    co_return std::nullopt;
  }
  if (auto* delta = std::get_if<AssistantDelta>(&event)) {
    handle_assistant_delta(session, *delta);
    co_return std::nullopt;
  }
  if (auto* request = std::get_if<ToolRequest>(&event)) {
    // Not awaited: the answer to a finished call is sent later, when the tool_completion input
    // comes up.
    session.tool_calls.handle_request(session, std::move(*request));
    co_return std::nullopt;
  }
  if (auto* cancel = std::get_if<ToolCancel>(&event)) {
    session.tool_calls.handle_cancel(session, *cancel);
    co_return std::nullopt;
  }
  if (auto* trace = std::get_if<BackendTrace>(&event)) {
    // The trace is optional; without one the diagnostic is dropped.
    if (session.socket.trace()) session.socket.trace()->record_backend_diagnostic(std::move(trace->object));
    co_return std::nullopt;
  }
  if (auto* start = std::get_if<AudioStart>(&event)) co_return handle_audio_start(session, *start);
  if (auto* frame = std::get_if<PcmFrame>(&event)) {
    // If this leaves a delivery in pending_pcm, the socket is not polled again until that delivery
    // finishes or is discarded.
    handle_pcm_frame(session, std::move(*frame));
    co_return std::nullopt;
  }
  if (auto* end = std::get_if<AudioEnd>(&event)) co_return handle_audio_end(session, *end);
  if (auto* done = std::get_if<TurnCompleted>(&event)) {
    handle_turn_completed(session, *done);
    co_return std::nullopt;
  }
  if (auto* cancelled = std::get_if<TurnCancelled>(&event))
    co_return co_await handle_turn_cancelled(session, *cancelled);
  if (auto* error = std::get_if<TurnError>(&event)) co_return handle_turn_error(session, *error);
  // Passes on the transport's own verdict on retrying instead of the default of true.
  if (auto* closed = std::get_if<TransportClosed>(&event))
    co_return end_session(closed->message, closed->retryable);
  co_return std::nullopt;
}

// The session was deactivated: its tools, helper and turn are stopped, and the character goes idle.
asio::awaitable<Flow> deactivate(SessionLoop& session) {
  // Running calls are cancelled before the search helper is shut down and the retained page is
  // cleared.
  session.tool_calls.cancel_all();
  co_await session.tools.shutdown_search_helper();
  session.tools.clear_retained_page();
  // Dropped so that words spoken before the deactivation cannot start a turn after it.
  session.queued_transcript.reset();
  if (session.active_turn) {
    // The turn leaves the session at once but lives on in this local, because its id is still
    // needed to stop the stream and to address the cancel.
    ActiveTurn turn = std::move(*session.active_turn);
    session.active_turn.reset();
    // The chunk still waiting goes before its stream is stopped, so nothing more is delivered to
    // it; it also lets the socket be read again.
    session.pending_pcm.reset();
    session.tool_calls.cancel_matching(turn.turn_id);
    session.tool_calls.forget_cancelled(turn.turn_id);
    (void)session.output.stop_stream(turn.id_text());
    // Neither cancel_pending nor ack_deadline is set here, so the loop does not wait for this
    // cancel to be acknowledged.
    auto sent = co_await voice_socket::send_turn_cancel(session.socket, turn.turn_id,
                                                        voice_messages::TurnCancelReason::user_interrupted);
    if (!sent) co_return end_session(sent.error().message);
  }
  session.speech.assistant_audio(kStageListening, false);
  // Set by hand because copy_mouth does nothing while the session is not requested.
  session.state.set_mouth_pose(0, 0);
  session.state.set_idle();
  co_return std::nullopt;
}

asio::awaitable<void> stop(SessionLoop& session) {
  if (session.active_turn) {
    ActiveTurn turn = std::move(*session.active_turn);
    session.active_turn.reset();
    session.pending_pcm.reset();
    session.tool_calls.cancel_matching(turn.turn_id);
    (void)session.output.stop_stream(turn.id_text());
    // The session ends either way; a cancel that cannot be queued changes nothing.
    (void)co_await voice_socket::send_turn_cancel(session.socket, turn.turn_id,
                                                  voice_messages::TurnCancelReason::user_interrupted);
  }
  // Set with or without an active turn, and only after the cancel was attempted.
  session.stopped = true;
}

// The user picked another character: the socket is replaced in place, without cancelling the turn.
asio::awaitable<Flow> switch_character(SessionLoop& session, std::uint64_t generation) {
  if (session.active_turn) {
    // The text is made before the reset, which destroys the turn that holds the id.
    const std::string id = session.active_turn->id_text();
    session.active_turn.reset();
    session.pending_pcm.reset();
    (void)session.output.stop_stream(id);
  }
  session.tool_calls.cancel_all();
  co_await session.tools.shutdown_search_helper();
  session.tools.clear_retained_page();
  // Calls cancelled on the old socket can never be answered on the new one.
  session.tool_calls.forget_all_cancelled();
  session.queued_transcript.reset();
  session.cancel_pending.reset();
  // An acknowledgement due from the old socket cannot come through the new one; a deadline left
  // standing would end the new session with a timeout.
  session.ack_deadline.reset();
  session.interrupted_turn.reset();
  session.state.set_mouth_pose(0, 0);
  session.state.set_connecting();

  std::string character = session.voice.selected_character.current();
  // Kept for the log line, since the original is moved into connect.
  const std::string shown = character;
  const bool open_mic = session.voice.open_mic_flag.load();
  // No other input is handled while this is awaited; the stop flag is handed over because the tick
  // cannot look at it meanwhile.
  auto socket = co_await session.services.connect(session.settings, session.config, std::move(character),
                                                  mic_mode_text(open_mic), session.stop_requested);
  if (!socket) co_return end_session(socket.error().message, socket.error().retryable);
  session.socket = std::move(*socket);
  // This is the generation read before connecting, not the current one: if the user picks again
  // during the connect, the values differ at the next tick and another switch follows.
  session.character_generation = generation;
  session.speech.assistant_audio(kStageListening, false);
  // The session may have been deactivated during the connect, so the flag is read afresh.
  if (session.voice.session_requested.load()) session.state.set_listening_or_idle(open_mic);
  logging::log_info(kLogTarget, "Voice session switched to character=" + shown);
  co_return std::nullopt;
}

struct TickResult {
  Flow flow;
  // False only when the tick finds the session not requested.
  bool copy_mouth = true;
};

asio::awaitable<TickResult> handle_tick(SessionLoop& session) {
  TickResult result;
  const bool requested = session.voice.session_requested.load();
  if (requested != session.last_session_requested) {
    // Stored before anything is awaited, so each change is acted on once.
    session.last_session_requested = requested;
    session.tools.reset_interaction_state();
    if (!requested) {
      if ((result.flow = co_await deactivate(session))) co_return result;
    } else {
      session.speech.assistant_audio(kStageListening, false);
      session.state.set_listening_or_idle(session.voice.open_mic_flag.load());
    }
  }
  // Checked after the deactivation, which may already have cancelled the turn; stop then finds
  // none and sends no second cancel.
  if (session.stop_requested.load()) {
    co_await stop(session);
    // An outcome without an error still counts as a value, so it ends the loop; an empty Flow
    // would let it carry on.
    result.flow = SessionOutcome{};
    co_return result;
  }
  // Read before switch_character reads the name. A pick between the two reads can at worst cause a
  // repeated switch, whereas the reverse order could record a new generation for an old character.
  const std::uint64_t generation = session.voice.selected_character.generation();
  if (generation != session.character_generation) {
    if ((result.flow = co_await switch_character(session, generation))) co_return result;
  }
  // Read again because the awaits above may have taken time. Leaving here keeps last_open_mic
  // untouched, so a mode changed while inactive is still noticed and passed on after activation.
  if (!session.voice.session_requested.load()) {
    result.copy_mouth = false;
    co_return result;
  }
  const bool open_mic = session.voice.open_mic_flag.load();
  if (open_mic != session.last_open_mic) {
    session.last_open_mic = open_mic;
    session.speech.microphone_mode(open_mic);
    // During a turn or a pending cancel the displayed state belongs to that turn, so only the
    // speech pipeline learns of the new mode.
    if (!session.active_turn && !session.cancel_pending) session.state.set_listening_or_idle(open_mic);
  }
  // Declared in the body and awaited outside an if's condition: g++ 12 destroys a condition's variable twice
  // when the statement it governs awaits.
  for (;;) {
    // Drains the queue in one tick, stopping early only if an event ends the session.
    auto event = session.output.try_recv_event();
    if (!event) break;
    result.flow = co_await handle_playback_event(session, std::move(*event));
    if (result.flow) co_return result;
  }
  // Uses a fresh time, as handling the events may have taken a while and may have changed the
  // deadline. It is never earlier than the time tick_due compared.
  if (session.ack_deadline && Clock::now() >= *session.ack_deadline) {
    result.flow = end_session("turn cancellation acknowledgement timed out");
  }
  co_return result;
}

asio::awaitable<Flow> handle_taken(SessionLoop& session, Taken taken, bool& copy_mouth_after) {
  switch (taken.kind) {
    case Taken::Kind::none:
      break;
    case Taken::Kind::readiness:
      co_return co_await handle_readiness(session, taken.readiness, std::move(taken.contract));
    case Taken::Kind::speech_event:
      co_return co_await handle_speech_event(session, std::move(*taken.speech));
    case Taken::Kind::speech_closed:
      co_return end_session("local speech pipeline stopped");
    case Taken::Kind::pcm_result: {
      // Cleared before the handler runs, so the handler sees no delivery pending and the next pass
      // may read the socket.
      session.pending_pcm.reset();
      co_return co_await handle_pcm_delivery_result(session, taken.pcm_turn, *taken.pcm);
    }
    case Taken::Kind::socket_event:
      co_return co_await handle_socket_event(session, std::move(*taken.socket_event));
    case Taken::Kind::socket_closed:
      co_return end_session("voice socket event stream closed");
    case Taken::Kind::tool_completion: {
      auto answered = co_await session.tool_calls.handle_next_completion(session);
      if (!answered) co_return end_session(answered.error().message);
      break;
    }
    case Taken::Kind::tick: {
      TickResult tick = co_await handle_tick(session);
      // Only the tick can turn the mouth copy off; after other inputs the caller's true stands.
      copy_mouth_after = tick.copy_mouth;
      co_return std::move(tick.flow);
    }
  }
  co_return std::nullopt;
}

}  // namespace

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  // Each round moves by the byte length of one decoded character: "aé" takes 3 bytes, read as 1
  // and then 2, so the count is 2. A length of zero would never end the loop.
  for (std::size_t at = 0; at < text.size(); ++count) at += util::decode_utf8_at(text, at).length;
  return count;
}

// The generation should be the one the socket was opened for: if the voice control has moved on by
// the first tick, that tick switches the character.
SessionLoop::SessionLoop(Borrowed borrowed, voice_socket::VoiceSocket voice_socket, std::uint64_t generation)
    : SessionLoopBorrowed(borrowed), socket(std::move(voice_socket)), character_generation(generation) {}

asio::awaitable<SessionOutcome> run(SessionLoop& session) {
  util::AsyncWaiter waiter(co_await asio::this_coro::executor);
  // Watched once, as the pipeline stays the same for the whole loop, unlike the socket.
  waiter.watch(session.speech.events());
  session.tool_calls.watch_completions(waiter.waker());
  auto notice = std::make_shared<ControlNotice>(waiter.waker());
  // Registered before the first pass; a change made earlier is still found, because the first tick
  // runs without a notice and compares the values.
  session.voice.watch(notice);
  Scheduler scheduler(Clock::now(), notice);
  for (;;) {
    // Watched before each pass: a character switch replaces the socket in place.
    session.socket.watch_events(waiter.waker());
    // One time serves the whole pass, so the polls and the choice of the next wake judge the same
    // instant.
    const auto now = Clock::now();
    const std::size_t start = random_start();
    Taken taken;
    for (std::size_t step = 0; step < kInputCount && taken.kind == Taken::Kind::none; ++step) {
      // A start of 4 polls tool_completion and tick, then wraps round to computer_use_readiness,
      // local_speech, pcm_delivery and socket.
      taken = poll_input(session, static_cast<Input>((start + step) % kInputCount), scheduler, now);
    }
    if (taken.kind == Taken::Kind::none) {
      auto wake = scheduler.next_wake(session, now);
      // A delivery waiting to be retried and an unanswered readiness need timed wakes of their
      // own; the earliest of all the times wins.
      if (session.pending_pcm) wake = std::min(wake, session.pending_pcm->next_try());
      if (session.computer_use_readiness) wake = std::min(wake, now + kReadinessPollInterval);
      co_await waiter.wait_until(wake);
      // Waking does not tell which input is ready, so a full new pass finds out.
      continue;
    }
    bool mouth = true;
    Flow flow = co_await handle_taken(session, std::move(taken), mouth);
    if (flow) co_return std::move(*flow);
    // Done after any handled input, not just ticks, so the pose is also refreshed between the 33
    // ms boundaries.
    if (mouth) copy_mouth(session);
  }
}

}  // namespace nuvel::runtime::websocket_session
