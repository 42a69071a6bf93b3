/*
 * Runs the required-files sync and the application update as drives, and turns each stage of them
 * into a state of the matching progress model. A command hands run_drive three callables: one
 * shows the opening state, one does the work on a worker and returns a queued task, and one shows
 * a refusal. The queued task brings the result to a finish function on the GUI thread, which picks
 * the closing state. Ready files then refresh the controller. A finished update download instead
 * starts a second app_update drive, which reads its version and size back from the model and stops
 * the runtime before it starts the installer.
 */
#include "bridge/app_controller/required_files.hpp"

#include <QString>
#include <memory>
#include <utility>

#include "asio/coroutine_frames.hpp"
#include "bridge/app_controller/app_controller.hpp"
#include "bridge/app_controller/app_controller_state.hpp"
#include "bridge/app_controller/operations.hpp"
#include "bridge/app_controller/qt_text.hpp"
#include "bridge/app_controller/snapshot_application.hpp"
#include "bridge/models/content_model.hpp"
#include "bridge/tasks/cancellable.hpp"
#include "bridge/tasks/fault_guard.hpp"

namespace nuvel::desktop::app_controller {
namespace {

// Drives a never-cancelled operation to its end on the shared runtime; an unavailable runtime gives
// `unavailable` instead, and an exception of the operation the text of its fault.
template <class T>
Result<T> drive_to_end(boost::asio::awaitable<Result<T>> operation, const char* unavailable) {
  // Starts as the failure with the `unavailable` text and keeps it when block_on_cancellable
  // itself fails or gives no value; the error of that call is dropped for this text.
  Result<T> outcome = fail(unavailable);
  // There are two layers to unwrap: the outer result tells whether the operation could be driven,
  // the optional inside whether it came to an end. Only then does the operation's own result, good
  // or bad, replace the seeded failure. Nothing cancels the local signal, so the calling worker
  // thread is blocked until the operation is done.
  if (std::optional<tasks::Fault> fault = tasks::fault_of([&] {
        tasks::CancelSignal never;
        Result<std::optional<Result<T>>> raced = tasks::block_on_cancellable(std::move(operation), never);
        if (raced && raced->has_value()) outcome = std::move(**raced);
      })) {
    return fail(fault->failure_text("The operation"));
  }
  return outcome;
}

// The reason a job's work threw, as a failure of that work.
template <class Work>
Result<void> guarded_work(Work work) {
  Result<void> outcome;
  // The default value of `outcome` is never returned: either `work` has assigned it, or it threw
  // and the text of the fault goes back instead.
  if (std::optional<tasks::Fault> fault = tasks::fault_of([&] { outcome = work(); }))
    return fail(fault->failure_text("The operation"));
  return outcome;
}

// The installer's part of the update drive: the runtime is stopped first (with its short deadline), and the
// installer started only when that worked. The download's end has just taken the drive out of the book, so
// the installer follows it without a gap in which another update command could start.
void hand_over_to_installer(AppController& controller) {
  // Both values are copied on the GUI thread before the drive begins, because the job must not
  // read the model from its worker. finish_app_update has just written them with the "ready"
  // state: an installer of 1000 bytes gives a total of 1000, shown below as 1000 of 1000
  // downloaded. Without a model the version is empty and the total 0.
  AppControllerState& state = controller.state();
  const QString version = state.appUpdate != nullptr ? state.appUpdate->availableVersion() : QString();
  const std::uint64_t total = state.appUpdate != nullptr ? state.appUpdate->totalBytes() : 0;
  run_drive(
      controller, Drive::app_update,
      [&] {
        // A drive has no cancel signal, so cancelling every operation does not reach the installer
        // drive that is being opened here.
        cancel_all_operations(controller);
        update_progress_model(
            controller, ProgressModel::app_update,
            {.state = QStringLiteral("installing"),
             .version = version,
             .downloaded = total,
             .total = total,
             .status_message = QStringLiteral("Installing update; Nuvel will restart automatically")});
      },
      [operations = state.services.operations, runtime = state.services.runtime, version,
       total](const DriveContext&) {
        // An error from the stop is returned before start_app_installer is called, so the
        // installer is not started beside a runtime that failed to stop. An exception from either
        // call becomes an ordinary failure too, which leaves finish_install a single error path.
        Result<void> outcome = guarded_work([&]() -> Result<void> {
          if (auto stopped = runtime->stop_runtime_on_exit(); !stopped) return stopped.error();
          return operations->start_app_installer();
        });
        // The job keeps no reference to the controller; the task is given one as `target` when it
        // runs. The lambda is mutable so that the outcome can be moved on out of its capture.
        return AppControllerQueuedTask(
            [version, outcome = std::move(outcome), total](AppController& target) mutable {
              finish_install(target, version, std::move(outcome), total);
            });
      },
      [&](const Error& refusal) {
        update_progress_model(controller, ProgressModel::app_update,
                              {.state = QStringLiteral("error"),
                               .version = version,
                               .downloaded = total,
                               .total = total,
                               .error = qt_text(refusal.message),
                               .status_message = QStringLiteral("Nuvel could not install the update")});
      });
}

}  // namespace

// A check and a download share Drive::content, so the two cannot overlap. `mode` goes with the
// work into finish_content, since a failure there shows a different state for each.
void run_content_operation(AppController& controller, SyncMode mode) {
  const bool check = mode == SyncMode::check;
  // The first and the last callable capture locals by reference, so they may be called only before
  // run_drive returns. The job and its task outlive this call and therefore own what they use.
  run_drive(
      controller, Drive::content,
      [&] {
        // No sizes are given, as none are known before the sync has looked; show_content_progress
        // brings them in once the download reports.
        update_progress_model(controller, ProgressModel::content,
                              {.state = check ? QStringLiteral("checking") : QStringLiteral("downloading"),
                               .status_message = check ? QStringLiteral("Checking required files")
                                                       : QStringLiteral("Preparing required files")});
      },
      [operations = controller.state().services.operations, mode](const DriveContext& context) {
        // The handle lets the operation post its progress while this worker waits for the end. A
        // failure to start the sync and a failure of the sync itself both arrive as an error in
        // `result`.
        Result<ContentSyncOutcome> result = drive_to_end(operations->sync_content(mode, context.handle),
                                                         "Could not initialize the content runtime.");
        return AppControllerQueuedTask([result = std::move(result), mode](AppController& target) mutable {
          finish_content(target, std::move(result), mode);
        });
      },
      [&](const Error& refusal) {
        update_progress_model(controller, ProgressModel::content,
                              {.state = QStringLiteral("error"),
                               .error = qt_text(refusal.message),
                               .status_message = QStringLiteral("Required files could not be prepared")});
      });
}

void defer_content(AppController& controller) {
  // Without this test "deferred" would replace the state of a job that goes on working, and its
  // next report or its completion would overwrite the deferral again.
  if (controller.state().operations.has_in_flight(Drive::content)) return;
  update_progress_model(controller, ProgressModel::content,
                        {.state = QStringLiteral("deferred"),
                         .status_message = QStringLiteral("Required files were deferred for this session")});
}

void run_app_update_operation(AppController& controller, SyncMode mode) {
  AppControllerState& state = controller.state();
  // The version and size that an earlier check left in the model are the input of the download:
  // the version is passed to run_app_update, the size is shown until the first progress report.
  // With no model they are an empty text and 0.
  const QString version = state.appUpdate != nullptr ? state.appUpdate->availableVersion() : QString();
  const std::uint64_t total = state.appUpdate != nullptr ? state.appUpdate->totalBytes() : 0;
  const bool check = mode == SyncMode::check;
  run_drive(
      controller, Drive::app_update,
      [&] {
        update_progress_model(controller, ProgressModel::app_update,
                              {.state = check ? QStringLiteral("checking") : QStringLiteral("downloading"),
                               .version = version,
                               .total = total,
                               .status_message = check ? QStringLiteral("Checking for updates")
                                                       : QStringLiteral("Downloading Nuvel update")});
      },
      [operations = state.services.operations, available = version.toStdString(), total,
       mode](const DriveContext& context) {
        // `available` is a UTF-8 copy made on the GUI thread. It is also carried on to the
        // completion, because a failed result holds no version to show.
        Result<AppUpdateSummary> result =
            drive_to_end(operations->run_app_update(available, mode, context.handle),
                         "Could not initialize the application update runtime.");
        return AppControllerQueuedTask(
            [available, result = std::move(result), total, mode](AppController& target) mutable {
              finish_app_update(target, available, std::move(result), total, mode);
            });
      },
      [&](const Error& refusal) {
        if (check) {
          // A check that cannot even start is shown as "unavailable", never as an error and never as
          // current: the required-files check, which the frame starts once the update state is settled,
          // still runs.
          update_progress_model(controller, ProgressModel::app_update,
                                {.state = QStringLiteral("unavailable"),
                                 .version = version,
                                 .total = total,
                                 .status_message = QStringLiteral("Update check unavailable")});
          return;
        }
        update_progress_model(controller, ProgressModel::app_update,
                              {.state = QStringLiteral("error"),
                               .version = version,
                               .total = total,
                               .error = qt_text(refusal.message),
                               .status_message = QStringLiteral("Nuvel could not download the update")});
      });
}

void defer_app_update(AppController& controller) {
  // The installer step runs under the same Drive::app_update as the check and the download, so
  // this one test also keeps a deferral from hiding an installation under way.
  if (controller.state().operations.has_in_flight(Drive::app_update)) return;
  update_progress_model(controller, ProgressModel::app_update,
                        {.state = QStringLiteral("deferred"),
                         .status_message = QStringLiteral("Update deferred for this session")});
}

void finish_content(AppController& controller, Result<ContentSyncOutcome> result, SyncMode mode) {
  // Set before the state changes, so that whoever reacts to the new state already finds the right
  // offer. It applies to ready and not ready files alike; a failed sync leaves the previous value.
  if (result && controller.state().content != nullptr)
    controller.state().content->setSpeechModelOffered(result->speech_model_offered);
  // Has to come before the general failure test below, which would show a failed check as "error".
  if (!result && mode == SyncMode::check) {
    update_progress_model(controller, ProgressModel::content,
                          {.state = QStringLiteral("check_failed"),
                           .error = qt_text(result.error().message),
                           .status_message = QStringLiteral("Required files could not be checked")});
    return;
  }
  if (!result) {
    update_progress_model(controller, ProgressModel::content,
                          {.state = QStringLiteral("error"),
                           .error = qt_text(result.error().message),
                           .status_message = QStringLiteral("Required files could not be prepared")});
    return;
  }
  // Missing files are a successful result, not an error. Only the total is given: with 500
  // required bytes the model gets a total of 500 and no downloaded amount.
  if (!result->status.ready) {
    update_progress_model(controller, ProgressModel::content,
                          {.state = QStringLiteral("required"),
                           .total = result->status.required_bytes,
                           .status_message = QStringLiteral("Download required files")});
    return;
  }
  // The required size is used for both amounts, so the progress reads as full even when a check
  // found the files in place and nothing was downloaded.
  update_progress_model(controller, ProgressModel::content,
                        {.state = QStringLiteral("ready"),
                         .downloaded = result->status.required_bytes,
                         .total = result->status.required_bytes,
                         .status_message = QStringLiteral("Required files are ready")});
  // Reached after a check as well as after a download, but only with ready files; the returns
  // above keep a refresh from running without them.
  controller.refresh();
}

void finish_app_update(AppController& controller, const std::string& available_version,
                       Result<AppUpdateSummary> result, std::uint64_t total_bytes, SyncMode mode) {
  // A check ends inside this branch whatever it found, so only a download can go on to the
  // installer.
  if (mode == SyncMode::check) {
    if (!result) {
      // An unreachable or unverifiable feed reads as unavailable, not as an up-to-date program; the start-up
      // flow goes on from it as from "current", so that an offline start still reaches the required-files
      // check. The reason is in the status line only.
      update_progress_model(
          controller, ProgressModel::app_update,
          {.state = QStringLiteral("unavailable"),
           .status_message = QStringLiteral("Update check unavailable: ") + qt_text(result.error().message)});
    } else if (result->update_available) {
      // The version and size stored here are the ones run_app_update_operation reads back when the
      // download is asked for.
      update_progress_model(controller, ProgressModel::app_update,
                            {.state = QStringLiteral("available"),
                             .version = qt_text(result->available_version),
                             .total = result->size_bytes,
                             .status_message = QStringLiteral("Nuvel update available")});
    } else {
      update_progress_model(
          controller, ProgressModel::app_update,
          {.state = QStringLiteral("current"), .status_message = QStringLiteral("Nuvel is up to date")});
    }
    return;
  }
  // The version and size come from the command's arguments, since a failed result has neither.
  if (!result) {
    update_progress_model(controller, ProgressModel::app_update,
                          {.state = QStringLiteral("error"),
                           .version = qt_text(available_version),
                           .total = total_bytes,
                           .error = qt_text(result.error().message),
                           .status_message = QStringLiteral("Nuvel could not download the update")});
    return;
  }
  // Must be written before the hand-over, which takes the version and the total from the model.
  // They come from the finished download here, not from what the model showed when the command was
  // given.
  update_progress_model(controller, ProgressModel::app_update,
                        {.state = QStringLiteral("ready"),
                         .version = qt_text(result->available_version),
                         .downloaded = result->size_bytes,
                         .total = result->size_bytes,
                         .status_message = QStringLiteral("Update verified")});
  hand_over_to_installer(controller);
}

void finish_install(AppController& controller, const QString& version, Result<void> outcome,
                    std::uint64_t total_bytes) {
  if (!outcome) {
    // The runtime stopped for the installer stays stopped; the program keeps running.
    update_progress_model(controller, ProgressModel::app_update,
                          {.state = QStringLiteral("error"),
                           .version = version,
                           .downloaded = total_bytes,
                           .total = total_bytes,
                           .error = qt_text(outcome.error().message),
                           .status_message = QStringLiteral("Nuvel could not install the update")});
    return;
  }
  update_progress_model(controller, ProgressModel::app_update,
                        {.state = QStringLiteral("installing"),
                         .version = version,
                         .downloaded = total_bytes,
                         .total = total_bytes,
                         .status_message = QStringLiteral("Restarting Nuvel")});
  // Comes last, because a directly connected slot runs inside the emit and should find the final
  // state in the model. A failed installation has returned above, so the program is not told to
  // quit without a started installer.
  emit controller.shutdownReady();
}

// Sets the state without asking the operation book, so a report has to run before its drive's
// completion: a later one would put "downloading" back over the end state.
void show_content_progress(AppController& controller, ContentProgress progress) {
  update_progress_model(controller, ProgressModel::content,
                        {.state = QStringLiteral("downloading"),
                         .downloaded = progress.downloaded,
                         .total = progress.total,
                         .bytes_per_second = progress.bytes_per_second,
                         .eta_seconds = progress.eta_seconds,
                         .status_message = QStringLiteral("Downloading required files")});
}

// The version comes with each report, so the task does not depend on what the model holds at that
// moment.
void show_app_update_progress(AppController& controller, AppUpdateProgress progress) {
  update_progress_model(controller, ProgressModel::app_update,
                        {.state = QStringLiteral("downloading"),
                         .version = qt_text(progress.available_version),
                         .downloaded = progress.installer.downloaded_bytes,
                         .total = progress.installer.total_bytes,
                         .bytes_per_second = progress.installer.bytes_per_second,
                         .eta_seconds = progress.installer.eta_seconds,
                         .status_message = QStringLiteral("Downloading Nuvel update")});
}

}  // namespace nuvel::desktop::app_controller
