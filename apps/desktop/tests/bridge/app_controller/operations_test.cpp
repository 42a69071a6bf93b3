// The controller's operation book: one operation in flight per domain, generations, busy flags and
// cancellation; and the drives, each once at a time, whose end always takes them out of the book.
#include "bridge/app_controller/operations.hpp"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bridge/app_controller/app_controller.hpp"
#include "bridge/app_controller/app_controller_state.hpp"
#include "doubles/desktop/bridge/app_controller/fake_services.hpp"
#include "gui_test_application.hpp"

namespace nuvel::desktop::app_controller {
namespace {

using namespace std::chrono_literals;

// A job that records that it ran and the context it was built with, and does nothing else.
struct Recorded {
  // Zero after a command was ignored proves that the factory was not even called.
  std::atomic<int> built{0};
  // Empty until the factory is called, so tests read it only after a command was accepted. The
  // copy keeps the signal within reach after the book has dropped the operation.
  std::optional<TrackedJobContext> context;
};
// The factory holds a reference, so the Recorded must outlive the command it is given to. Its job
// is empty; what the tests look at is the context, not any work.
std::function<tasks::DesktopJob(TrackedJobContext)> recording(Recorded& recorded) {
  return [&recorded](TrackedJobContext context) {
    recorded.built.fetch_add(1);
    recorded.context = context;
    return tasks::DesktopJob([] {});
  };
}
using testing::accept_job;

class OperationsTest : public ::testing::Test {
 protected:
  void SetUp() override { gui_test_application(); }
  // Hands out the live book by reference. A test that wants to compare before and after must copy
  // the values it needs first.
  OperationBook& book() { return controller_.state().operations; }
  AppController controller_;
};

TEST_F(OperationsTest, ACommandRaisesItsBusyFlagAndAnotherOfTheSameDomainIsIgnored) {
  QSignalSpy busy(&controller_, &AppController::authBusyChanged);
  Recorded first;
  EXPECT_TRUE(run_tracked_command(controller_, OperationDomain::auth, QStringLiteral("Loading"),
                                  recording(first), accept_job));
  EXPECT_TRUE(controller_.authBusy());
  EXPECT_EQ(busy.count(), 1);
  EXPECT_EQ(controller_.status(), QStringLiteral("Loading"));
  // The count is raised when a command is accepted, so the first command of a fresh controller
  // carries 1 and not 0.
  EXPECT_EQ(first.context->generation, 1U);
  EXPECT_EQ(first.context->domain, OperationDomain::auth);
  ASSERT_TRUE(first.context->signal);
  EXPECT_FALSE(first.context->signal->is_cancelled());
  EXPECT_TRUE(book().has_in_flight(OperationDomain::auth));

  QSignalSpy status(&controller_, &AppController::statusChanged);
  Recorded second;
  // The refusal comes before any side effect: the factory is not called, the status text is not
  // replaced and the generation stays at 1. A refused command that had counted up would make the
  // running job's generation look outdated.
  EXPECT_FALSE(run_tracked_command(controller_, OperationDomain::auth, QStringLiteral("Signing in"),
                                   recording(second), accept_job));
  EXPECT_EQ(second.built.load(), 0);
  EXPECT_EQ(status.count(), 0);
  EXPECT_EQ(controller_.status(), QStringLiteral("Loading"));
  EXPECT_EQ(book().generation(OperationDomain::auth), 1U);
  EXPECT_EQ(busy.count(), 1);

  // Another domain is independent.
  Recorded other;
  // The auth command is still in flight here, so this shows that the check for a running operation
  // looks at the domain and not at the whole book.
  EXPECT_TRUE(run_tracked_command(controller_, OperationDomain::chat, QStringLiteral("Sending"),
                                  recording(other), accept_job));
  EXPECT_TRUE(controller_.chatBusy());
}

TEST_F(OperationsTest, CancellingADomainCancelsItsSignalAndMakesItIdleAtOnce) {
  Recorded first;
  ASSERT_TRUE(run_tracked_command(controller_, OperationDomain::auth, QStringLiteral("Loading"),
                                  recording(first), accept_job));
  // Set by hand, so that the cancellation has an old error to clear.
  controller_.setErrorMessage(QStringLiteral("old failure"));
  controller_.setErrorDomain(QStringLiteral("auth"));
  QSignalSpy busy(&controller_, &AppController::authBusyChanged);

  // With true as the last argument the error text and its domain are cleared too. The status is
  // left alone, as the last check of this block shows.
  cancel_operation(controller_, OperationDomain::auth, true);
  EXPECT_TRUE(first.context->signal->is_cancelled());
  EXPECT_FALSE(controller_.authBusy());
  EXPECT_EQ(busy.count(), 1);
  EXPECT_FALSE(book().has_in_flight(OperationDomain::auth));
  // Cancelling counts up as well, from 1 to 2, so the generation held in the first job's context
  // no longer matches the book. The next command then takes 3.
  EXPECT_EQ(book().generation(OperationDomain::auth), 2U);
  EXPECT_EQ(controller_.errorMessage(), QString());
  EXPECT_EQ(controller_.errorDomain(), QString());
  EXPECT_EQ(controller_.status(), QStringLiteral("Loading"));

  // A new command of the domain starts at once, with a new signal and generation.
  Recorded next;
  EXPECT_TRUE(run_tracked_command(controller_, OperationDomain::auth, QStringLiteral("Signing in"),
                                  recording(next), accept_job));
  EXPECT_EQ(next.context->generation, 3U);
  // A signal that was cancelled stays so. If the new command were given the old one, its job would
  // start out cancelled.
  EXPECT_NE(next.context->signal, first.context->signal);
}

TEST_F(OperationsTest, CancellingAnIdleDomainCountsUpAndEmitsNoBusySignal) {
  // Every spy is read for every domain, so a cancellation that touched another domain's flag would
  // show too. The spies are made anew in each round and start from zero.
  for (OperationDomain domain : kAllDomains) {
    SCOPED_TRACE(std::string(error_domain_text(domain)));
    QSignalSpy auth(&controller_, &AppController::authBusyChanged);
    QSignalSpy settings(&controller_, &AppController::settingsBusyChanged);
    QSignalSpy runtime(&controller_, &AppController::runtimeBusyChanged);
    QSignalSpy chat(&controller_, &AppController::chatBusyChanged);
    QSignalSpy diagnostics(&controller_, &AppController::diagnosticsBusyChanged);
    QSignalSpy shop(&controller_, &AppController::shopBusyChanged);
    QSignalSpy rewards(&controller_, &AppController::rewardsBusyChanged);
    const std::uint64_t before = book().generation(domain);
    cancel_operation(controller_, domain, false);
    EXPECT_EQ(book().generation(domain), before + 1);
    // Counts cannot be negative, so a sum of zero means that none of the seven signals came.
    EXPECT_EQ(auth.count() + settings.count() + runtime.count() + chat.count() + diagnostics.count() +
                  shop.count() + rewards.count(),
              0);
  }
}

TEST_F(OperationsTest, CancellingEverythingCancelsEachSignalAndCountsEveryDomainUp) {
  Recorded auth_job;
  Recorded shop_job;
  ASSERT_TRUE(run_tracked_command(controller_, OperationDomain::auth, QStringLiteral("Loading"),
                                  recording(auth_job), accept_job));
  ASSERT_TRUE(run_tracked_command(controller_, OperationDomain::shop, QStringLiteral("Loading shop"),
                                  recording(shop_job), accept_job));
  // A copy, not a reference, because the cancellation changes the book's own array.
  std::array<std::uint64_t, kAllDomains.size()> before = book().generations;
  QSignalSpy auth(&controller_, &AppController::authBusyChanged);
  QSignalSpy shop(&controller_, &AppController::shopBusyChanged);
  QSignalSpy chat(&controller_, &AppController::chatBusyChanged);

  cancel_all_operations(controller_);
  EXPECT_TRUE(auth_job.context->signal->is_cancelled());
  EXPECT_TRUE(shop_job.context->signal->is_cancelled());
  EXPECT_TRUE(book().in_flight.empty());
  // Idle domains count up too: auth and shop go from 1 to 2, and the others also rise by one
  // although nothing ran in them.
  for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(book().generations[i], before[i] + 1);
  EXPECT_EQ(auth.count(), 1);
  EXPECT_EQ(shop.count(), 1);
  // Chat was idle, so its generation moved without a busy signal.
  EXPECT_EQ(chat.count(), 0);
  EXPECT_EQ(controller_.status(), QStringLiteral("Loading shop"));
}

TEST_F(OperationsTest, ARefusedSubmissionShowsThePoolsTextAndLeavesTheDomainIdle) {
  QSignalSpy busy(&controller_, &AppController::settingsBusyChanged);
  Recorded job;
  const auto refuse = [](tasks::DesktopJob) -> Result<void> {
    return fail("Desktop background workers stopped unexpectedly");
  };
  // The result is true although the submission fails: it says that the domain was free and took
  // the command, not that the job will run. The failure is told through the status and the error
  // properties instead.
  EXPECT_TRUE(run_tracked_command(controller_, OperationDomain::settings, QStringLiteral("Saving settings"),
                                  recording(job), refuse));
  EXPECT_FALSE(controller_.settingsBusy());
  EXPECT_EQ(busy.count(), 2);  // raised, then cleared
  EXPECT_EQ(controller_.status(), QStringLiteral("Error"));
  EXPECT_EQ(controller_.errorDomain(), QStringLiteral("settings"));
  EXPECT_EQ(controller_.errorMessage(), QStringLiteral("Desktop background workers stopped unexpectedly"));
  // A refused submission does not count up a second time, unlike a cancellation, which would leave
  // 2 here.
  EXPECT_EQ(book().generation(OperationDomain::settings), 1U);
  EXPECT_FALSE(book().has_in_flight(OperationDomain::settings));
}

// No submit function is passed here, unlike in the tests above, so the job goes the default way
// and really runs, while this thread cancels it and waits.
TEST_F(OperationsTest, ARealJobSeesItsCancellation) {
  std::mutex mutex;
  std::condition_variable changed;
  bool saw_cancel = false;
  ASSERT_TRUE(run_tracked_command(controller_, OperationDomain::chat, QStringLiteral("Sending"),
                                  [&](TrackedJobContext context) {
                                    // The signal is captured by value because the context is a
                                    // parameter of the factory and is gone by the time the job
                                    // runs.
                                    return tasks::DesktopJob([&, signal = context.signal] {
                                      std::atomic<bool> woke{false};
                                      // The cancellation below may come before the job gets this
                                      // far. The test therefore also needs a callback to be called
                                      // when it is subscribed to a signal that is already
                                      // cancelled; otherwise the loop would never end.
                                      signal->subscribe([&] { woke.store(true); });
                                      while (!woke.load()) std::this_thread::sleep_for(1ms);
                                      // The flag is set and the notification sent under the lock,
                                      // so the waiting test cannot return and destroy the
                                      // condition variable while it is still being notified.
                                      std::lock_guard lock(mutex);
                                      saw_cancel = true;
                                      changed.notify_all();
                                    });
                                  }));
  cancel_operation(controller_, OperationDomain::chat, false);
  std::unique_lock lock(mutex);
  // The predicate covers a job that finished before this wait began, whose notification nobody
  // heard. The 30 seconds are only a limit for failure; a passing run ends as soon as the flag is
  // set.
  EXPECT_TRUE(changed.wait_for(lock, 30s, [&] { return saw_cancel; }));
}

TEST_F(OperationsTest, ADriveLeavesTheBookAtItsEndWhateverItsWorkDidOrWhenThePoolRefusesIt) {
  const auto refuse = [](tasks::DesktopJob) -> Result<void> {
    return fail("Desktop background workers stopped unexpectedly");
  };
  // Each case gives the work, the way it is submitted, and what must be seen. The throwing case
  // expects no "end", yet its drive must leave the book like the others.
  const struct {
    const char* name;
    DriveWork work;
    std::function<Result<void>(tasks::DesktopJob)> submit;
    // Whether the drive is still in the book when run_drive returns. An accepted one is, however
    // quickly its work finishes, because its end waits for events that this thread has not yet
    // processed.
    bool entered;
    std::vector<std::string> seen;
  } cases[] = {
      {"a work that ends",
       [](const DriveContext&) { return AppControllerQueuedTask(); },
       tasks::submit_job,
       true,
       {"announce", "end"}},
      {"a work that throws",
       [](const DriveContext&) -> AppControllerQueuedTask { throw std::runtime_error("catalog fault"); },
       tasks::submit_job,
       true,
       {"announce"}},
      {"a refused submission",
       [](const DriveContext&) { return AppControllerQueuedTask(); },
       refuse,
       false,
       {"announce", "refused: Desktop background workers stopped unexpectedly"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> seen;
    // The case's work is called first, so an exception leaves before the task that records "end"
    // exists. The worker itself does not write to seen; only the task it returns does.
    const DriveWork work = [&c, &seen](const DriveContext& context) {
      AppControllerQueuedTask shown = c.work(context);
      return AppControllerQueuedTask([&seen, shown = std::move(shown)](AppController& target) mutable {
        seen.emplace_back("end");
        shown.run(target);
      });
    };
    // True for the refused case too: the drive was free to start and was announced, and the
    // refusal arrives through its own callback.
    EXPECT_TRUE(run_drive(
        controller_, Drive::content, [&] { seen.emplace_back("announce"); }, work,
        [&](const Error& refusal) { seen.push_back("refused: " + refusal.message); }, c.submit));
    EXPECT_EQ(book().has_in_flight(Drive::content), c.entered);
    // Processing events lets the end of the drive arrive. For the refused case the condition
    // already holds, as the drive was taken out before run_drive returned.
    EXPECT_TRUE(testing::process_events_until([&] { return !book().has_in_flight(Drive::content); }));
    // Read as soon as the book is free, so the task of the work must have run by the time its
    // drive is gone. The next case starts the same drive again and depends on that.
    EXPECT_EQ(seen, c.seen);
  }
  EXPECT_TRUE(book().in_flight.empty());
}

}  // namespace
}  // namespace nuvel::desktop::app_controller
