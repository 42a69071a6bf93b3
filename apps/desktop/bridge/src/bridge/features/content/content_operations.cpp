/*
 * Checks or downloads the required files and removes the local speech model, both over the one
 * content store held in parts_. A sync goes from sync_content to the free sync_packages, which
 * forwards progress and pairs the final status with the store's download offer. A removal comes in
 * through run, which answers with a desktop snapshot.
 */
#include "bridge/features/content/content_operations.hpp"

#include <utility>

#include "asio/coroutine_frames.hpp"
#include "bridge/app_controller/reports.hpp"
#include "bridge/tasks/desktop_json.hpp"
#include "features/content/content_sync.hpp"
#include "features/content/speech_model.hpp"

namespace nuvel::desktop::content {

namespace asio = boost::asio;

asio::awaitable<Result<app_controller::ContentSyncOutcome>> sync_packages(
    nuvel::content::ContentStore store, app_controller::SyncMode mode,
    app_controller::GuiThreadHandle progress) {
  auto on_progress = [progress = std::move(progress)](const nuvel::content::ContentProgress& record) {
    // The sync carries on whether or not the record could be queued.
    (void)app_controller::queue_content_progress(progress, record);
  };
  Result<nuvel::content::ContentStatus> status = co_await nuvel::content::sync_packages(
      store, mode == app_controller::SyncMode::download, std::move(on_progress));
  // A failed sync ends here, so the offer is read only after a successful one, from the store as
  // that sync left it.
  if (!status) co_return status.error();
  co_return app_controller::ContentSyncOutcome{*status, nuvel::content::offered_for_download(store)};
}

asio::awaitable<Result<tasks::DesktopSnapshot>> ContentOperations::run(
    app_controller::ControllerRequest request) {
  if (std::holds_alternative<app_controller::RemoveSpeechModelRequest>(request))
    co_return remove_speech_model();
  co_return app_controller::unserved_request(request);
}

Result<tasks::DesktopSnapshot> ContentOperations::remove_speech_model() {
  // Without a supervisor, voice counts as not running. Stopping still counts as running, since the
  // process has not yet ended.
  bool voice_running = false;
  if (parts_.runtime) {
    const records::RuntimeProcessState state = parts_.runtime->read_status().snapshot.state;
    voice_running = state == records::RuntimeProcessState::starting ||
                    state == records::RuntimeProcessState::running ||
                    state == records::RuntimeProcessState::stopping;
  }
  // Each NUVEL_TRY returns its error at once, so the snapshot with its "Speech model removed"
  // status exists only after both the removal and the conversion have succeeded.
  NUVEL_TRY(status, nuvel::content::remove_local_model(parts_.store, voice_running));
  NUVEL_TRY(value, tasks::to_desktop_json_speech_model(std::move(status)));
  tasks::DesktopSnapshot snapshot;
  snapshot.speech_model = std::move(value);
  snapshot.status = "Speech model removed";
  return snapshot;
}

asio::awaitable<Result<app_controller::ContentSyncOutcome>> ContentOperations::sync_content(
    app_controller::SyncMode mode, app_controller::GuiThreadHandle progress) {
  co_return co_await content::sync_packages(parts_.store, mode, std::move(progress));
}

}  // namespace nuvel::desktop::content
