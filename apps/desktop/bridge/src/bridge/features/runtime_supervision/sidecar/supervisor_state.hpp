// What the runtime supervisor keeps between its operations: the saved session choices that a restored
// runtime is given again, the record of the supervised child with what its events reported, the crash-loop
// guard and the last error; and the waiter list, apart from the state, on which the event reader wakes
// whoever waits for a change without taking the state lock.
//
// Lock order: the state lock may be held while the waiter-list lock is taken, never the reverse.
// Threading: RuntimeSupervisor is a cheap handle, copied into every job and the runtime monitor; the state
// is only touched inside with_state.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "bridge/features/runtime_supervision/sidecar/crash_loop.hpp"
#include "runtime_protocol/runtime_control.hpp"
#include "support/poison_mutex.hpp"
#include "support/result.hpp"
#include "support/time_format.hpp"
#include "support/unique_fd.hpp"

namespace nuvel::desktop::sidecar {

class EventChannel;

inline constexpr const char* kStateLockPoisoned = "RUNTIME_INTERNAL_ERROR: runtime state lock is poisoned";

// One started child and what its events reported; dropped whole when the child ends, so every value
// starts afresh with the next child.
struct SupervisedRuntime {
  pid_t pid = 0;
  UniqueFd stdin_fd;                     // write end of the child's standard input
  std::shared_ptr<EventChannel> events;  // filled by the event reader thread
  std::filesystem::path executable_path;
  std::filesystem::path handoff_path;
  UnixMs started_at_ms = 0;
  std::uint64_t last_sequence = 0;
  bool ready = false;
  runtime_control::RuntimePhase phase = runtime_control::RuntimePhase::starting;
  bool transport_ready = false;
  bool session_active = false;
  bool vision_enabled = false;
  runtime_control::VisionSource vision_source = runtime_control::VisionSource::screen;
  bool stop_requested = false;
  bool stopped_received = false;
  std::optional<runtime_control::CharacterState> character_state;
  std::optional<std::string> transcript;
  std::uint32_t transcript_revision = 0;
  std::optional<std::string> caption;
  std::optional<runtime_control::RuntimeCompletedTurn> completed_turn;
  std::uint64_t completed_turn_revision = 0;
  std::optional<runtime_control::RuntimeComputerTaskProgress> computer_task_progress;
  std::uint64_t computer_task_progress_revision = 0;
  std::optional<std::string> runtime_error_code;
};

struct RuntimeSupervisorState {
  std::optional<SupervisedRuntime> running;
  CrashLoopGuard crash_loop;
  std::optional<std::string> last_error;
  bool session_requested = false;
  bool saved_push_to_talk_active = false;
  bool saved_transcript_to_launcher = false;
  std::optional<runtime_control::VoiceInputMode> saved_voice_input_mode;
  std::optional<bool> saved_vision_enabled;
  // An unexpected exit (or a failed restore) left a session to bring back; a stop, a sign-out or a launch
  // clears it, so that only such exits are ever restored.
  bool restore_pending = false;
  // Failed restores back off: no restore before this time, the delay doubling per failure.
  UnixMs restore_not_before_ms = 0;
  std::uint32_t failed_restores = 0;
  // How many statuses were read, each under the state lock: the order of the reads.
  std::uint64_t status_reads = 0;
};

// Counts an unexpected exit at `now_ms` for the crash-loop guard and, when given, keeps `error` as the
// supervisor's last error.
void record_unexpected_exit(RuntimeSupervisorState& state, UnixMs now_ms,
                            std::optional<std::string> error = std::nullopt);

// A wake-up end: every notify_waiters after its registration makes one wait return early.
class Waiter {
 public:
  // True when woken (one wake-up is used up), false when `timeout` passed first.
  bool wait_for(std::chrono::milliseconds timeout);

 private:
  friend class WaiterList;
  struct Channel {
    std::mutex mutex;
    std::condition_variable woken;
    std::uint64_t pending = 0;
  };
  std::shared_ptr<Channel> channel_ = std::make_shared<Channel>();
};

class WaiterList {
 public:
  Waiter register_waiter();
  // Wakes every waiter still alive and forgets the dropped ones.
  void notify_waiters();

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<Waiter::Channel>> channels_;
};

class RuntimeSupervisor {
 public:
  // The clock the supervisor reads its times from (the crash-loop guard's, the start times); tests give
  // their own.
  explicit RuntimeSupervisor(util::WallClock clock = util::system_wall_clock);

  // Runs `body` on the state under the state lock, or gives kStateLockPoisoned when an earlier holder left
  // it by an exception. `body` returns a Result or void.
  template <class Body>
  auto with_state(Body&& body) const {
    using R = std::invoke_result_t<Body, RuntimeSupervisorState&>;
    auto guard = shared_->mutex.lock();
    if constexpr (std::is_void_v<R>) {
      if (guard.was_poisoned()) return Result<void>(fail(kStateLockPoisoned));
      body(shared_->state);
      return Result<void>();
    } else {
      if (guard.was_poisoned()) return R(fail(kStateLockPoisoned));
      return body(shared_->state);
    }
  }

  WaiterList& waiters() const { return *waiters_; }
  std::shared_ptr<WaiterList> waiter_list() const { return waiters_; }
  UnixMs now_ms() const { return util::now_unix_ms(clock_); }
  util::WallClock clock() const { return clock_; }

 private:
  struct Shared {
    util::PoisonMutex mutex;
    RuntimeSupervisorState state;
  };
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<WaiterList> waiters_;
  util::WallClock clock_;
};

// The supervisor the controller creates once: nothing running, no exits, no error, no session saved.
RuntimeSupervisor new_shared_state(util::WallClock clock = util::system_wall_clock);

}  // namespace nuvel::desktop::sidecar
