// Posting work from other threads to the controller on the GUI thread: codes, exactly-once delivery, order,
// what happens to tasks and handles once the controller is gone, and the reports posted through it.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "bridge/app_controller/app_controller.hpp"
#include "bridge/app_controller/gui_thread.hpp"
#include "bridge/app_controller/reports.hpp"
#include "bridge/models/character_state_model.hpp"
#include "gui_test_application.hpp"

namespace nuvel::desktop::app_controller {
namespace {

using testing::process_events_until;

// Counts its own destruction, to see that a task's captured data is released.
struct Tracker {
  std::atomic<int>* destroyed;
  explicit Tracker(std::atomic<int>* counter) : destroyed(counter) {}
  ~Tracker() { destroyed->fetch_add(1); }
};

TEST(GuiThreadQueue, TasksFromOtherThreadsRunOnceEachOnTheGuiThreadWithTheController) {
  gui_test_application();
  AppController controller;
  const GuiThreadHandle handle = controller.qtThread();
  QThread* const gui_thread = QThread::currentThread();

  constexpr int kThreads = 2;
  constexpr int kTasksEach = 50;
  std::vector<std::vector<int>> ran(kThreads);
  std::atomic<int> wrong_thread{0};
  std::atomic<int> codes_not_queued{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kTasksEach; ++i) {
        const std::uint8_t code = AppController::queueToGuiThread(
            handle, AppControllerQueuedTask([&, t, i](AppController& target) {
              if (QThread::currentThread() != gui_thread || &target != &controller) wrong_thread.fetch_add(1);
              ran[static_cast<std::size_t>(t)].push_back(i);
            }));
        if (code != 0) codes_not_queued.fetch_add(1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(codes_not_queued.load(), 0);
  ASSERT_TRUE(
      process_events_until([&] { return ran[0].size() == kTasksEach && ran[1].size() == kTasksEach; }));
  EXPECT_EQ(wrong_thread.load(), 0);
  // Each thread's tasks ran in the order it posted them, each once.
  for (const std::vector<int>& order : ran) {
    for (int i = 0; i < kTasksEach; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
  }
  // Nothing more arrives later.
  QCoreApplication::processEvents();
  EXPECT_EQ(ran[0].size() + ran[1].size(), static_cast<std::size_t>(2 * kTasksEach));
}

TEST(GuiThreadQueue, AfterTheControllerIsGoneQueueingReturnsOneAndDestroysTheTaskUnrun) {
  gui_test_application();
  std::atomic<int> destroyed{0};
  bool ran = false;
  std::weak_ptr<ControllerGuard> guard;
  std::optional<GuiThreadHandle> handle;
  {
    AppController controller;
    handle.emplace(controller.qtThread());
    guard = handle->guard();
  }
  auto tracker = std::make_shared<Tracker>(&destroyed);
  const std::uint8_t code = handle->queue(
      AppControllerQueuedTask([tracker = std::move(tracker), &ran](AppController&) { ran = true; }));
  EXPECT_EQ(code, 1);
  EXPECT_EQ(destroyed.load(), 1);
  QCoreApplication::processEvents();
  EXPECT_FALSE(ran);

  // The guard lives as long as a handle holds it, and goes with the last one: the runtime monitor lets
  // go of its own at its next look at the stop flag.
  EXPECT_FALSE(guard.expired());
  handle.reset();
  // The monitor thread is detached and tells nobody when it has looked: its letting go is the event.
  while (!guard.expired()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

TEST(GuiThreadQueue, ATaskPostedJustBeforeTheControllerGoesIsNotRunAndItsDataIsReleased) {
  gui_test_application();
  std::atomic<int> destroyed{0};
  bool ran = false;
  {
    AppController controller;
    const GuiThreadHandle handle = controller.qtThread();
    std::thread worker([&] {
      auto tracker = std::make_shared<Tracker>(&destroyed);
      EXPECT_EQ(handle.queue(AppControllerQueuedTask([tracker, &ran](AppController&) { ran = true; })), 0);
    });
    worker.join();
    EXPECT_EQ(destroyed.load(), 0);  // the posted call holds the task
  }
  QCoreApplication::processEvents();
  EXPECT_FALSE(ran);
  EXPECT_EQ(destroyed.load(), 1);
}

TEST(GuiThreadQueue, ARuntimeStatusFromAnotherThreadReachesTheCharacterAndReportsStopWithTheController) {
  gui_test_application();
  std::optional<GuiThreadHandle> handle;
  {
    AppController controller;
    models::CharacterStateModel character;
    controller.setCharacterState(&character);
    handle.emplace(controller.qtThread());
    records::RuntimeStatus status;
    status.snapshot.character_state.emplace();
    status.snapshot.character_state->character_id = "amy";
    status.snapshot.character_state->emotion = runtime_control::Emotion::joy;
    status.snapshot.character_state->mouth.open = 0.5F;
    QueueOutcome outcome = QueueOutcome::unrecognised;
    std::thread monitor([&] { outcome = app_controller::queue_runtime_snapshot(*handle, status); });
    monitor.join();
    EXPECT_EQ(outcome, QueueOutcome::queued);
    ASSERT_TRUE(process_events_until([&] { return character.emotion() == QStringLiteral("joy"); }));
    EXPECT_EQ(controller.mouthOpen(), 0.5);
  }
  EXPECT_EQ(app_controller::queue_runtime_snapshot(*handle, {}), QueueOutcome::controller_destroyed);
  EXPECT_EQ(app_controller::queue_content_progress(*handle, ContentProgress{1, 2, 3, 4}),
            QueueOutcome::controller_destroyed);
  EXPECT_EQ(app_controller::queue_app_update_progress(*handle, AppUpdateProgress{"2.1.0", {1, 2, 3, 4}}),
            QueueOutcome::controller_destroyed);
}

TEST(GuiThreadQueue, QueueCodesNameTheirOutcomes) {
  struct Case {
    std::uint8_t code;
    QueueOutcome outcome;
  };
  for (const Case& c : {Case{0, QueueOutcome::queued}, Case{1, QueueOutcome::controller_destroyed},
                        Case{2, QueueOutcome::posting_failed}, Case{3, QueueOutcome::unrecognised},
                        Case{255, QueueOutcome::unrecognised}}) {
    EXPECT_EQ(queue_outcome(c.code), c.outcome) << static_cast<int>(c.code);
  }
}

}  // namespace
}  // namespace nuvel::desktop::app_controller
