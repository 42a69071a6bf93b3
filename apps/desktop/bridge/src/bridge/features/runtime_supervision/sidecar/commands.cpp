/*
 * Sends control commands to the runtime child and runs the voice session on top of them. A command
 * gets a request id, is validated, encoded as one line and written to the child's input under the
 * state lock. The public calls first take in queued events, so they act on the child's latest
 * known state. User choices are saved in the state even when no session runs, and
 * send_session_start replays them when one starts or is restored; stop_session forgets them.
 * restore_session launches outside its own locked sections and keeps the back-off between failed
 * attempts.
 */
#include "bridge/features/runtime_supervision/sidecar/commands.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "support/posix_io.hpp"
#include "support/sigpipe_held_back.hpp"

namespace nuvel::desktop::sidecar {
namespace {

namespace commands = runtime_control::commands;

// Shared by the whole process, so two ids made in the same millisecond still differ.
std::atomic<std::uint64_t> command_counter{0};
// Doubles as the mark of a time-out: write_command compares the error text with it to decide
// whether to give up the child.
constexpr const char* kStoppedReading = "the runtime stopped reading its input";

// Sixteen digits and the terminating null fill the 17 bytes. The zero padding gives every value
// the same width, so 255 becomes 00000000000000ff and text order follows number order.
std::string hex16(std::uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

// The whole line or an error text; waits for room in the pipe up to the time-out.
Result<void> write_line(int fd, std::string_view line) {
  // Writing to a pipe whose reader has gone raises SIGPIPE, which would end the process by
  // default; it is held back here and the failure is taken from errno instead.
  util::SigpipeHeldBack held;
  // One deadline covers the whole line, so a child that takes it in small pieces does not get a
  // fresh time-out for each piece.
  const auto deadline = std::chrono::steady_clock::now() + kCommandWriteTimeout;
  std::size_t done = 0;
  while (done < line.size()) {
    // A pipe may take only part of the line; `done` counts the bytes written and the next round
    // goes on from there.
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      const int error = errno;
      // EPIPE comes with a pending SIGPIPE, which must be removed before the hold ends or it would
      // be delivered then.
      if (error == EPIPE) held.discard_raised();
      return fail(util::system_error_text(error));
    }
    // Rounded down to whole milliseconds, so with 0.4 ms left the count is 0 and the wait ends.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail(kStoppedReading);
    // The result of poll is not needed: after room, an error, a signal or a time-out the loop
    // tries the write again, and the write or the deadline decides.
    pollfd ready{fd, POLLOUT, 0};
    ::poll(&ready, 1, static_cast<int>(left.count()));
  }
  return {};
}

// Runs `body` under the lock after taking in queued events.
template <class Body>
auto locked(const RuntimeSupervisor& supervisor, Body&& body) {
  using R = std::invoke_result_t<Body, RuntimeSupervisorState&>;
  // The explicit return type lets an event error and the body's result leave through the same
  // Result. If taking in the events fails, the body does not run.
  return supervisor.with_state([&](RuntimeSupervisorState& state) -> R {
    if (auto applied = apply_events(state, supervisor.now_ms()); !applied) return applied.error();
    return body(state);
  });
}

bool session_running(const RuntimeSupervisorState& state) {
  return state.running && state.running->session_active;
}

// The saved choices replayed on a new session, with the labels of a start or a restore.
Result<void> send_session_start(RuntimeSupervisorState& state, const RuntimeSupervisor& supervisor,
                                bool restoring) {
  // The session must be open before the choices are sent. The first failure ends the replay, and
  // the caller then leaves session_active unset.
  if (auto sent = send_command(state, supervisor, commands::StartSession{},
                               restoring ? "restore session" : "start session");
      !sent)
    return sent;
  // Only an active microphone is replayed; an inactive one needs no command.
  if (state.saved_push_to_talk_active) {
    if (auto sent = send_command(state, supervisor,
                                 commands::SetPushToTalkActive{true, state.saved_transcript_to_launcher},
                                 restoring ? "restore launcher microphone" : "start launcher microphone");
        !sent)
      return sent;
  }
  // Mode and screen sharing are optionals: an empty one means no choice was made and sends
  // nothing, while a saved "off" for screen sharing is still sent.
  if (state.saved_voice_input_mode) {
    if (auto sent =
            send_command(state, supervisor, commands::SetVoiceInputMode{*state.saved_voice_input_mode},
                         restoring ? "restore voice input mode" : "set voice input mode");
        !sent)
      return sent;
  }
  if (state.saved_vision_enabled) {
    if (auto sent = send_command(state, supervisor, commands::SetVisionEnabled{*state.saved_vision_enabled},
                                 restoring ? "restore screen sharing" : "set screen sharing");
        !sent)
      return sent;
  }
  return {};
}

}  // namespace

std::string next_request_id(UnixMs now_ms) {
  // fetch_add returns the value before the increment, so the first id made at 1000 ms ends the
  // time part in 3e8 and has a counter part of all zeros.
  return hex16(util::saturate_u64(now_ms)) + hex16(command_counter.fetch_add(1));
}

Result<std::string> encode_command(const RuntimeSupervisor& supervisor,
                                   runtime_control::RuntimeCommand command, std::string_view invalid_prefix,
                                   std::string_view encode_prefix) {
  const runtime_control::RuntimeCommandEnvelope envelope{
      runtime_control::kControlSchemaVersion, next_request_id(supervisor.now_ms()), std::move(command)};
  // Validation comes before encoding and has its own prefix, so the error text shows which of the
  // two steps refused the command.
  if (auto valid = runtime_control::validate_command_envelope(envelope); !valid)
    return fail(std::string(invalid_prefix) + std::string(runtime_control::to_string(valid.error())));
  auto line = runtime_control::encode_command_line(envelope);
  if (!line) return fail(std::string(encode_prefix) + std::string(runtime_control::to_string(line.error())));
  return std::move(*line);
}

Result<void> write_command(RuntimeSupervisorState& state, const RuntimeSupervisor& supervisor,
                           std::string_view line, std::string_view failed_prefix) {
  if (!state.running) return fail(kNotRunningText);
  auto written = write_line(state.running->stdin_fd.get(), line);
  if (written) return {};
  const std::string text = std::string(failed_prefix) + written.error().message;
  // A child that has not taken a line for this long no longer listens: keeping it would stall every later
  // command under the lock.
  if (written.error().message == kStoppedReading) give_up_child(state, text, supervisor.now_ms());
  return fail(text);
}

Result<void> send_command(RuntimeSupervisorState& state, const RuntimeSupervisor& supervisor,
                          runtime_control::RuntimeCommand command, std::string_view label) {
  // Tested before encoding, so no command is built or numbered when there is no child.
  if (!state.running) return fail(kNotRunningText);
  const std::string name(label);
  auto line = encode_command(supervisor, std::move(command), "RUNTIME_PROTOCOL_ERROR: invalid " + name + ": ",
                             "RUNTIME_PROTOCOL_ERROR: encode " + name + ": ");
  if (!line) return line.error();
  // With the label "stop session" a time-out reads: RUNTIME_CONTROL_FAILED: stop session failed:
  // the runtime stopped reading its input.
  return write_command(state, supervisor, *line, "RUNTIME_CONTROL_FAILED: " + name + " failed: ");
}

Result<RuntimeStatus> start_session(const RuntimeSupervisor& supervisor) {
  return locked(supervisor, [&](RuntimeSupervisorState& state) -> Result<RuntimeStatus> {
    if (!state.running) return fail(kNotRunningText);
    // A second start on an active session sends nothing and only returns the status.
    if (!state.running->session_active) {
      if (auto sent = send_session_start(state, supervisor, false); !sent) return sent.error();
      if (state.running) {
        state.running->transport_ready = false;
        state.running->session_active = true;
      }
    }
    // Reached only once the session is active. A failed start returns earlier and leaves this
    // flag, which restore_session requires, as it was.
    state.session_requested = true;
    return build_status_snapshot(state, supervisor.now_ms());
  });
}

Result<RuntimeStatus> stop_session(const RuntimeSupervisor& supervisor) {
  return locked(supervisor, [&](RuntimeSupervisorState& state) -> Result<RuntimeStatus> {
    // Cleared before anything is sent, so even if the stop command fails, no later restore brings
    // the session or its choices back.
    state.session_requested = false;
    state.saved_push_to_talk_active = false;
    state.saved_transcript_to_launcher = false;
    state.saved_voice_input_mode.reset();
    state.saved_vision_enabled.reset();
    state.restore_pending = false;
    if (!state.running) {
      // With no child left, stopping also dismisses the error of an earlier failure.
      state.last_error.reset();
    } else if (state.running->session_active) {
      if (auto sent = send_command(state, supervisor, commands::StopSession{}, "stop session"); !sent)
        return sent.error();
      if (state.running) {
        state.running->transport_ready = false;
        state.running->session_active = false;
      }
    }
    return build_status_snapshot(state, supervisor.now_ms());
  });
}

// Works in three steps: decide under the lock, launch without holding it here, then replay the
// session under the lock again. The state can change between the steps, so the last one checks the
// child and the session request afresh.
Result<RuntimeStatus> restore_session(const RuntimeSupervisor& supervisor, const LaunchSources& sources) {
  // The exit count before the launch. If it is still the same after a failed launch with no child
  // running, the launch did not count its own failure and it is counted here.
  std::uint64_t exits_before = 0;
  auto supervised =
      locked(supervisor, [&](RuntimeSupervisorState& state) -> Result<std::optional<RuntimeStatus>> {
        const UnixMs now = supervisor.now_ms();
        exits_before = state.crash_loop.exits_recorded;
        const bool wanted =
            state.restore_pending && state.session_requested && now >= state.restore_not_before_ms;
        // A filled optional is the final answer, given when a child already runs or no restore is
        // due; an empty one means go on and launch.
        if (state.running || !wanted) return std::optional<RuntimeStatus>(build_status_snapshot(state, now));
        return std::optional<RuntimeStatus>();
      });
  if (!supervised) return supervised.error();
  if (*supervised) return std::move(**supervised);

  LaunchSources restore = sources;
  restore.restoring = true;
  if (auto launched = start_runtime(supervisor, restore); !launched) {
    (void)supervisor.with_state([&](RuntimeSupervisorState& state) {
      const UnixMs now = supervisor.now_ms();
      // A launch that failed before a child ran was not counted by the launch itself; every failed restore
      // counts toward the crash-loop guard, so one that keeps failing ends in the block.
      if (!state.running && state.crash_loop.exits_recorded == exits_before)
        record_unexpected_exit(state, now);
      // The counter stops at 16 and the shift at 6: the first failure waits 1000 ms, the second
      // 2000 ms, and the seventh and later ones 64000 ms.
      state.failed_restores = std::min<std::uint32_t>(state.failed_restores + 1, 16);
      state.restore_not_before_ms =
          now + kRestoreBackoffMs * (UnixMs{1} << std::min<std::uint32_t>(state.failed_restores - 1, 6));
    });
    return launched.error();
  }
  return locked(supervisor, [&](RuntimeSupervisorState& state) -> Result<RuntimeStatus> {
    // A successful launch ends the back-off, before the session is replayed.
    state.failed_restores = 0;
    state.restore_not_before_ms = 0;
    // The session may have been stopped while the launch ran; the new child then stays up without
    // one.
    if (state.session_requested) {
      if (!state.running) return fail(kNotRunningText);
      if (!state.running->session_active) {
        if (auto sent = send_session_start(state, supervisor, true); !sent) return sent.error();
        if (state.running) state.running->session_active = true;
      }
    }
    return build_status_snapshot(state, supervisor.now_ms());
  });
}

Result<void> send_microphone_command(const RuntimeSupervisor& supervisor, bool active,
                                     bool transcript_to_launcher) {
  return locked(supervisor, [&](RuntimeSupervisorState& state) -> Result<void> {
    state.saved_push_to_talk_active = active;
    // Turning the microphone off keeps the saved transcript target, which is read only when an
    // active microphone is replayed.
    if (active) state.saved_transcript_to_launcher = transcript_to_launcher;
    // Without a running session the choice is only saved, and the call succeeds; the next session
    // start sends it.
    if (!session_running(state)) return {};
    return send_command(state, supervisor, commands::SetPushToTalkActive{active, transcript_to_launcher},
                        "microphone command");
  });
}

Result<void> set_launcher_microphone(const RuntimeSupervisor& supervisor, bool active) {
  return send_microphone_command(supervisor, active, true);
}

Result<void> set_global_push_to_talk(const RuntimeSupervisor& supervisor, bool active) {
  return send_microphone_command(supervisor, active, false);
}

Result<void> set_voice_input_mode(const RuntimeSupervisor& supervisor, runtime_control::VoiceInputMode mode) {
  return locked(supervisor, [&](RuntimeSupervisorState& state) -> Result<void> {
    // Saved before the send, so the choice is replayed on the next session even if this command
    // fails.
    state.saved_voice_input_mode = mode;
    if (!session_running(state)) return {};
    return send_command(state, supervisor, commands::SetVoiceInputMode{mode}, "voice input mode command");
  });
}

Result<void> set_screen_sharing(const RuntimeSupervisor& supervisor, bool enabled) {
  return locked(supervisor, [&](RuntimeSupervisorState& state) -> Result<void> {
    state.saved_vision_enabled = enabled;
    if (!session_running(state)) return {};
    return send_command(state, supervisor, commands::SetVisionEnabled{enabled}, "screen sharing command");
  });
}

// Needs a child but no active session, and saves nothing in the state: without a child it succeeds
// and does nothing, since a launch reads the active character through its own sources.
Result<void> switch_character(const RuntimeSupervisor& supervisor, std::string character_id) {
  return locked(supervisor, [&](RuntimeSupervisorState& state) -> Result<void> {
    if (!state.running) return {};
    return send_command(state, supervisor, commands::SetCharacter{std::move(character_id)},
                        "character switch command");
  });
}

}  // namespace nuvel::desktop::sidecar
