/*
 * Builds the worker job behind each of the four runtime commands. The job picks a step by its
 * RuntimeJob value, and the step calls the supervisor and returns a snapshot, an error text or
 * nothing. Nothing means the command was cancelled, and then no completion is posted. A fault is
 * logged and turned into a result, so it still reaches the GUI thread.
 */
#include "bridge/app_controller/runtime_jobs.hpp"

#include <QLoggingCategory>
#include <exception>
#include <string>
#include <utility>

#include "bridge/app_controller/completion.hpp"
#include "bridge/tasks/fault_guard.hpp"

namespace nuvel::desktop::app_controller {
namespace {

Q_LOGGING_CATEGORY(runtime_jobs_log, "nuvel.jobs")

using Outcome = std::optional<OperationResult>;

OperationResult error_result(std::string text) {
  return OperationResult(std::in_place_type<std::string>, std::move(text));
}

// `text` is used for a success only; a failure passes on the message of its own error.
OperationResult snapshot_result(Result<records::RuntimeStatus> status, const char* text) {
  if (!status) return error_result(std::move(status.error().message));
  return OperationResult(std::in_place_type<tasks::DesktopSnapshot>,
                         tasks::DesktopSnapshot::runtime_only(std::move(*status), text));
}

// The signal is read once, before the start. A cancel that comes during the start does not
// suppress the result, unlike in launch.
Outcome prepare(RuntimeSupervisor& supervisor, const std::optional<std::filesystem::path>& resources,
                const tasks::CancelSignal& signal) {
  if (signal.is_cancelled()) return std::nullopt;
  return snapshot_result(supervisor.start_runtime(resources), "Nuvel is ready");
}

Outcome launch(RuntimeSupervisor& supervisor, const std::optional<std::filesystem::path>& resources,
               const tasks::CancelSignal& signal) {
  if (signal.is_cancelled()) return std::nullopt;
  Result<records::RuntimeStatus> started = supervisor.start_runtime(resources);
  // A stop came while the program started: the program stays up, but no session is left behind.
  if (signal.is_cancelled()) {
    (void)supervisor.stop_session();
    return std::nullopt;
  }
  // A failed start skips the session and keeps its error, so snapshot_result reports why the
  // program did not start.
  if (started) started = supervisor.start_session();
  // Read again because the cancel may have come while the session was starting; that session is
  // closed before the job ends without a result.
  if (signal.is_cancelled()) {
    (void)supervisor.stop_session();
    return std::nullopt;
  }
  return snapshot_result(std::move(started), "Nuvel started");
}

Outcome stop(RuntimeSupervisor& supervisor, const tasks::CancelSignal& signal) {
  if (signal.is_cancelled()) return std::nullopt;
  return snapshot_result(supervisor.stop_session(), "Nuvel stopped");
}

// Never an error: the quit goes on whether or not the program stopped.
OperationResult shutdown_result(Result<records::RuntimeStatus> stopped) {
  tasks::DesktopSnapshot snapshot;
  if (stopped) {
    snapshot.runtime_status = std::move(*stopped);
    snapshot.status = "Nuvel stopped";
  } else {
    snapshot.status = "Runtime stop completed";
    snapshot.error = std::move(stopped.error().message);
  }
  // Set after both branches, so a failed stop lets the quit go on too: an error "timed out" gives
  // the status "Runtime stop completed", that error, and shutdown_ready true.
  snapshot.status_override = "Ready to quit";
  snapshot.shutdown_ready = true;
  return OperationResult(std::in_place_type<tasks::DesktopSnapshot>, std::move(snapshot));
}

const char* command_name(RuntimeJob job) {
  switch (job) {
    case RuntimeJob::prepare:
      return "prepareRuntime";
    case RuntimeJob::launch:
      return "launchRuntime";
    case RuntimeJob::stop:
      return "stopRuntime";
    case RuntimeJob::shutdown:
      return "shutdown";
  }
  // Reached only by a value outside the four enumerators.
  return "runtime";
}

// Even a fault does not keep the application from quitting.
OperationResult unexpected_failure(RuntimeJob job, const char* command) {
  std::string text = std::string(command) + " failed unexpectedly";
  if (job == RuntimeJob::shutdown) return shutdown_result(fail(std::move(text)));
  return error_result(std::move(text));
}

}  // namespace

tasks::DesktopJob make_runtime_job(RuntimeJob job, const TrackedJobContext& context,
                                   std::shared_ptr<RuntimeSupervisor> supervisor,
                                   std::optional<std::filesystem::path> resources) {
  // The job shares ownership of the supervisor, which keeps it alive until the job itself is
  // destroyed.
  return tasks::DesktopJob(
      [job, context, supervisor = std::move(supervisor), resources = std::move(resources)] {
        const char* command = command_name(job);
        Outcome outcome;
        if (std::optional<tasks::Fault> fault = tasks::fault_of([&] {
              switch (job) {
                case RuntimeJob::prepare:
                  outcome = prepare(*supervisor, resources, *context.signal);
                  break;
                case RuntimeJob::launch:
                  outcome = launch(*supervisor, resources, *context.signal);
                  break;
                case RuntimeJob::stop:
                  outcome = stop(*supervisor, *context.signal);
                  break;
                case RuntimeJob::shutdown:
                  // Shutdown does not look at the cancel signal, so it has an outcome in every
                  // case and its completion is posted.
                  outcome = shutdown_result(supervisor->stop_runtime());
                  break;
              }
            })) {
          // The details of the fault go to the log only; the user gets a short text such as
          // "launchRuntime failed unexpectedly".
          const std::string logged = fault->failure_text(std::string("The job of ") + command);
          qCCritical(runtime_jobs_log, "%s", logged.c_str());
          outcome = unexpected_failure(job, command);
        }
        if (!outcome) return;
        post_completion(context.handle, OperationCompletion{std::move(*outcome), context.generation,
                                                            context.domain, std::nullopt});
      });
}

}  // namespace nuvel::desktop::app_controller
