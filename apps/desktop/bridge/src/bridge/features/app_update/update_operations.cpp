/*
 * Carries out an application update's check or download, chosen by mode, and starts its installer.
 * UpdateOperations passes run_operation a copy of its updater, and the same updater_ later goes to
 * start_installer. Only the download sends progress records back; both modes end in the same kind
 * of summary or an error.
 */
#include "bridge/features/app_update/update_operations.hpp"

#include <utility>

#include "asio/coroutine_frames.hpp"
#include "bridge/app_controller/reports.hpp"
#include "features/app_update/installer_handoff.hpp"

namespace nuvel::desktop::app_update {

namespace asio = boost::asio;

asio::awaitable<Result<app_controller::AppUpdateSummary>> run_operation(
    app_controller::SyncMode mode, nuvel::app_update::AppUpdater updater, std::string available_version,
    app_controller::GuiThreadHandle progress) {
  // This failure is only a starting value: each branch below assigns outcome before it is
  // returned.
  Result<app_controller::AppUpdateSummary> outcome = fail("");
  if (mode == app_controller::SyncMode::check) {
    outcome = co_await nuvel::app_update::check_for_update(updater);
  } else {
    // Captured by value, since the callback is moved into the download and used while it runs.
    auto report = [progress, available_version](const nuvel::app_update::InstallerProgress& piece) {
      // A report that cannot be queued (the controller is going away) is dropped; the download goes on.
      (void)app_controller::queue_app_update_progress(
          progress, app_controller::AppUpdateProgress{available_version, piece});
    };
    outcome = co_await nuvel::app_update::download_update(updater, std::move(report));
  }
  co_return outcome;
}

asio::awaitable<Result<app_controller::AppUpdateSummary>> UpdateOperations::run_app_update(
    std::string available_version, app_controller::SyncMode mode, app_controller::GuiThreadHandle progress) {
  co_return co_await app_update::run_operation(mode, updater_, std::move(available_version),
                                               std::move(progress));
}

Result<void> UpdateOperations::start_app_installer() { return nuvel::app_update::start_installer(updater_); }

}  // namespace nuvel::desktop::app_update
