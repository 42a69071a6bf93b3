// A piece of tool state that outlives one tool call and is shared between calls (the retained web page,
// the held UI snapshot): one lock over an optional value. A holder that leaves by an exception while it
// holds the lock poisons the slot for good: from then on every lock() answers with the slot's fixed text
// (after releasing the lock at once, so nobody is left waiting), and clear() leaves the value where it is.
// Nothing ever clears the mark or takes such a slot over.
//
// Threading: any thread. The lock is an ordinary blocking lock, held only to look at, take, replace or
// drop the value, never across a wait.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "support/poison_mutex.hpp"
#include "support/result.hpp"

namespace nuvel::runtime::tools {

template <class T>
class ToolStateSlot {
 public:
  // The lock held, and the slot's content reachable through it.
  class Guard {
   public:
    std::optional<T>& content() { return *content_; }
    const std::optional<T>& content() const { return *content_; }

   private:
    friend class ToolStateSlot;
    Guard(util::PoisonMutex::Guard lock, std::optional<T>& content)
        : lock_(std::move(lock)), content_(&content) {}
    util::PoisonMutex::Guard lock_;
    std::optional<T>* content_;
  };

  // `unavailable` is the error text of a poisoned slot.
  explicit ToolStateSlot(std::string_view unavailable) : unavailable_(unavailable) {}
  ToolStateSlot(const ToolStateSlot&) = delete;
  ToolStateSlot& operator=(const ToolStateSlot&) = delete;

  // Waits while another caller holds the lock; the guard, or the slot's text once it is poisoned.
  Result<Guard> lock() {
    util::PoisonMutex::Guard held = mutex_.lock();
    if (held.was_poisoned()) return fail(unavailable_);
    return Guard(std::move(held), content_);
  }

  // Empties the slot; a poisoned slot is left as it is, without a word.
  void clear() {
    util::PoisonMutex::Guard held = mutex_.lock();
    if (!held.was_poisoned()) content_.reset();
  }

 private:
  std::string unavailable_;
  util::PoisonMutex mutex_;
  std::optional<T> content_;
};

}  // namespace nuvel::runtime::tools
