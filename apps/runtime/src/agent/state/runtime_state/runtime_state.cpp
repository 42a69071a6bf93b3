/*
 * Keeps the agent state that readers fetch as snapshots: the visual with phase, transport and
 * caption, mouth pose, emotion, transcript, completed turns and task progress. The visual setters
 * pass a small change to with_visual, while mouth, transcript, turn and progress data each have a
 * mutex of their own. Their writers change the data in an inner block and notify the watchers
 * after the guard has gone, so a woken reader does not meet the writer's lock. Revisions let
 * readers tell new data from old.
 */
#include "agent/state/runtime_state/runtime_state.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "support/log.hpp"
#include "support/utf8.hpp"

namespace nuvel::runtime::runtime_state {

namespace {

constexpr std::string_view kLogTarget = "nuvel_runtime::runtime_state";

std::string trimmed(std::string_view text) { return std::string(util::trim_unicode_whitespace(text)); }

float finite_or_zero(float v) { return std::isfinite(v) ? v : 0.0F; }

// Runs the envelope validator on a single event. The sequence of 1 only fills the envelope, which
// is thrown away afterwards.
bool passes_event_check(runtime_control::RuntimeEvent event) {
  runtime_control::RuntimeEventEnvelope envelope;
  envelope.sequence = 1;
  envelope.event = std::move(event);
  return static_cast<bool>(runtime_control::validate_event_envelope(envelope));
}

}  // namespace

// Skips 0 when it wraps: the largest value is followed by 1. A smaller revision can therefore be
// the newer one, so compare for equality, not by size.
std::uint64_t next_revision(std::uint64_t revision) {
  return revision == std::numeric_limits<std::uint64_t>::max() ? 1 : revision + 1;
}

runtime_control::RuntimePhase to_runtime_phase(AgentPhase phase) {
  using P = runtime_control::RuntimePhase;
  switch (phase) {
    case AgentPhase::idle: return P::idle;
    case AgentPhase::connecting: return P::connecting;
    case AgentPhase::reconnecting: return P::reconnecting;
    case AgentPhase::listening: return P::listening;
    case AgentPhase::thinking: return P::thinking;
    case AgentPhase::speaking: return P::speaking;
    case AgentPhase::failed: return P::failed;
  }
  return P::idle;
}

void AgentVisual::set_speaking(std::string_view text) {
  phase = AgentPhase::speaking;
  caption = trimmed(text);
}

// Leaves transport alone, so an error can be shown while the connection stays ready;
// set_transport_failed marks both.
void AgentVisual::set_failed_text(std::string_view text) {
  phase = AgentPhase::failed;
  caption = trimmed(text);
}

void AgentVisual::set_transport_failed(std::string_view text) {
  phase = AgentPhase::failed;
  transport = TransportState::failed;
  caption = trimmed(text);
}

void RuntimeState::note_visual_poison(const util::PoisonMutex::Guard& guard) {
  if (guard.was_poisoned()) logging::log_error(kLogTarget, "Agent visual mutex poisoned; recovering inner state");
}

void RuntimeState::set_preconnecting() {
  with_visual([](AgentVisual& v) {
    v.phase = AgentPhase::connecting;
    v.transport = TransportState::down;
    v.caption.clear();
  });
}

// The delay only picks the phase: 0 shows connecting, while 500 ms shows reconnecting.
void RuntimeState::begin_connect_attempt(std::chrono::nanoseconds retry_delay) {
  with_visual([&](AgentVisual& v) {
    v.phase = retry_delay.count() != 0 ? AgentPhase::reconnecting : AgentPhase::connecting;
    v.transport = TransportState::down;
    v.caption.clear();
  });
}

void RuntimeState::set_reconnecting() {
  with_visual([](AgentVisual& v) {
    v.phase = AgentPhase::reconnecting;
    v.transport = TransportState::down;
    v.caption.clear();
  });
}

void RuntimeState::set_disconnected_idle() {
  with_visual([](AgentVisual& v) {
    v.phase = AgentPhase::idle;
    v.transport = TransportState::down;
    v.caption.clear();
  });
}

void RuntimeState::set_connecting() {
  with_visual([](AgentVisual& v) {
    v.phase = AgentPhase::connecting;
    v.caption.clear();
  });
}

// Changes the transport alone; phase and caption stay. set_launcher_push_to_talk acts only while
// the transport is ready.
void RuntimeState::mark_transport_ready() {
  with_visual([](AgentVisual& v) { v.transport = TransportState::ready; });
}

void RuntimeState::set_listening() {
  with_visual([](AgentVisual& v) {
    v.phase = AgentPhase::listening;
    v.caption.clear();
  });
}

void RuntimeState::set_listening_or_idle(bool listening) {
  with_visual([&](AgentVisual& v) {
    v.phase = listening ? AgentPhase::listening : AgentPhase::idle;
    v.caption.clear();
  });
}

void RuntimeState::set_thinking() {
  with_visual([](AgentVisual& v) {
    v.phase = AgentPhase::thinking;
    v.caption.clear();
  });
}

void RuntimeState::set_idle() {
  with_visual([](AgentVisual& v) {
    v.phase = AgentPhase::idle;
    v.caption.clear();
  });
}

// Not trimmed, since spaces at the edges of a piece belong to the text: "Hello" and " world" give
// "Hello world".
void RuntimeState::append_caption(std::string_view text) {
  with_visual([&](AgentVisual& v) { v.caption.append(text); });
}

void RuntimeState::set_caption(const AssistantTurnView& turn) {
  with_visual([&](AgentVisual& v) {
    // All three conditions must hold for speaking. An audible turn whose playback is complete
    // falls back to thinking with its text still shown, there untrimmed.
    if (turn.audible && !turn.playback_complete && !turn.closed) {
      v.set_speaking(turn.text);
    } else {
      v.phase = AgentPhase::thinking;
      v.caption = turn.text;
    }
  });
}

void RuntimeState::set_error(std::string_view message) {
  with_visual([&](AgentVisual& v) { v.set_failed_text(message); });
}

void RuntimeState::set_failed(std::string_view message) {
  with_visual([&](AgentVisual& v) { v.set_transport_failed(message); });
}

void RuntimeState::report_start_failure(std::string_view error) {
  const std::string text = "Voice agent could not start: " + std::string(error);
  with_visual([&](AgentVisual& v) { v.set_transport_failed(text); });
}

void RuntimeState::report_agent_crash(std::string_view message) {
  logging::log_error("nuvel_runtime::runtime_agent_host", message);
  with_visual([&](AgentVisual& v) { v.set_transport_failed(message); });
}

void RuntimeState::set_launcher_push_to_talk(bool pressed) {
  with_visual([&](AgentVisual& v) {
    // Without a ready transport the button is ignored, so the phase set by set_reconnecting, for
    // example, is not overwritten.
    if (v.transport != TransportState::ready) return;
    if (pressed) {
      v.phase = AgentPhase::listening;
      v.caption.clear();
    } else if (v.phase == AgentPhase::listening) {
      // Only a release during listening starts thinking; when the phase has moved on, say to
      // speaking, a late release leaves phase and caption alone.
      v.phase = AgentPhase::thinking;
      v.caption.clear();
    }
  });
}

void RuntimeState::set_mouth_pose(float open, float form) {
  // finite_or_zero must come first, because std::clamp returns NaN unchanged. An open of 1.7
  // becomes 1, a form of -3 becomes -1, and an infinite value becomes 0, not the limit.
  open = std::clamp(finite_or_zero(open), 0.0F, 1.0F);
  form = std::clamp(finite_or_zero(form), -1.0F, 1.0F);
  {
    auto guard = mouth_mutex_.lock();
    if (guard.was_poisoned()) logging::log_error(kLogTarget, "Mouth pose mutex poisoned; recovering inner state");
    // The session copies the pose after nearly everything it handles; only a new one is news (bit for bit,
    // as the controller compares them).
    if (std::bit_cast<std::uint32_t>(mouth_.open) == std::bit_cast<std::uint32_t>(open) &&
        std::bit_cast<std::uint32_t>(mouth_.form) == std::bit_cast<std::uint32_t>(form))
      return;
    mouth_ = {open, form};
  }
  watchers_.notify();
}

void RuntimeState::set_emotion(runtime_control::Emotion emotion) {
  // exchange stores the value and yields the old one in one atomic step, so watchers are woken
  // only on a change, even with two setters at once.
  if (emotion_.exchange(static_cast<std::uint32_t>(emotion)) != static_cast<std::uint32_t>(emotion))
    watchers_.notify();
}

void RuntimeState::set_transcript(std::string_view text) {
  std::string value = trimmed(text);
  {
    auto guard = transcript_mutex_.lock();
    transcript_.text = std::move(value);
    // Raised even when the text is the same as before, so the same words said twice still read as
    // a new transcript.
    transcript_.revision = next_revision(transcript_.revision);
  }
  watchers_.notify();
}

bool RuntimeState::record_completed_turn(runtime_control::RuntimeCompletedTurn turn) {
  turn.user_text = trimmed(turn.user_text);
  turn.assistant_text = trimmed(turn.assistant_text);
  turn.user_text = std::string(util::cut_at_char_boundary(turn.user_text, runtime_control::kMaxTurnTextBytes));
  turn.assistant_text =
      std::string(util::cut_at_char_boundary(turn.assistant_text, runtime_control::kMaxTurnTextBytes));
  // The check gets a copy, so turn can still be moved into the queue. It runs before the lock: a
  // rejected turn uses no revision and wakes no watcher.
  if (!passes_event_check(runtime_control::events::TurnCompleted{turn})) {
    logging::log_error(kLogTarget, "Rejected invalid completed-turn runtime event metadata");
    return false;
  }
  {
    auto guard = turn_mutex_.lock();
    turn_revision_ = next_revision(turn_revision_);
    // Each turn is stored with its own revision, by which completed_turns_since finds its place;
    // beyond kMaxQueuedCompletedTurns the oldest go first.
    turns_.emplace_back(turn_revision_, std::move(turn));
    while (turns_.size() > kMaxQueuedCompletedTurns) turns_.pop_front();
  }
  watchers_.notify();
  return true;
}

bool RuntimeState::record_computer_task_progress(std::string_view task_id, std::optional<std::string_view> phase) {
  runtime_control::RuntimeComputerTaskProgress progress;
  progress.task_id = std::string(task_id);
  if (phase) progress.phase = std::string(*phase);
  if (!passes_event_check(runtime_control::events::ComputerTaskProgress{progress})) {
    logging::log_error(kLogTarget, "Rejected invalid computer-task progress runtime event metadata");
    return false;
  }
  {
    auto guard = progress_mutex_.lock();
    // Replaces the previous report: only the latest is kept, unlike the queued turns, so a slow
    // reader can miss steps in between.
    progress_.progress = std::move(progress);
    progress_.revision = next_revision(progress_.revision);
  }
  watchers_.notify();
  return true;
}

AgentVisual RuntimeState::visual_snapshot() {
  auto guard = visual_mutex_.lock();
  note_visual_poison(guard);
  return visual_;
}

TranscriptSnapshot RuntimeState::transcript_snapshot() {
  auto guard = transcript_mutex_.lock();
  return transcript_;
}

CompletedTurnsSnapshot RuntimeState::completed_turns_since(std::uint64_t published_revision) {
  auto guard = turn_mutex_.lock();
  CompletedTurnsSnapshot snapshot;
  snapshot.revision = turn_revision_;
  if (turn_revision_ == published_revision) return snapshot;
  // Revisions wrap (never to 0), so the queue's order, not their size, tells what came after.
  auto first = turns_.begin();
  // With 5, 6 and 7 queued, a published 6 gives turn 7 alone. A published 3, already dropped from
  // the queue, is not found, so first stays at the start and all three are returned.
  for (auto it = turns_.begin(); it != turns_.end(); ++it) {
    if (it->first == published_revision) {
      first = std::next(it);
      break;
    }
  }
  for (auto it = first; it != turns_.end(); ++it) snapshot.turns.push_back(it->second);
  return snapshot;
}

TaskProgressSnapshot RuntimeState::task_progress_snapshot() {
  auto guard = progress_mutex_.lock();
  return progress_;
}

MouthPose RuntimeState::mouth_pose() {
  auto guard = mouth_mutex_.lock();
  if (guard.was_poisoned()) logging::log_error(kLogTarget, "Mouth pose mutex poisoned; recovering inner state");
  return mouth_;
}

}  // namespace nuvel::runtime::runtime_state
