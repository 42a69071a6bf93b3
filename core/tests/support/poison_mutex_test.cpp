/*
 * Checks a mutex that remembers when an exception left a scope holding it. The mark is made as the
 * guard is destroyed during unwinding and is read through the guards of later locks. The tests
 * follow it through moved guards, exceptions handled inside the scope, and try_lock.
 */
#include "support/poison_mutex.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

namespace nuvel::util {
namespace {

TEST(PoisonMutex, AnExceptionThroughAHolderMarksItForGood) {
  PoisonMutex m;
  // The guard is a temporary that unlocks at the end of the full expression, so the next lock call
  // does not block on it.
  EXPECT_FALSE(m.lock().was_poisoned());
  try {
    auto guard = m.lock();
    throw std::runtime_error("fault while holding");
  } catch (const std::runtime_error&) {
  }
  // Asked twice, because reading the mark must not clear it.
  EXPECT_TRUE(m.lock().was_poisoned());
  EXPECT_TRUE(m.lock().was_poisoned());
}

TEST(PoisonMutex, AMovedGuardKeepsTheLockAndOnlyItsLastHolderCanPoison) {
  PoisonMutex m;
  auto take = [&m] {
    PoisonMutex::Guard guard = m.lock();
    return guard;  // handed to the caller without unlocking
  };
  {
    PoisonMutex::Guard moved = take();
    // The attempt runs on another thread, as the current one holds the lock. Waiting for the
    // result keeps the moved guard alive until the answer is in.
    const bool free_elsewhere =
        std::async(std::launch::async, [&m] { return m.try_lock().has_value(); }).get();
    EXPECT_FALSE(free_elsewhere) << "still held after the move";
  }
  EXPECT_FALSE(m.lock().was_poisoned()) << "the moved-from guard marked nothing";
  try {
    PoisonMutex::Guard moved = take();
    // Here the guard received from the lambda is the one alive during unwinding, so the mark has
    // to come from it.
    throw std::runtime_error("fault while holding the moved guard");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(m.lock().was_poisoned());
}

TEST(PoisonMutex, ACaughtExceptionInsideTheHolderDoesNotPoison) {
  PoisonMutex m;
  {
    auto guard = m.lock();
    // The inner handler finishes before the guard goes out of scope, so the guard is destroyed
    // with no exception under way.
    try {
      throw std::runtime_error("handled");
    } catch (const std::runtime_error&) {
    }
  }
  EXPECT_FALSE(m.lock().was_poisoned());
}

TEST(PoisonMutex, TryLockTakesAFreeLockAndGivesUpOnAHeldOne) {
  PoisonMutex m;
  {
    auto guard = m.try_lock();
    ASSERT_TRUE(guard.has_value());
    EXPECT_FALSE(guard->was_poisoned());
  }

  // The two promises fix the order: the holder reports that it has the lock, the main thread tries
  // in vain, and then the holder is told to let go. No step relies on sleeping.
  std::promise<void> held;
  std::promise<void> release;
  std::thread holder([&] {
    auto guard = m.lock();
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  EXPECT_FALSE(m.try_lock().has_value()) << "held by another thread";
  release.set_value();
  // The release signal alone does not mean the lock is free. The join does, since the guard is
  // destroyed before the thread ends.
  holder.join();
  EXPECT_TRUE(m.try_lock().has_value()) << "free again once the holder left";
}

TEST(PoisonMutex, TryLockReportsAndKeepsThePoisonMark) {
  PoisonMutex m;
  try {
    auto guard = m.try_lock();
    ASSERT_TRUE(guard.has_value());
    throw std::runtime_error("fault while holding");
  } catch (const std::runtime_error&) {
  }
  auto guard = m.try_lock();
  ASSERT_TRUE(guard.has_value());
  EXPECT_TRUE(guard->was_poisoned());
}

}  // namespace
}  // namespace nuvel::util
