// The runtime monitor: a thread started with the controller that reads the supervisor's status whenever
// the supervisor has news (an event line of the runtime, the end of its output), brings back a runtime
// that exited unexpectedly, and posts each status to the GUI thread. Also the stop of the controller's
// background services when its state goes.
//
// Threading: the monitor thread touches no model and no controller field; it reads the supervisor and
// posts copies through the GUI-thread queue. The stop flag is the only state it shares.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include "support/named_thread.hpp"

namespace nuvel::desktop::app_controller {

class AppController;
struct AppControllerState;

// Between wake-ups the monitor only looks at its stop flag, at this interval.
inline constexpr std::chrono::milliseconds kMonitorWait{250};
inline constexpr util::ThreadName kMonitorThreadName{"nuvel-rt-qt-ev"};

// NUVEL_QT_RESOURCE_DIR when set and not empty; else the "resources" folder beside the program, or the
// program's own folder without one; nothing when the program's path is unknown.
std::optional<std::filesystem::path> resolve_resource_folder();

// Starts the detached monitor thread; without a thread the controller works on without a monitor. GUI
// thread, once, when the controller is created.
void start_runtime_monitor(AppController& controller);

// Sets the monitor's stop flag, cancels every operation in flight, shuts the voice player down and stops
// the runtime (1 s deadline); their failures are discarded. The drives run on to their end, which finds no
// controller to show it to.
void stop_background_services(AppControllerState& state);

}  // namespace nuvel::desktop::app_controller
