// The orderly stop of the supervised runtime: the shutdown command, a wait for the child's end with a
// deadline, and termination after it. None of the ways the child then ends counts as a crash, and none is
// restored.
//
// Threading: any thread; the lock is held only for the checks and the write of the shutdown line, so other
// operations go on while a stop waits, and two stops share one shutdown line.
#pragma once

#include <chrono>

#include "bridge/features/runtime_supervision/sidecar/event_intake.hpp"
#include "bridge/features/runtime_supervision/sidecar/supervisor_state.hpp"
#include "support/result.hpp"

namespace nuvel::desktop::sidecar {

inline constexpr const char* kShutdownReason = "ui_host_shutdown";
inline constexpr const char* kShutdownTimeoutText =
    "RUNTIME_SHUTDOWN_TIMEOUT: runtime was terminated after the shutdown deadline";

Result<RuntimeStatus> shutdown_with_deadline(const RuntimeSupervisor& supervisor,
                                             std::chrono::seconds deadline);
// 10 seconds: the controller's stops.
Result<RuntimeStatus> stop_runtime(const RuntimeSupervisor& supervisor);
// 1 second: when the desktop program itself is going away.
Result<RuntimeStatus> stop_runtime_on_exit(const RuntimeSupervisor& supervisor);

}  // namespace nuvel::desktop::sidecar
