// How a tracked command's job ends: its outcome (a snapshot, or an error text) travels back to the GUI
// thread with the generation and domain of the command, and finish_operation shows it, unless the domain
// has been cancelled or has started a newer command since, in which case it changes nothing.
//
// A job never leaves its domain busy: an unexpected failure of its operation (an exception) and an
// unavailable asynchronous runtime are error completions of their own; only a lost race against the cancel
// signal posts nothing, and then the cancellation has already made the domain idle.
//
// Threading: make_operation_job's job runs on a worker thread; finish_operation on the GUI thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "bridge/app_controller/operations.hpp"
#include "bridge/app_controller/requests.hpp"
#include "bridge/app_controller/services.hpp"
#include "bridge/tasks/desktop_snapshot.hpp"
#include "bridge/tasks/worker_pool.hpp"

namespace nuvel::desktop::app_controller {

class AppController;

inline constexpr const char* kVerifyEmailText = "Verify your email address to continue.";

using OperationResult = std::variant<tasks::DesktopSnapshot, std::string>;

struct OperationCompletion {
  OperationResult result;
  std::uint64_t generation = 0;
  OperationDomain domain = OperationDomain::auth;
  // The status shown when the e-mail verification stopped the command, for the commands whose work is then
  // not done (not_done_status).
  std::optional<std::string> not_done_status;
};

// The status a request shows when the e-mail verification stopped its work: a message not sent, a
// purchase not completed; nothing for the others, whose stop is no failure.
std::optional<std::string> not_done_status(const ControllerRequest& request);

// Shows a completion on the GUI thread: dropped when its generation is not the domain's current one;
// otherwise the domain's in-flight entry and busy flag go, then the snapshot is applied or the error shown.
void finish_operation(OperationCompletion completion, AppController& controller);

// What a job posts, from what the race of its operation gave: nothing for a lost race (empty), the
// runtime's failure text when the shared runtime is unavailable, the operation's own error or snapshot
// otherwise.
std::optional<OperationResult> operation_outcome(Result<std::optional<Result<tasks::DesktopSnapshot>>> raced);

// The job of a tracked command: runs `request` through the operations (raced against the command's signal
// when `cancellable`), then posts the outcome. An exception from the operation or from the job itself is
// logged and posted as "<command> failed unexpectedly".
tasks::DesktopJob make_operation_job(const TrackedJobContext& context, ControllerRequest request,
                                     std::shared_ptr<CommandOperations> operations, bool cancellable);

// Posts the completion through the handle; the outcome of the posting is not looked at.
void post_completion(const GuiThreadHandle& handle, OperationCompletion completion);

}  // namespace nuvel::desktop::app_controller
