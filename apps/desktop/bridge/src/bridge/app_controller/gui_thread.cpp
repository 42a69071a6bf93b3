#include "bridge/app_controller/gui_thread.hpp"

#include <QMetaObject>
#include <QtGlobal>
#include <mutex>

#include "bridge/app_controller/app_controller.hpp"

namespace nuvel::desktop::app_controller {
namespace {

// The call object Qt keeps until it is delivered on the GUI thread, or discards unrun (when the controller
// goes or the event loop ends); either way its destruction releases the guard reference and the task.
struct QueuedCall {
  std::shared_ptr<ControllerGuard> guard;
  AppControllerQueuedTask task;

  void operator()() { GuiThreadHandle::runQueued(guard, task); }
};

}  // namespace

std::uint8_t GuiThreadHandle::queue(AppControllerQueuedTask task) const {
  std::shared_lock lock(guard_->lock);
  if (guard_->controller == nullptr) return 1;
  const bool posted = QMetaObject::invokeMethod(guard_->controller, QueuedCall{guard_, std::move(task)},
                                                Qt::QueuedConnection);
  return posted ? 0 : 2;
}

void GuiThreadHandle::runQueued(const std::shared_ptr<ControllerGuard>& guard,
                                AppControllerQueuedTask& task) {
  std::shared_lock lock(guard->lock);
  if (guard->controller == nullptr) {
    qWarning("Could not call the function pointer as object has been destroyed");
    return;
  }
  guard->controller->runQueuedTask(task);
}

QueueOutcome queue_outcome(std::uint8_t code) {
  switch (code) {
    case 0:
      return QueueOutcome::queued;
    case 1:
      return QueueOutcome::controller_destroyed;
    case 2:
      return QueueOutcome::posting_failed;
    default:
      return QueueOutcome::unrecognised;
  }
}

}  // namespace nuvel::desktop::app_controller
