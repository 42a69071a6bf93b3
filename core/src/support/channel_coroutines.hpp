// The coroutine side of the channel between threads (support/channel.hpp).
//
// Waiting on channel ends from coroutines: the tasks on the agent thread's runtime receive from and send to
// the same channels that the voice threads block on, without blocking the runtime. An AsyncWaiter is
// watched by one or more channel ends and completes its wait() when any of them may have become ready,
// which also gives the biased choice between several channels that the intake task needs: wake up, then
// look at the channels in priority order.
//
// Threading: an AsyncWaiter belongs to one coroutine and must be awaited on an executor that runs on one
// thread (the agent thread's io_context, a test's io_context). Channels notify it from any thread; the wake
// is posted to that executor. A waiter that is destroyed (its coroutine done, or dropped with its
// io_context) is no longer told anything, and nothing is posted for it afterwards. Only a notice (or a
// wait's own deadline) ends a wait, and no notice is lost: the flag and the waiting state change under one
// lock, so a notice either comes before the wait's check, which then returns at once, or finds the wait
// registered and posts its wake, which runs on the waiter's thread only after the wait has begun.
#pragma once

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include "support/channel.hpp"

namespace nuvel::util {

// Memory for the one wake-up a waiter can have in flight, so that a channel end notified from an audio
// callback allocates nothing: the posted handler lives here while it waits to run. A second request
// while the slot is taken (not expected) falls back to the heap.
class WakeSlot {
 public:
  static constexpr std::size_t kBytes = 256;
  void* allocate(std::size_t bytes) {
    if (bytes <= kBytes && !in_use_.exchange(true)) return storage_;
    return ::operator new(bytes);
  }
  void deallocate(void* memory) noexcept {
    if (memory == storage_) {
      in_use_.store(false);
      return;
    }
    ::operator delete(memory);
  }

 private:
  alignas(std::max_align_t) unsigned char storage_[kBytes];
  std::atomic<bool> in_use_{false};
};

// The allocator that hands out the waiter's wake slot; copies share it.
template <class T>
class WakeAllocator {
 public:
  using value_type = T;
  explicit WakeAllocator(std::shared_ptr<WakeSlot> slot) noexcept : slot_(std::move(slot)) {}
  template <class U>
  WakeAllocator(const WakeAllocator<U>& other) noexcept : slot_(other.slot()) {}
  T* allocate(std::size_t n) { return static_cast<T*>(slot_->allocate(n * sizeof(T))); }
  void deallocate(T* p, std::size_t) noexcept { slot_->deallocate(p); }
  const std::shared_ptr<WakeSlot>& slot() const noexcept { return slot_; }
  template <class U>
  bool operator==(const WakeAllocator<U>& other) const noexcept {
    return slot_ == other.slot();
  }

 private:
  std::shared_ptr<WakeSlot> slot_;
};

// The door through which the waiters of one execution context post their wakes, closed when the context
// begins to shut down. Asio empties a context's handler queue at shutdown without taking the queue's lock, so
// a wake that another thread posts meanwhile (a value sent while the runtime goes) can be linked behind a
// handler the shutdown has just destroyed, writing into freed memory and leaving the wake, and the slot it
// lives in, never run nor destroyed. The context's scheduler is its first service and the services shut
// down in the reverse order of their making, so this door closes before that queue is emptied; a wake
// posted before then is queued under the lock and goes with the queue.
class WakeGate final : public boost::asio::execution_context::service {
 public:
  using key_type = WakeGate;
  static inline boost::asio::execution_context::id id;

  // Shared with the waiters, which may outlive the context.
  struct Door {
    std::mutex mutex;
    bool open = true;  // guarded by mutex
  };

  explicit WakeGate(boost::asio::execution_context& context)
      : boost::asio::execution_context::service(context), door_(std::make_shared<Door>()) {}
  static std::shared_ptr<Door> of(const boost::asio::any_io_executor& executor) {
    return boost::asio::use_service<WakeGate>(executor.context()).door_;
  }

 private:
  void shutdown() override {
    std::lock_guard lock(door_->mutex);
    door_->open = false;
  }
  std::shared_ptr<Door> door_;
};

class AsyncWaiter {
 public:
  // A waiter whose wakes are posted to `executor`.
  explicit AsyncWaiter(const boost::asio::any_io_executor& executor)
      : signal_(std::make_shared<Signal>(executor)),
        timer_(std::make_shared<boost::asio::steady_timer>(executor)) {
    signal_->timer = timer_;
  }
  AsyncWaiter(const AsyncWaiter&) = delete;
  AsyncWaiter& operator=(const AsyncWaiter&) = delete;
  ~AsyncWaiter() {
    // Taken under the signal's lock, so no channel is posting for this waiter while it goes.
    std::lock_guard lock(signal_->mutex);
    signal_->waiting = false;
    signal_->timer.reset();
  }

  template <class T>
  void watch(const Receiver<T>& receiver) {
    receiver.watch(signal_);
  }
  template <class T>
  void watch(const Sender<T>& sender) {
    sender.watch(signal_);
  }

  // What other sources of wake-ups hold (weakly) to tell the waiter that something may have changed.
  std::shared_ptr<ChannelWaker> waker() const { return signal_; }

  // Completes once a watched end was notified since the last wait (at once if it already was). A cancelled
  // wait throws operation_aborted, as Asio's own operations do.
  boost::asio::awaitable<void> wait() { co_await wait_until(std::chrono::steady_clock::time_point::max()); }

  // The same, or at `deadline` when no notice came before.
  boost::asio::awaitable<void> wait_until(std::chrono::steady_clock::time_point deadline) {
    {
      std::lock_guard lock(signal_->mutex);
      if (signal_->pending) {
        signal_->pending = false;
        co_return;
      }
      signal_->waiting = true;
    }
    timer_->expires_at(deadline);
    co_await timer_->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    {
      std::lock_guard lock(signal_->mutex);
      signal_->waiting = false;
      signal_->pending = false;
    }
    const auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none) {
      throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
  }

 private:
  // What the channels hold (weakly): a flag and, while the coroutine waits, the way to wake it. One wake
  // is posted per wait, in the wake slot, to the io_context's own executor when it is one (the
  // type-erased executor would allocate a wrapper of its own).
  struct Signal final : ChannelWaker {
    explicit Signal(const boost::asio::any_io_executor& executor)
        : any_executor(executor), door(WakeGate::of(executor)), slot(std::make_shared<WakeSlot>()) {
      if (const auto* plain = executor.target<boost::asio::io_context::executor_type>()) io_executor = *plain;
    }
    void notify() noexcept override {
      std::lock_guard lock(mutex);
      pending = true;
      if (!waiting) return;
      waiting = false;
      auto cancel = [weak = timer] {
        if (auto held = weak.lock()) held->cancel();
      };
      // The context is going with the wait: nothing will run the wake.
      std::lock_guard door_lock(door->mutex);
      if (!door->open) return;
      if (io_executor) {
        boost::asio::post(*io_executor,
                          boost::asio::bind_allocator(WakeAllocator<void>(slot), std::move(cancel)));
      } else {
        boost::asio::post(any_executor, std::move(cancel));
      }
    }
    std::mutex mutex;
    bool pending = false;                            // guarded by mutex
    bool waiting = false;                            // guarded by mutex
    std::weak_ptr<boost::asio::steady_timer> timer;  // guarded by mutex
    boost::asio::any_io_executor any_executor;
    std::shared_ptr<WakeGate::Door> door;
    std::optional<boost::asio::io_context::executor_type> io_executor;
    std::shared_ptr<WakeSlot> slot;
  };

  std::shared_ptr<Signal> signal_;
  std::shared_ptr<boost::asio::steady_timer> timer_;
};

// The oldest value, waiting without blocking the thread; nothing once the channel is closed and drained.
template <class T>
boost::asio::awaitable<std::optional<T>> async_receive(Receiver<T>& receiver) {
  AsyncWaiter waiter(co_await boost::asio::this_coro::executor);
  waiter.watch(receiver);
  for (;;) {
    if (auto value = receiver.try_receive()) co_return value;
    if (receiver.is_closed()) co_return std::nullopt;
    co_await waiter.wait();
  }
}

// Queues the value, waiting without blocking the thread while a bounded channel is full; false (and the
// value dropped) when the receiver is gone.
template <class T>
boost::asio::awaitable<bool> async_send(const Sender<T>& sender, T value) {
  AsyncWaiter waiter(co_await boost::asio::this_coro::executor);
  waiter.watch(sender);
  for (;;) {
    switch (sender.try_send_keeping(value)) {
      case TrySendResult::sent:
        co_return true;
      case TrySendResult::closed:
        co_return false;
      case TrySendResult::full:
        break;
    }
    co_await waiter.wait();
  }
}

}  // namespace nuvel::util
