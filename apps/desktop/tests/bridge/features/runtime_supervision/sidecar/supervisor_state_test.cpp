/*
 * Checks the supervisor's building blocks without starting a process: the guard that counts
 * unexpected exits, the locked state shared by copies of a supervisor, and the waiters woken on a
 * change. The guard takes the time as an argument, so its tests are plain arithmetic on a fixed
 * start time. The supervisor reads a fake clock set to that same value.
 */
#include "bridge/features/runtime_supervision/sidecar/supervisor_state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace nuvel::desktop::sidecar {
namespace {

// Must equal the initial value of fake_now_ms, since the fresh supervisor's now_ms() is compared
// with it.
constexpr UnixMs kT0 = 1767225600000;

TEST(CrashLoopGuard, ThreeExitsTenSecondsApartBlockForFiveMinutes) {
  CrashLoopGuard guard;
  guard.record_exit(kT0);
  guard.record_exit(kT0 + 10000);
  // Two exits stay below the threshold of three, so nothing is blocked yet.
  EXPECT_FALSE(guard.status(kT0 + 10000).detected);
  guard.record_exit(kT0 + 20000);
  const auto status = guard.status(kT0 + 20000);
  EXPECT_TRUE(status.detected);
  EXPECT_EQ(status.exit_count, 3U);
  EXPECT_EQ(status.threshold, 3U);
  EXPECT_TRUE(status.window_ms == 120000 && status.backoff_ms == 300000);
  ASSERT_TRUE(status.blocked_until_ms && status.last_exit_at_ms);
  EXPECT_TRUE(*status.blocked_until_ms == kT0 + 20000 + 300000);
  EXPECT_TRUE(*status.last_exit_at_ms == kT0 + 20000);
  EXPECT_EQ(status.recommendation,
            std::optional<std::string>(
                "Crash loop detected. Rebuild or reinstall Nuvel, then retry after cooldown."));

  // The exits leave the window long before the block ends, which alone keeps the loop detected.
  const auto later = guard.status(kT0 + 200000);
  EXPECT_TRUE(later.detected);
  // At 200 s the exits are 200, 190 and 180 s old, all past the 120 s window, while the block runs
  // until 320 s.
  EXPECT_EQ(later.exit_count, 0U);
  EXPECT_FALSE(later.last_exit_at_ms);

  // The first read at the block's end lifts it.
  const auto lifted = guard.status(kT0 + 20000 + 300000);
  EXPECT_FALSE(lifted.detected);
  EXPECT_FALSE(lifted.blocked_until_ms);
  EXPECT_FALSE(lifted.recommendation);
  // Reading the status changes the guard: the expired block is cleared in the guard itself, not
  // just left out of the returned copy.
  EXPECT_FALSE(guard.blocked_until_ms);
}

TEST(CrashLoopGuard, AnExitOutsideTheWindowIsForgotten) {
  CrashLoopGuard guard;
  guard.record_exit(kT0);
  guard.record_exit(kT0 + 60000);
  guard.record_exit(kT0 + 150000);
  const auto status = guard.status(kT0 + 150000);
  EXPECT_FALSE(status.detected);
  // At 150 s the first exit is 150 s old and dropped; those at 60 and 150 s remain, one short of
  // the threshold.
  EXPECT_EQ(status.exit_count, 2U);
  EXPECT_FALSE(status.blocked_until_ms);
  // Exactly 120 s old is still inside the window.
  EXPECT_EQ(guard.status(kT0 + 180000).exit_count, 2U);
  // One millisecond later the exit at 60 s is 120001 ms old and drops out, leaving the one at 150
  // s.
  EXPECT_EQ(guard.status(kT0 + 180001).exit_count, 1U);
}

TEST(CrashLoopGuard, AFurtherExitExtendsTheBlockAndFutureExitsStay) {
  CrashLoopGuard guard;
  for (UnixMs at : {kT0, kT0 + 1000, kT0 + 2000}) guard.record_exit(at);
  guard.record_exit(kT0 + 50000);
  // The third exit, at 2 s, blocked until 302 s; the fourth, at 50 s, moves the end to 50 + 300 =
  // 350 s.
  EXPECT_TRUE(*guard.status(kT0 + 50000).blocked_until_ms == kT0 + 350000);

  // A clock that went back: the exits count as just now rather than vanishing.
  CrashLoopGuard back;
  back.record_exit(kT0 + 500000);
  EXPECT_EQ(back.status(kT0).exit_count, 1U);
}

std::atomic<std::int64_t> fake_now_ms{1767225600000};
std::chrono::system_clock::time_point fake_clock() {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(fake_now_ms.load()));
}

TEST(RuntimeSupervisorState, AFreshSupervisorHoldsNothing) {
  const RuntimeSupervisor supervisor = new_shared_state(fake_clock);
  EXPECT_TRUE(supervisor.now_ms() == kT0);
  const auto checked = supervisor.with_state([](RuntimeSupervisorState& state) {
    EXPECT_FALSE(state.running);
    EXPECT_FALSE(state.last_error);
    EXPECT_FALSE(state.session_requested || state.saved_push_to_talk_active ||
                 state.saved_transcript_to_launcher);
    EXPECT_FALSE(state.saved_voice_input_mode || state.saved_vision_enabled);
    const auto status = state.crash_loop.status(kT0);
    EXPECT_FALSE(status.detected);
    EXPECT_EQ(status.exit_count, 0U);
  });
  // The expectations sit inside the callback, so this also confirms that the state could be locked
  // and the callback's call succeeded.
  EXPECT_TRUE(checked);
}

TEST(RuntimeSupervisorState, CopiesShareOneStateAndAnExceptionPoisonsIt) {
  const RuntimeSupervisor supervisor = new_shared_state(fake_clock);
  const RuntimeSupervisor copy = supervisor;  // NOLINT(performance-unnecessary-copy-initialization)
  ASSERT_TRUE(copy.with_state(
      [](RuntimeSupervisorState& state) { record_unexpected_exit(state, kT0, "RUNTIME_EXITED: gone"); }));
  const auto error = supervisor.with_state(
      [](RuntimeSupervisorState& state) -> Result<std::string> { return *state.last_error; });
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, "RUNTIME_EXITED: gone");

  // The exception reaches the caller unchanged, but the state may be half updated, so it is
  // refused from then on.
  EXPECT_THROW(
      (void)supervisor.with_state([](RuntimeSupervisorState&) { throw std::runtime_error("mid-update"); }),
      std::runtime_error);
  // Even a callback that touches nothing is turned away, through the original and the copy alike,
  // because both use the same lock.
  for (const RuntimeSupervisor& handle : {supervisor, copy}) {
    const auto after = handle.with_state([](RuntimeSupervisorState&) {});
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().message, "RUNTIME_INTERNAL_ERROR: runtime state lock is poisoned");
  }
}

TEST(WaiterList, WakesEveryRegisteredWaiterAndForgetsDroppedOnes) {
  WaiterList list;
  Waiter first = list.register_waiter();
  { Waiter dropped = list.register_waiter(); }
  // A zero timeout only polls: no wake-up has been given yet.
  EXPECT_FALSE(first.wait_for(std::chrono::milliseconds(0)));
  std::thread waker([&] { list.notify_waiters(); });
  // The waiter was registered before the thread began, so the wake-up counts whether it comes
  // before or during this wait.
  EXPECT_TRUE(first.wait_for(std::chrono::seconds(30)));
  waker.join();
  // One wake-up is used up by one wait.
  EXPECT_FALSE(first.wait_for(std::chrono::milliseconds(0)));
  // A waiter registered after a wake-up does not see it.
  list.notify_waiters();
  Waiter late = list.register_waiter();
  EXPECT_FALSE(late.wait_for(std::chrono::milliseconds(0)));
  // The second wake-up is still there for the waiter that was registered when it was sent.
  EXPECT_TRUE(first.wait_for(std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace nuvel::desktop::sidecar
