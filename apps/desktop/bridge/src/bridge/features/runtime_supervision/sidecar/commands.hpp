// The commands the desktop sends the runtime, one line each on the child's standard input, and the session
// control built on them: starting, stopping and restoring the voice session with the saved microphone,
// mode and screen-sharing choices.
//
// A line is written while the state lock is held, so lines never interleave and request ids rise in the
// order they are written. The pipe does not block: a child that does not take a line within
// kCommandWriteTimeout is given up, so neither the caller (the GUI thread among them) nor the lock waits on
// it without bound.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "bridge/features/runtime_supervision/sidecar/event_intake.hpp"
#include "bridge/features/runtime_supervision/sidecar/launch.hpp"
#include "bridge/features/runtime_supervision/sidecar/supervisor_state.hpp"
#include "runtime_protocol/runtime_control.hpp"
#include "support/result.hpp"

namespace nuvel::desktop::sidecar {

inline constexpr std::chrono::milliseconds kCommandWriteTimeout{2000};
// The first wait after a failed restore; it doubles with each further failure, up to 64 times.
inline constexpr UnixMs kRestoreBackoffMs = 1000;
inline constexpr const char* kNotRunningText = "RUNTIME_NOT_RUNNING: the runtime worker is not active";

// 16 hexadecimal digits of the time in milliseconds, then 16 of the process-wide command counter.
std::string next_request_id(UnixMs now_ms);

// One checked command line with a new request id; a refusal is `invalid_prefix` or `encode_prefix` + the
// kind's name.
Result<std::string> encode_command(const RuntimeSupervisor& supervisor,
                                   runtime_control::RuntimeCommand command, std::string_view invalid_prefix,
                                   std::string_view encode_prefix);
// Writes the line whole to the supervised child; a failure is `failed_prefix` + the system's text, and a
// child that does not take it within kCommandWriteTimeout is given up with that text.
Result<void> write_command(RuntimeSupervisorState& state, const RuntimeSupervisor& supervisor,
                           std::string_view line, std::string_view failed_prefix);

// Builds, checks and writes one command line to the supervised child. `label` names the command in errors.
Result<void> send_command(RuntimeSupervisorState& state, const RuntimeSupervisor& supervisor,
                          runtime_control::RuntimeCommand command, std::string_view label);

Result<RuntimeStatus> start_session(const RuntimeSupervisor& supervisor);
Result<RuntimeStatus> stop_session(const RuntimeSupervisor& supervisor);
// After an unexpected exit with a session requested (and outside the back-off of failed restores): launches
// the runtime and replays the session on it. Otherwise only the status.
Result<RuntimeStatus> restore_session(const RuntimeSupervisor& supervisor, const LaunchSources& sources);

Result<void> send_microphone_command(const RuntimeSupervisor& supervisor, bool active,
                                     bool transcript_to_launcher);
Result<void> set_launcher_microphone(const RuntimeSupervisor& supervisor, bool active);
Result<void> set_global_push_to_talk(const RuntimeSupervisor& supervisor, bool active);
Result<void> set_voice_input_mode(const RuntimeSupervisor& supervisor, runtime_control::VoiceInputMode mode);
Result<void> set_screen_sharing(const RuntimeSupervisor& supervisor, bool enabled);
Result<void> switch_character(const RuntimeSupervisor& supervisor, std::string character_id);

}  // namespace nuvel::desktop::sidecar
