#include "bridge/app_controller/runtime_monitor.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <utility>

#include "bridge/app_controller/app_controller.hpp"
#include "bridge/app_controller/app_controller_state.hpp"
#include "bridge/app_controller/reports.hpp"
#include "bridge/tasks/fault_guard.hpp"

namespace nuvel::desktop::app_controller {
namespace {

namespace fs = std::filesystem;

struct MonitorContext {
  std::unique_ptr<RuntimeWakeups> wakeups;
  std::optional<fs::path> restore_folder;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<RuntimeSupervisor> supervisor;
  GuiThreadHandle gui;
};

bool restore_wanted(const records::RuntimeStatus& status) {
  return status.snapshot.state == records::RuntimeProcessState::crashed &&
         !status.snapshot.crash_loop.detected;
}

// A restore that started a runtime, rather than one that found nothing to do (a restore not wanted yet, or
// the runtime already started again by a command).
bool restored_anew(const records::RuntimeStatus& status) {
  return status.snapshot.pid.has_value() &&
         (status.snapshot.state == records::RuntimeProcessState::starting ||
          status.snapshot.state == records::RuntimeProcessState::running);
}

void runtime_monitor_main(MonitorContext monitor) {
  for (;;) {
    if (monitor.stop->load()) return;
    const RuntimeWakeups::Outcome outcome = monitor.wakeups->wait_for(kMonitorWait);
    if (outcome == RuntimeWakeups::Outcome::closed) return;
    records::RuntimeStatus status = monitor.supervisor->read_status();
    if (outcome == RuntimeWakeups::Outcome::timed_out && !restore_wanted(status)) continue;
    if (restore_wanted(status)) {
      // A failed restore is not shown as such: the status read after it tells what is left. The time-outs
      // come back here too, since two cases have no later wake-up: the wake of a stream's end read before the
      // exit was recorded, and a failed restore whose next try waits out the supervisor's back-off. Until
      // then the supervisor starts nothing and answers with the same status, which is not shown again.
      Result<records::RuntimeStatus> restored = monitor.supervisor->restore_session(monitor.restore_folder);
      if (outcome == RuntimeWakeups::Outcome::timed_out && restored && restore_wanted(*restored)) continue;
      if (restored && restored_anew(*restored)) {
        restored->restarted_after =
            status.snapshot.last_error.value_or("the runtime ended without saying why");
      }
      status = restored ? std::move(*restored) : monitor.supervisor->read_status();
    }
    if (queue_runtime_snapshot(monitor.gui, std::move(status)) != QueueOutcome::queued) return;
  }
}

}  // namespace

std::optional<fs::path> resolve_resource_folder() {
  if (const char* configured = std::getenv("NUVEL_QT_RESOURCE_DIR"); configured != nullptr && *configured) {
    return fs::path(configured);
  }
  std::error_code error;
  const fs::path program = fs::read_symlink("/proc/self/exe", error);
  if (error || !program.has_parent_path()) return std::nullopt;
  const fs::path folder = program.parent_path();
  if (fs::is_directory(folder / "resources", error)) return folder / "resources";
  return folder;
}

void start_runtime_monitor(AppController& controller) {
  AppControllerState& state = controller.state();
  if (!state.services.runtime) return;
  MonitorContext monitor{state.services.runtime->register_waiter(), state.resource_folder,
                         state.runtime_monitor_stop, state.services.runtime, controller.qtThread()};
  auto thread = util::start_named_thread(kMonitorThreadName, [monitor = std::move(monitor)]() mutable {
    runtime_monitor_main(std::move(monitor));
  });
  // Without a monitor the controller still works; statuses then arrive only with command results.
  if (thread) thread->detach();
}

void stop_background_services(AppControllerState& state) {
  state.runtime_monitor_stop->store(true);
  std::vector<InFlightOperation> in_flight = std::move(state.operations.in_flight);
  state.operations.in_flight.clear();
  for (InFlightOperation& operation : in_flight) {
    if (operation.signal) operation.signal->cancel();
  }
  in_flight.clear();
  // Runs from a destructor: a failure, even an exception, is discarded so the rest still stops.
  (void)tasks::fault_of([&] {
    if (state.services.voice) (void)state.services.voice->shutdown();
  });
  (void)tasks::fault_of([&] {
    if (state.services.runtime) (void)state.services.runtime->stop_runtime_on_exit();
  });
}

}  // namespace nuvel::desktop::app_controller
