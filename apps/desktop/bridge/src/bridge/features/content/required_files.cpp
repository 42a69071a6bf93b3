/*
 * Runs the required-files sync and the application update as background jobs and shows their
 * stages in the controller's models. A run function claims a running flag, shows the first stage
 * and submits a job; the job drives the coroutine on a worker, clears the flag and queues the
 * matching finish function to the GUI thread. The flags are shared between controller and job, and
 * keep each kind of operation to one run at a time. Deferring is ignored while the matching job
 * runs.
 */
#include "bridge/features/content/required_files.hpp"

#include <QString>
#include <atomic>
#include <memory>
#include <utility>

#include "asio/coroutine_frames.hpp"
#include "bridge/app_controller/app_controller.hpp"
#include "bridge/app_controller/app_controller_state.hpp"
#include "bridge/app_controller/qt_text.hpp"
#include "bridge/features/application/snapshot_application.hpp"
#include "bridge/tasks/cancellable.hpp"
#include "bridge/tasks/worker_pool.hpp"

namespace nuvel::desktop::app_controller {
namespace {

// Drives a never-cancelled operation to its end on the shared runtime; an unavailable runtime gives
// `unavailable` instead, and an exception of the operation the text of its fault.
template <class T>
Result<T> drive(boost::asio::awaitable<Result<T>> operation, const char* unavailable) {
  // Exceptions must not leave this function: the jobs clear their running flag only after it
  // returns, so one that escaped would leave the flag set and every later run refused.
  try {
    tasks::CancelSignal never;
    Result<std::optional<Result<T>>> raced = tasks::block_on_cancellable(std::move(operation), never);
    // There are two layers to check: the outer result fails when the operation could not be
    // driven, and the inner optional is empty when it was cancelled. Nothing fires this signal, so
    // both are answered with the same text.
    if (!raced || !raced->has_value()) return fail(unavailable);
    // The two dereferences strip the outer result and the optional, leaving the operation's own
    // result, whose error, if any, passes through unchanged.
    return std::move(**raced);
  } catch (const std::exception& fault) {
    return fail(std::string("The operation failed unexpectedly: ") + fault.what());
  } catch (...) {
    return fail("The operation failed unexpectedly");
  }
}

}  // namespace

void run_content_operation(AppController& controller, SyncMode mode) {
  AppControllerState& state = controller.state();
  bool idle = false;
  // Tests and claims the flag in one step. If it is already true the call returns without touching
  // the model, so the running job's stage and progress stay on show.
  if (!state.content_running->compare_exchange_strong(idle, true)) return;
  const bool check = mode == SyncMode::check;
  update_content_model(
      controller, check ? QStringLiteral("checking") : QStringLiteral("downloading"), 0, 0, 0, 0, QString(),
      check ? QStringLiteral("Checking required files") : QStringLiteral("Preparing required files"));
  // The job holds its own shares of the operations and the flag, and thread handles instead of the
  // controller, so it needs no reference to an object that may be gone when it ends.
  std::shared_ptr<CommandOperations> operations = state.services.operations;
  const Result<void> submitted = tasks::submit_job(
      tasks::DesktopJob([operations, progress = controller.qtThread(), completion = controller.qtThread(),
                         running = state.content_running, mode] {
        Result<ContentStatus> result =
            drive(operations->sync_content(mode, progress), "Could not initialize the content runtime.");
        // Cleared before the result is queued, so that by the time finish_content changes the
        // model a new run can already be claimed. It is also cleared when the result cannot be
        // delivered.
        running->store(false);
        AppController::queueToGuiThread(
            completion, AppControllerQueuedTask([result = std::move(result)](AppController& target) mutable {
              finish_content(target, std::move(result));
            }));
      }));
  if (submitted) return;
  // No job was accepted, so nothing else would release the flag claimed above.
  state.content_running->store(false);
  update_content_model(controller, QStringLiteral("error"), 0, 0, 0, 0, qt_text(submitted.error().message),
                       QStringLiteral("Required files could not be prepared"));
}

void defer_content(AppController& controller) {
  // A running job owns the model's stage; "deferred" would hide its progress until the next record
  // arrived.
  if (controller.state().content_running->load()) return;
  update_content_model(controller, QStringLiteral("deferred"), 0, 0, 0, 0, QString(),
                       QStringLiteral("Required files were deferred for this session"));
}

void run_app_update_operation(AppController& controller, SyncMode mode) {
  AppControllerState& state = controller.state();
  bool idle = false;
  if (!state.app_update_running->compare_exchange_strong(idle, true)) return;
  // Version and size are read from the update model here and copied into the job, which therefore
  // never reads the model from its worker thread. Without a model they are empty and 0.
  const QString version = state.appUpdate != nullptr ? state.appUpdate->availableVersion() : QString();
  const std::uint64_t total = state.appUpdate != nullptr ? state.appUpdate->totalBytes() : 0;
  const bool check = mode == SyncMode::check;
  update_app_update_model(
      controller, check ? QStringLiteral("checking") : QStringLiteral("downloading"), version, 0, total, 0, 0,
      QString(), check ? QStringLiteral("Checking for updates") : QStringLiteral("Downloading Nuvel update"));
  std::shared_ptr<CommandOperations> operations = state.services.operations;
  const Result<void> submitted = tasks::submit_job(
      tasks::DesktopJob([operations, progress = controller.qtThread(), completion = controller.qtThread(),
                         running = state.app_update_running, available = version.toStdString(), total, mode] {
        Result<AppUpdateSummary> result = drive(operations->run_app_update(available, mode, progress),
                                                "Could not initialize the application update runtime.");
        // Same order as for the content job: the flag is released first, then the result is
        // queued.
        running->store(false);
        AppController::queueToGuiThread(
            completion, AppControllerQueuedTask([available, result = std::move(result), total,
                                                 mode](AppController& target) mutable {
              finish_app_update(target, available, std::move(result), total, mode);
            }));
      }));
  if (submitted) return;
  state.app_update_running->store(false);
  // A check that could not start is no error to the user: the model goes to "current" with a
  // status text and an empty error field. A download that could not start shows "error" with the
  // reason.
  if (check) {
    update_app_update_model(controller, QStringLiteral("current"), version, 0, total, 0, 0, QString(),
                            QStringLiteral("Update check unavailable"));
  } else {
    update_app_update_model(controller, QStringLiteral("error"), version, 0, total, 0, 0,
                            qt_text(submitted.error().message),
                            QStringLiteral("Nuvel could not download the update"));
  }
}

void defer_app_update(AppController& controller) {
  if (controller.state().app_update_running->load()) return;
  update_app_update_model(controller, QStringLiteral("deferred"), QString(), 0, 0, 0, 0, QString(),
                          QStringLiteral("Update deferred for this session"));
}

void finish_content(AppController& controller, Result<ContentStatus> result) {
  if (!result) {
    update_content_model(controller, QStringLiteral("error"), 0, 0, 0, 0, qt_text(result.error().message),
                         QStringLiteral("Required files could not be prepared"));
    return;
  }
  // The sync succeeded but files are still missing, as after a check that finds some. The model
  // shows 0 of total_bytes and asks for the download.
  if (!result->ready) {
    update_content_model(controller, QStringLiteral("required"), 0, result->total_bytes, 0, 0, QString(),
                         QStringLiteral("Download required files"));
    return;
  }
  // The total stands for both downloaded and total, so a set of 500 bytes reads 500 of 500 even
  // when nothing had to be fetched.
  update_content_model(controller, QStringLiteral("ready"), result->total_bytes, result->total_bytes, 0, 0,
                       QString(), QStringLiteral("Required files are ready"));
  // Only the ready outcome refreshes the controller; the error and "required" outcomes return
  // earlier.
  controller.refresh();
}

void finish_app_update(AppController& controller, const std::string& available_version,
                       Result<AppUpdateSummary> result, std::uint64_t total_bytes, SyncMode mode) {
  // For a check, available_version and total_bytes are not used: the version and size come from
  // the fresh summary, or are cleared when there is no update or the check failed.
  if (mode == SyncMode::check) {
    if (!result) {
      update_app_update_model(controller, QStringLiteral("current"), QString(), 0, 0, 0, 0, QString(),
                              QStringLiteral("Update check unavailable: ") + qt_text(result.error().message));
    } else if (result->update_available) {
      update_app_update_model(controller, QStringLiteral("available"), qt_text(result->available_version), 0,
                              result->installer_bytes, 0, 0, QString(),
                              QStringLiteral("Nuvel update available"));
    } else {
      update_app_update_model(controller, QStringLiteral("current"), QString(), 0, 0, 0, 0, QString(),
                              QStringLiteral("Nuvel is up to date"));
    }
    return;
  }
  // The summary is absent on failure, so the version and size captured when the job started keep
  // the offer visible, with the downloaded count back at 0.
  if (!result) {
    update_app_update_model(controller, QStringLiteral("error"), qt_text(available_version), 0, total_bytes,
                            0, 0, qt_text(result.error().message),
                            QStringLiteral("Nuvel could not download the update"));
    return;
  }
  update_app_update_model(controller, QStringLiteral("ready"), qt_text(result->available_version),
                          result->installer_bytes, result->installer_bytes, 0, 0, QString(),
                          QStringLiteral("Update verified"));
}

void show_content_progress(AppController& controller, ContentProgress progress) {
  // Each record puts the model in "downloading" and replaces its numbers as a whole, clearing any
  // earlier error text.
  update_content_model(controller, QStringLiteral("downloading"), progress.downloaded, progress.total,
                       progress.bytes_per_second, progress.eta_seconds, QString(),
                       QStringLiteral("Downloading required files"));
}

void show_app_update_progress(AppController& controller, AppUpdateProgress progress) {
  // The version comes from the record itself, so the offered version stays in the model throughout
  // the download.
  update_app_update_model(controller, QStringLiteral("downloading"), qt_text(progress.available_version),
                          progress.downloaded_bytes, progress.total_bytes, progress.bytes_per_second,
                          progress.eta_seconds, QString(), QStringLiteral("Downloading Nuvel update"));
}

}  // namespace nuvel::desktop::app_controller
