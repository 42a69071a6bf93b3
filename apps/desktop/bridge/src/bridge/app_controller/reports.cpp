/*
 * Turns a payload from another thread into a one-shot task for the GUI thread, and the numeric
 * code of the post into a QueueOutcome. The public functions differ only in the payload and the
 * function that applies it.
 */
#include "bridge/app_controller/reports.hpp"

#include <utility>

#include "bridge/app_controller/app_controller.hpp"
#include "bridge/app_controller/required_files.hpp"
#include "bridge/app_controller/snapshot_application.hpp"

namespace nuvel::desktop::app_controller {
namespace {

template <class Payload>
QueueOutcome queue_report(const GuiThreadHandle& handle, Payload payload,
                          void (*apply)(AppController&, Payload)) {
  // The payload may be moved out because a task runs at most once. `queued` means posted, not
  // applied: the controller may still go before the task runs.
  return queue_outcome(AppController::queueToGuiThread(
      handle,
      AppControllerQueuedTask([payload = std::move(payload), apply](AppController& controller) mutable {
        apply(controller, std::move(payload));
      })));
}

}  // namespace

QueueOutcome queue_runtime_snapshot(const GuiThreadHandle& handle, records::RuntimeStatus snapshot) {
  return queue_report(handle, std::move(snapshot), &apply_runtime_status);
}

QueueOutcome queue_app_update_progress(const GuiThreadHandle& handle, AppUpdateProgress progress) {
  return queue_report(handle, std::move(progress), &show_app_update_progress);
}

QueueOutcome queue_content_progress(const GuiThreadHandle& handle, ContentProgress progress) {
  return queue_report(handle, progress, &show_content_progress);
}

}  // namespace nuvel::desktop::app_controller
