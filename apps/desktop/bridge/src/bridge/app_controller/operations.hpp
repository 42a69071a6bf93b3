// Starting, cancelling and counting the controller's background work, all of it entered in the operation
// book (operation_domain.hpp): the commands' operations (one in flight per domain) and the drives (each once
// at a time, never cancelled). Every function runs on the GUI thread with the controller; jobs never touch
// its state, they post completions.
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

namespace nuvel::desktop::app_controller {

class AppController;

// What a tracked command's job is built with.
struct TrackedJobContext {
  std::shared_ptr<tasks::CancelSignal> signal;
  GuiThreadHandle handle;
  std::uint64_t generation = 0;
  OperationDomain domain = OperationDomain::auth;
  SessionMark session;
};

// What a drive's work runs with: the handle it reports through.
struct DriveContext {
  GuiThreadHandle handle;
  Drive drive = Drive::content;
};

// A drive's work, run on a worker thread: what it gave, as the task that shows it on the GUI thread (an
// empty task when there is nothing to show).
using DriveWork = std::function<AppControllerQueuedTask(const DriveContext&)>;

// Ends the account session that commands are given in: what a job of an earlier command reports late is
// no longer shown, and its reloads are not made (SessionMark).
void end_account_session(AppController& controller);

// Writes the domain's busy flag, emitting its change only when it differs; nothing for tts and resources.
void set_busy(AppController& controller, OperationDomain domain, bool value);

// Counts the domain's generation up, cancels and forgets its operation in flight (if any) without waiting
// for its job, clears its busy flag and, when asked, the shown error texts. Status stays.
void cancel_operation(AppController& controller, OperationDomain domain, bool clear_error_texts);

// Cancels every operation in flight, counts every domain's generation up and clears every busy flag that
// is set. Status and error texts stay, and so do the drives in flight.
void cancel_all_operations(AppController& controller);

// The sequence every command of a domain runs: ignored silently (false) while the domain has an operation
// in flight; otherwise counts the generation up, raises the busy flag, shows `status` (when there is one),
// and submits the job that `build_job` makes for the new operation. A refused submission shows "Error" with
// the pool's text under the domain's name and clears the busy flag; the generation stays counted.
bool run_tracked_command(AppController& controller, OperationDomain domain,
                         const std::optional<QString>& status,
                         const std::function<tasks::DesktopJob(TrackedJobContext)>& build_job,
                         const std::function<Result<void>(tasks::DesktopJob)>& submit = tasks::submit_job);

// The sequence every drive runs: ignored silently (false) while the drive is in flight; otherwise the drive
// is entered in the book, `announce` shows its start and its work is submitted. The job posts the drive's
// end whatever its work did: on the GUI thread the drive leaves the book, then the work's task runs (a fault
// of the work is logged, and leaves nothing to show). A refused submission takes the drive out of the book
// again and hands the pool's error to `refused`; true either way. `announce` and `refused` may be empty.
bool run_drive(AppController& controller, Drive drive, const std::function<void()>& announce, DriveWork work,
               const std::function<void(const Error&)>& refused,
               const std::function<Result<void>(tasks::DesktopJob)>& submit = tasks::submit_job);

}  // namespace nuvel::desktop::app_controller
