// The runtime launch: the crash-loop gate, the staged files, the handoff file, the child with its
// environment and pipes, and the wait for its readiness.
//
// Threading: a controller worker or the runtime monitor thread; the state lock is held from the first check
// to the new child's record, and only for its checks while waiting for readiness.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include "bridge/features/runtime_supervision/sidecar/event_intake.hpp"
#include "bridge/features/runtime_supervision/sidecar/handoff_file.hpp"
#include "bridge/features/runtime_supervision/sidecar/supervisor_state.hpp"
#include "support/result.hpp"

namespace nuvel::desktop::sidecar {

inline constexpr std::chrono::seconds kReadinessTimeout{10};
inline constexpr const char* kCrashLoopOverrideVariable = "NUVEL_RUNTIME_CRASH_LOOP_OVERRIDE";

// Where a launch looks for the runtime and takes its values from.
struct LaunchSources {
  RuntimeConfigSources config;
  // Searched before the desktop's own folder in development builds only: release builds start the runtime
  // beside the desktop program and nowhere else, since it receives the session.
  std::optional<std::filesystem::path> folder;
  // A restore: launched only while a requested session still waits to be brought back, checked under the
  // lock right before the launch, so a stop that came in between wins.
  bool restoring = false;
};

// The snapshot once the new child is ready (or the supervised child's at once), or the failure's text.
Result<RuntimeStatus> start_runtime(const RuntimeSupervisor& supervisor, const LaunchSources& sources);

// The value of the override variable lets a launch through a crash loop: "1", "on", "yes" or "true",
// trimmed, in any letter case.
bool crash_loop_override_set(const char* value);

}  // namespace nuvel::desktop::sidecar
