// The application-update side of the controller's operations: the check and the download of the signed
// update (run_operation over the core's updater, its progress posted to the update model) and the start
// of the verified installer. UpdateOperations owns the controller's one AppUpdater, whose state the
// check, the download and the hand-off share, and hands every other operation to the operations it wraps.
//
// Threading: run_app_update is awaited on the shared asynchronous runtime, never cancelled; its progress
// reports are posted from the HTTP client's thread. start_app_installer runs on a worker thread.
#pragma once

#include <memory>
#include <string>

#include "bridge/app_controller/services.hpp"
#include "features/app_update/app_update.hpp"

namespace nuvel::desktop::app_update {

// The check (SyncMode::check) or the download of the update; the download's progress goes to `progress`
// as AppUpdateProgress records carrying `available_version`, the version the update model offered.
boost::asio::awaitable<Result<app_controller::AppUpdateSummary>> run_operation(
    app_controller::SyncMode mode, nuvel::app_update::AppUpdater updater, std::string available_version,
    app_controller::GuiThreadHandle progress);

class UpdateOperations final : public app_controller::ChainedOperations {
 public:
  explicit UpdateOperations(std::shared_ptr<app_controller::CommandOperations> next,
                            nuvel::app_update::AppUpdater updater = nuvel::app_update::updates_root())
      : app_controller::ChainedOperations(std::move(next)), updater_(std::move(updater)) {}

  boost::asio::awaitable<Result<app_controller::AppUpdateSummary>> run_app_update(
      std::string available_version, app_controller::SyncMode mode,
      app_controller::GuiThreadHandle progress) override;
  Result<void> start_app_installer() override;

  const nuvel::app_update::AppUpdater& updater() const { return updater_; }

 private:
  nuvel::app_update::AppUpdater updater_;
};

}  // namespace nuvel::desktop::app_update
