// The one way other threads get work done on the Qt GUI thread with the controller: a worker, the runtime
// monitor or a download posts an AppControllerQueuedTask through a GuiThreadHandle, and the task runs on
// the GUI thread with the AppController, exactly once, or is destroyed unrun when the controller is gone.
//
// The controller and every handle share one ControllerGuard: the controller pointer (null once the
// controller's destruction has begun) under a reader-writer lock. Queueing and running a task take the lock
// shared; only the controller's destructor takes it exclusively, so it cannot complete between a handle's
// check and its post. The guard lives as long as its last holder, which may be after the controller.
//
// Threading: handles may be copied, moved and used on any thread. A task must not destroy the controller
// (the destruction would wait for the lock the running task holds).
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <utility>

namespace nuvel::desktop::app_controller {

class AppController;

// A one-shot unit of work for the GUI thread: a callable taking the controller. One owner at a time;
// running it consumes it, destroying it unrun destroys only what it captured.
class AppControllerQueuedTask {
 public:
  AppControllerQueuedTask() = default;
  template <class F>
  explicit AppControllerQueuedTask(F body) : body_(std::make_unique<Body<F>>(std::move(body))) {}

  explicit operator bool() const { return body_ != nullptr; }

  // Runs the task with the controller and frees it; a task that was already run does nothing.
  void run(AppController& controller) {
    std::unique_ptr<BodyBase> body = std::move(body_);
    if (body) body->run(controller);
  }

 private:
  struct BodyBase {
    virtual ~BodyBase() = default;
    virtual void run(AppController& controller) = 0;
  };
  template <class F>
  struct Body final : BodyBase {
    explicit Body(F f) : function(std::move(f)) {}
    void run(AppController& controller) override { function(controller); }
    F function;
  };

  std::unique_ptr<BodyBase> body_;
};

struct ControllerGuard {
  AppController* controller = nullptr;
  std::shared_mutex lock;
};

// The outcome of queueing a task.
enum class QueueOutcome : std::uint8_t {
  queued = 0,
  controller_destroyed = 1,
  posting_failed = 2,
  unrecognised,  // any other code
};

class GuiThreadHandle {
 public:
  explicit GuiThreadHandle(std::shared_ptr<ControllerGuard> guard) : guard_(std::move(guard)) {}

  // Posts the task to the GUI thread: 0 queued, 1 the controller has been destroyed (the task is destroyed
  // unrun at once), 2 posting failed (destroyed unrun with the refused call). Takes the task in every case.
  std::uint8_t queue(AppControllerQueuedTask task) const;

  // The GUI-thread side of a queued call: runs the task with the guard's controller.
  static void runQueued(const std::shared_ptr<ControllerGuard>& guard, AppControllerQueuedTask& task);

  const std::shared_ptr<ControllerGuard>& guard() const { return guard_; }

 private:
  std::shared_ptr<ControllerGuard> guard_;
};

// The outcome named by a queue code.
QueueOutcome queue_outcome(std::uint8_t code);

}  // namespace nuvel::desktop::app_controller
