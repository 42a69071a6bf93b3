// RuntimeState: the one record in which the voice agent leaves what the desktop must see, and from which the
// controller builds its status, caption, transcript, turn_completed, computer_task_progress and
// character_state events. Writers never emit events; the controller reads each part on its next cycle, and
// each write that changes something tells the watchers (the controller, which sleeps until then).
//
// Threading: shared by reference between the controller thread and the agent thread; every operation may be
// called from any thread. The parts are locked independently, each operation takes at most one lock and
// holds it only for a few assignments (checks run before the lock is taken), so there is no lock order.
// The emotion is a lock-free atomic. A lock whose holder left by an exception is taken over; the agent
// visual and mouth pose locks log when they find that mark.
#pragma once

#include "runtime_protocol/character_state.hpp"
#include "runtime_protocol/runtime_control.hpp"
#include "support/channel.hpp"
#include "support/poison_mutex.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuvel::runtime::runtime_state {

enum class TransportState : std::uint8_t { down = 0, ready = 1, failed = 2 };
enum class AgentPhase : std::uint8_t { idle = 0, connecting, reconnecting, listening, thinking, speaking, failed };

// The successor of a revision; the largest value is followed by 1, so 0 always means "nothing recorded".
std::uint64_t next_revision(std::uint64_t revision);

// The published phase of an agent phase (same names).
runtime_control::RuntimePhase to_runtime_phase(AgentPhase phase);

struct AgentVisual {
  std::string caption;
  TransportState transport = TransportState::down;
  AgentPhase phase = AgentPhase::idle;

  void set_speaking(std::string_view text);
  void set_failed_text(std::string_view text);
  void set_transport_failed(std::string_view text);
};

// The marks of the session loop's current assistant turn that decide how its caption shows.
struct AssistantTurnView {
  bool audible = false;
  bool playback_complete = false;
  bool closed = false;
  std::string text;
};

struct TranscriptSnapshot {
  std::string text;
  std::uint64_t revision = 0;
};

// The completed turns recorded since a revision the reader has published, oldest first, and the revision
// of the newest one.
struct CompletedTurnsSnapshot {
  std::vector<runtime_control::RuntimeCompletedTurn> turns;
  std::uint64_t revision = 0;
};

struct TaskProgressSnapshot {
  std::optional<runtime_control::RuntimeComputerTaskProgress> progress;
  std::uint64_t revision = 0;
};

struct MouthPose {
  float open = 0;
  float form = 0;
};

class RuntimeState {
 public:
  // Completed turns kept for a reader that falls behind; a controller cycle takes them all, so a handful is
  // plenty, and older ones are dropped first.
  static constexpr std::size_t kMaxQueuedCompletedTurns = 16;

  // Agent visual operations.
  void set_preconnecting();
  void begin_connect_attempt(std::chrono::nanoseconds retry_delay);
  void set_reconnecting();
  void set_disconnected_idle();
  void set_connecting();
  void mark_transport_ready();
  void set_listening();
  void set_listening_or_idle(bool listening);
  void set_thinking();
  void set_idle();
  void append_caption(std::string_view text);
  void set_caption(const AssistantTurnView& turn);
  void set_error(std::string_view message);
  void set_failed(std::string_view message);
  void report_start_failure(std::string_view error);
  void report_agent_crash(std::string_view message);
  void set_launcher_push_to_talk(bool pressed);
  // For callers (the controller's failed restart) that need one of the helpers above under the lock.
  template <class F>
  void with_visual(F&& change) {
    {
      auto guard = visual_mutex_.lock();
      note_visual_poison(guard);
      change(visual_);
    }
    watchers_.notify();
  }

  // Other writers.
  void set_mouth_pose(float open, float form);
  void set_emotion(runtime_control::Emotion emotion);
  void set_transcript(std::string_view text);
  bool record_completed_turn(runtime_control::RuntimeCompletedTurn turn);
  bool record_computer_task_progress(std::string_view task_id, std::optional<std::string_view> phase);

  // Readers.
  AgentVisual visual_snapshot();
  TranscriptSnapshot transcript_snapshot();
  // Every turn recorded after `published_revision` that is still queued.
  CompletedTurnsSnapshot completed_turns_since(std::uint64_t published_revision);
  TaskProgressSnapshot task_progress_snapshot();
  MouthPose mouth_pose();
  std::uint32_t emotion() const { return emotion_.load(); }

  // Tells `waker` of every later change, for as long as it lives.
  void watch(const std::shared_ptr<util::ChannelWaker>& waker) const { watchers_.watch(waker); }
  // For news the watchers read beside this record (the agent host's report that the agent thread ended).
  void notify_watchers() const { watchers_.notify(); }

 private:
  static void note_visual_poison(const util::PoisonMutex::Guard& guard);

  util::PoisonMutex visual_mutex_;
  AgentVisual visual_;

  util::PoisonMutex transcript_mutex_;
  TranscriptSnapshot transcript_;

  util::PoisonMutex turn_mutex_;
  std::deque<std::pair<std::uint64_t, runtime_control::RuntimeCompletedTurn>> turns_;
  std::uint64_t turn_revision_ = 0;

  util::PoisonMutex progress_mutex_;
  TaskProgressSnapshot progress_;

  util::PoisonMutex mouth_mutex_;
  MouthPose mouth_;

  std::atomic<std::uint32_t> emotion_{0};

  util::WakerSet watchers_;
};

}  // namespace nuvel::runtime::runtime_state
