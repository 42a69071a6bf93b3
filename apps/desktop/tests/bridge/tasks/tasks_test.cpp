// The task runner: the cancel signal, the race of an operation against it on the shared runtime, and the
// four workers.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "asio/coroutine_frames.hpp"
#include "bridge/tasks/cancel_signal.hpp"
#include "bridge/tasks/cancellable.hpp"
#include "bridge/tasks/shared_runtime.hpp"
#include "bridge/tasks/worker_pool.hpp"
#include "test_gate.hpp"

namespace nuvel::desktop::tasks {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs the cancel signal, the cancellable race and the worker pool on real threads, ordered by
// gates and counters so that few steps depend on timing. Small coroutines serve as operations: one
// finishes, one waits for an hour, one throws. A flag set by a guard in the waiting coroutine
// shows that its frame was destroyed. This limit of thirty seconds bounds the waits that use it,
// so a lost wake fails the test and does not hang it.
constexpr auto kLimit = 30s;

using testing::Gate;

asio::awaitable<int> answer() { co_return 42; }

// Waits an hour on a timer of the shared runtime; `gone` is set when its frame is destroyed.
struct SetOnDestruction {
  std::atomic<bool>* flag;
  ~SetOnDestruction() { flag->store(true); }
};
asio::awaitable<int> stalls(std::atomic<bool>* gone, Gate* started) {
  SetOnDestruction guard{gone};
  asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
  // Opened after the guard and the timer exist, so whoever waits for it knows that the operation
  // is inside its body and about to wait.
  started->open();
  co_await timer.async_wait(asio::use_awaitable);
  co_return 1;
}

asio::awaitable<int> throws() {
  throw std::runtime_error("operation fault");
  // Not reached, but it makes the function a coroutine: the throw then happens when the operation
  // runs and not when throws() is called.
  co_return 0;
}

TEST(CancellableRace, AnOperationThatFinishesGivesItsResult) {
  CancelSignal signal;
  const auto result = block_on_cancellable(answer(), signal);
  ASSERT_TRUE(result);
  // The result has two layers: the outer one tells whether the race could be run, and the inner
  // optional holds the value or is empty after a cancel.
  EXPECT_EQ(*result, std::optional<int>(42));
}

TEST(CancellableRace, CancellingAbandonsTheOperationWhereItWaits) {
  CancelSignal signal;
  std::atomic<bool> gone{false};
  Gate started;
  std::thread canceller([&] {
    // Waiting for the gate keeps the cancel from coming before the operation has started, which is
    // the subject of the next test.
    ASSERT_TRUE(started.wait());
    signal.cancel();
  });
  const auto result = block_on_cancellable(stalls(&gone, &started), signal);
  canceller.join();
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->has_value());
  // Read right after the call returned, so the abandoned frame must already be gone by then and
  // not at some later time.
  EXPECT_TRUE(gone.load());
}

TEST(CancellableRace, AnOperationRacedAgainstASetSignalMayNotStartWaiting) {
  CancelSignal signal;
  signal.cancel();
  signal.cancel();  // a second cancel changes nothing
  EXPECT_TRUE(signal.is_cancelled());
  std::atomic<bool> gone{false};
  Gate started;
  const auto result = block_on_cancellable(stalls(&gone, &started), signal);
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->has_value());
  // The guard is built inside the body, so a true flag also shows that the operation was entered
  // although the signal was already set.
  EXPECT_TRUE(gone.load());
}

TEST(CancellableRace, AFaultInTheOperationReachesTheCaller) {
  CancelSignal signal;
  EXPECT_THROW((void)block_on_cancellable(throws(), signal), std::runtime_error);
}

TEST(CancelSignalWait, EveryWaiterWakesOnceTheSignalIsSet) {
  const asio::any_io_executor runtime = shared_runtime().value();
  CancelSignal signal;
  constexpr int kWaiters = 5;
  std::atomic<int> woken{0};
  std::atomic<int> waiting{0};
  Gate all_woken;
  for (int i = 0; i < kWaiters; ++i) {
    asio::co_spawn(
        runtime,
        [&]() -> asio::awaitable<void> {
          // Counted before the wait begins, so a waiter may still reach the signal after it was
          // cancelled. It has to wake in that case as well.
          waiting.fetch_add(1);
          co_await signal.cancelled();
          // fetch_add returns the count before the addition; the fifth waiter gets 4, and 4 + 1
          // opens the gate.
          if (woken.fetch_add(1) + 1 == kWaiters) all_woken.open();
        },
        asio::detached);
  }
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (waiting.load() < kWaiters && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(woken.load(), 0);
  signal.cancel();
  ASSERT_TRUE(all_woken.wait());
  EXPECT_EQ(woken.load(), kWaiters);
}

// The runtime has two threads: the wake of a cancel from a third one can run on the other runtime thread while
// the waiter, on the first, is between its subscription and the start of its wait.
TEST(CancelSignalWait, ACancelRacingTheStartOfTheWaitStillWakesIt) {
  const asio::any_io_executor runtime = shared_runtime().value();
  // The outcome depends on how two threads happen to interleave, so the race is repeated with a
  // fresh signal and gate in each round.
  constexpr int kRounds = 2000;
  for (int round = 0; round < kRounds; ++round) {
    // Shared ownership lets the coroutine finish with the signal and the gate even when the test
    // has already gone on to the next round.
    auto signal = std::make_shared<CancelSignal>();
    auto woken = std::make_shared<Gate>();
    asio::co_spawn(
        runtime,
        [signal, woken]() -> asio::awaitable<void> {
          co_await signal->cancelled();
          woken->open();
        },
        asio::detached);
    signal->cancel();
    ASSERT_TRUE(woken->wait()) << "round " << round;
  }
}

TEST(CancelSignalWait, SubscribersAreWokenOnceUnlessTheyLeftFirst) {
  CancelSignal signal;
  int woken_a = 0;
  int woken_b = 0;
  signal.subscribe([&] { ++woken_a; });
  const std::uint64_t b = signal.subscribe([&] { ++woken_b; });
  signal.unsubscribe(b);
  signal.cancel();
  signal.cancel();
  EXPECT_EQ(woken_a, 1);
  EXPECT_EQ(woken_b, 0);
  // Subscribing to a set signal wakes at once.
  int woken_late = 0;
  signal.subscribe([&] { ++woken_late; });
  // The callback runs inside subscribe() itself, so the count is 1 without a further cancel.
  EXPECT_EQ(woken_late, 1);
}

// Linux lists a process's threads under /proc/self/task, with the name of each in its comm file.
// Names are kept in a set, so a count is 0 or 1.
std::set<std::string> thread_names() {
  std::set<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.insert(name);
  }
  return names;
}

TEST(WorkerPool, FourNamedWorkersRunJobsFourAtATimeInSubmissionOrder) {
  // Holds only while nothing in this process has submitted a job, so this test has to come before
  // others that use the pool.
  EXPECT_EQ(thread_names().count("nuvel-worker-0"), 0U) << "no worker before the first submission";

  std::mutex mutex;
  std::condition_variable changed;
  int running = 0;
  std::vector<int> started_order;
  Gate release;
  constexpr int kJobs = 5;
  for (int i = 0; i < kJobs; ++i) {
    ASSERT_TRUE(submit_job(DesktopJob([&, i] {
      {
        std::lock_guard lock(mutex);
        ++running;
        started_order.push_back(i);
        changed.notify_all();
      }
      // Jobs 0 to 3 stay here and occupy the four workers; job 4 does not wait, but cannot start
      // until one of them is released.
      if (i < kWorkerCount) release.wait();
      std::lock_guard lock(mutex);
      --running;
      changed.notify_all();
    })));
  }
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, kLimit, [&] { return running == kWorkerCount; }));
    // The fifth waits for a free worker.
    EXPECT_EQ(started_order.size(), static_cast<std::size_t>(kWorkerCount));
  }
  const std::set<std::string> names = thread_names();
  for (int i = 0; i < kWorkerCount; ++i) EXPECT_EQ(names.count("nuvel-worker-" + std::to_string(i)), 1U);

  release.open();
  std::unique_lock lock(mutex);
  // Waits for running to fall to 0 as well as for five starts, because the jobs work on this
  // test's local variables.
  ASSERT_TRUE(changed.wait_for(lock, kLimit, [&] { return started_order.size() == kJobs && running == 0; }));
  EXPECT_EQ(started_order.back(), kJobs - 1);
}

TEST(WorkerPool, AJobThatThrowsLeavesEveryWorkerAlive) {
  for (int i = 0; i < kWorkerCount; ++i) {
    ASSERT_TRUE(submit_job(DesktopJob([] { throw std::runtime_error("job fault"); })));
  }
  // Four jobs that only finish together prove four live workers. Their state is shared so that a job
  // still unlocking after the test has seen the count does not touch freed memory.
  struct Meeting {
    std::mutex mutex;
    std::condition_variable changed;
    int arrived = 0;
  };
  auto meeting = std::make_shared<Meeting>();
  for (int i = 0; i < kWorkerCount; ++i) {
    ASSERT_TRUE(submit_job(DesktopJob([meeting] {
      std::unique_lock lock(meeting->mutex);
      ++meeting->arrived;
      meeting->changed.notify_all();
      // The wait releases the lock, so the other jobs can arrive. With fewer than four workers the
      // count would stay below four until the limit.
      meeting->changed.wait_for(lock, kLimit, [&] { return meeting->arrived == kWorkerCount; });
    })));
  }
  std::unique_lock lock(meeting->mutex);
  EXPECT_TRUE(meeting->changed.wait_for(lock, kLimit, [&] { return meeting->arrived == kWorkerCount; }));
}

}  // namespace
}  // namespace nuvel::desktop::tasks
