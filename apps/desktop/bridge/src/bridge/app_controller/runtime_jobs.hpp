// The jobs of the runtime commands: starting the runtime program (and its voice session), stopping the
// session, and stopping the program before the application quits. They call the supervisor directly; its
// calls block with their own limits (the readiness wait, the shutdown deadline), so nothing here races a
// cancel signal: a launch only looks at it between its two calls.
//
// Threading: the jobs run on a worker thread and post at most one completion each.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "bridge/app_controller/operations.hpp"
#include "bridge/app_controller/services.hpp"
#include "bridge/tasks/worker_pool.hpp"

namespace nuvel::desktop::app_controller {

enum class RuntimeJob : std::uint8_t { prepare, launch, stop, shutdown };

tasks::DesktopJob make_runtime_job(RuntimeJob job, const TrackedJobContext& context,
                                   std::shared_ptr<RuntimeSupervisor> supervisor,
                                   std::optional<std::filesystem::path> resources);

}  // namespace nuvel::desktop::app_controller
