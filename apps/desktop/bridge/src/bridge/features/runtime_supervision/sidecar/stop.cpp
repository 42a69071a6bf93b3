/*
 * Asks the running child to shut down and waits until it is gone or the deadline passes. The first
 * step runs under the state lock and either settles the stop at once or leaves a pid and a
 * registered waiter. The second step hands both to watch_child, whose check decides on each look
 * whether the wait is over.
 */
#include "bridge/features/runtime_supervision/sidecar/stop.hpp"

#include "bridge/features/runtime_supervision/sidecar/commands.hpp"

namespace nuvel::desktop::sidecar {

Result<RuntimeStatus> shutdown_with_deadline(const RuntimeSupervisor& supervisor,
                                             std::chrono::seconds deadline) {
  std::optional<Waiter> waiter;
  pid_t pid = 0;
  auto begun =
      supervisor.with_state([&](RuntimeSupervisorState& state) -> Result<std::optional<RuntimeStatus>> {
        const UnixMs now = supervisor.now_ms();
        if (auto applied = apply_events(state, now); !applied) return applied.error();
        // Cleared before the check for a child, so a stop with nothing running still cancels a
        // pending restore. The saved voice input mode and vision choice stay.
        state.session_requested = false;
        state.saved_push_to_talk_active = false;
        state.saved_transcript_to_launcher = false;
        state.restore_pending = false;
        if (!state.running) {
          state.last_error.reset();
          return std::optional<RuntimeStatus>(build_status_snapshot(state, now));
        }
        pid = state.running->pid;
        if (!state.running->stop_requested) {
          // Set before the line goes out, so that however the child now ends it is not taken for a crash.
          state.running->stop_requested = true;
          auto line = encode_command(supervisor, runtime_control::commands::Shutdown{kShutdownReason},
                                     "RUNTIME_PROTOCOL_ERROR: invalid shutdown request: ",
                                     "RUNTIME_PROTOCOL_ERROR: encode shutdown: ");
          if (!line) return line.error();
          constexpr const char* kFailed = "RUNTIME_CONTROL_FAILED: could not request shutdown: ";
          if (auto written = write_command(state, supervisor, *line, kFailed); !written) {
            // Checked again because write_command is given the whole state; only a child still on
            // record is given up.
            if (state.running) give_up_child(state, written.error().message, now);
            return written.error();
          }
        }
        // Registered before the state lock is released, so a wake-up sent before the wait begins
        // is counted, not lost.
        waiter = supervisor.waiters().register_waiter();
        return std::optional<RuntimeStatus>();
      });
  if (!begun) return begun.error();
  if (*begun) return std::move(**begun);

  return watch_child(supervisor, *waiter, std::chrono::steady_clock::now() + deadline,
                     [&](RuntimeSupervisorState& state, UnixMs now,
                         bool deadline_passed) -> Result<std::optional<RuntimeStatus>> {
                       // The lock is free between checks, so another child may have been launched
                       // meanwhile; a different pid counts as gone and the new child is left
                       // alone.
                       const bool gone = !state.running || state.running->pid != pid;
                       if (!gone && !deadline_passed) return std::optional<RuntimeStatus>();
                       // Passing the deadline still gives a snapshot, not a failed result.
                       if (!gone) give_up_child(state, kShutdownTimeoutText, now);
                       return std::optional<RuntimeStatus>(build_status_snapshot(state, now));
                     });
}

Result<RuntimeStatus> stop_runtime(const RuntimeSupervisor& supervisor) {
  return shutdown_with_deadline(supervisor, std::chrono::seconds(10));
}

Result<RuntimeStatus> stop_runtime_on_exit(const RuntimeSupervisor& supervisor) {
  return shutdown_with_deadline(supervisor, std::chrono::seconds(1));
}

}  // namespace nuvel::desktop::sidecar
