// Starting, cancelling and counting the controller's operations (one in flight per domain). Every function
// runs on the GUI thread with the controller; jobs never touch its state, they post completions.
#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "bridge/app_controller/gui_thread.hpp"
#include "bridge/app_controller/operation_domain.hpp"
#include "bridge/app_controller/requests.hpp"
#include "bridge/tasks/cancel_signal.hpp"
#include "bridge/tasks/worker_pool.hpp"

namespace nuvel::desktop {

class AppController;

namespace app_controller {

// What a tracked command's job is built with.
struct TrackedJobContext {
  std::shared_ptr<tasks::CancelSignal> signal;
  GuiThreadHandle handle;
  std::uint64_t generation = 0;
  OperationDomain domain = OperationDomain::auth;
  SessionMark session;
};

// Ends the account session that commands are given in: what a job of an earlier command reports late is
// no longer shown, and its reloads are not made (SessionMark).
void end_account_session(AppController& controller);

// Writes the domain's busy flag, emitting its change only when it differs; nothing for tts and resources.
void set_busy(AppController& controller, OperationDomain domain, bool value);

// Counts the domain's generation up, cancels and forgets its operation in flight (if any) without waiting
// for its job, clears its busy flag and, when asked, the shown error texts. Status stays.
void cancel_operation(AppController& controller, OperationDomain domain, bool clear_error_texts);

// Cancels every operation in flight, counts every domain's generation up and clears every busy flag that
// is set. Status and error texts stay.
void cancel_all_operations(AppController& controller);

// The sequence every command of a domain runs: ignored silently (false) while the domain has an operation
// in flight; otherwise counts the generation up, raises the busy flag, shows `status` (when there is one),
// and submits the job that `build_job` makes for the new operation. A refused submission shows "Error" with
// the pool's text under the domain's name and clears the busy flag; the generation stays counted.
bool run_tracked_command(AppController& controller, OperationDomain domain,
                         const std::optional<QString>& status,
                         const std::function<tasks::DesktopJob(TrackedJobContext)>& build_job,
                         const std::function<Result<void>(tasks::DesktopJob)>& submit = tasks::submit_job);

}  // namespace app_controller
}  // namespace nuvel::desktop
