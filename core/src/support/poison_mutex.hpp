// A mutex that remembers when a holder left it by an exception, so that the next holder knows the guarded
// values may be half-updated. The next holders still take the lock and carry on with whatever values it
// holds; the mark is never cleared. Callers decide whether to log (the runtime logs for some locks only).
// Thread-safe like std::mutex; try_lock never waits.
#pragma once

#include <exception>
#include <mutex>
#include <optional>

namespace nuvel::util {

class PoisonMutex {
  // Lets try_lock hand a lock it already holds to a guard built inside std::optional.
  struct AdoptTag {
    explicit AdoptTag() = default;
  };

 public:
  class Guard {
   public:
    explicit Guard(PoisonMutex& m) : mutex_(&m), lock_(m.mutex_), exceptions_(std::uncaught_exceptions()) {}
    // Only PoisonMutex can name the tag, so only it adopts a lock.
    Guard(PoisonMutex& m, AdoptTag)
        : mutex_(&m), lock_(m.mutex_, std::adopt_lock), exceptions_(std::uncaught_exceptions()) {}
    // A moved guard hands its lock over; the one it came from marks nothing when it goes.
    Guard(Guard&& other) noexcept
        : mutex_(other.mutex_),
          lock_(std::move(other.lock_)),
          exceptions_(other.exceptions_),
          poisoned_at_entry_(other.poisoned_at_entry_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) mutex_->poisoned_ = true;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    // True when an earlier holder left by an exception.
    bool was_poisoned() const { return poisoned_at_entry_; }

   private:
    PoisonMutex* mutex_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
    bool poisoned_at_entry_ = mutex_->poisoned_;
  };

  // Takes the lock; the guard tells whether it was poisoned.
  Guard lock() { return Guard(*this); }

  // Takes the lock only when it is free at this moment; nullopt when someone holds it. The calling thread
  // must not be the holder.
  std::optional<Guard> try_lock() {
    if (!mutex_.try_lock()) return std::nullopt;
    return std::optional<Guard>(std::in_place, *this, AdoptTag{});
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;  // written and read only under mutex_
};

}  // namespace nuvel::util
