// A channel between threads: a queue of values with one receiving end and any number of sending ends,
// bounded or unbounded. It closes for the receiver when the last sender is gone and every value already
// queued has been received, and for the senders when the receiver is gone (values still queued are
// dropped with it).
//
// Threading: each end may be used from any thread, one call at a time per end object; copies of a sender
// are independent. send and receive block (send only while a bounded channel is full); try_send,
// try_receive never wait; receive_for waits at most its time-out. Nothing here throws except allocation.
// A bounded channel holds its values in storage reserved when it is made, and notifying wakers needs no
// memory either, so an audio callback can try_send on it without allocating.
// Coroutines wait without blocking through a ChannelWaker that an end watches (channel_coroutines.hpp):
// the waker is told, on the thread that made the change, whenever the end may have become ready.
//
// Which queue to use: inside the agent thread, between coroutines on its io_context, an Asio channel
// (boost::asio::experimental::channel); across threads (an audio callback, a worker, the control reader,
// a writer thread), this channel, with channel_coroutines.hpp on the side that is a coroutine. Nothing in
// the program hand-writes a queue of its own.
#pragma once

#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace nuvel::util {

enum class TrySendResult { sent, full, closed };

// Told that a watched end may have become ready: a receiver that a value arrived or that the channel
// closed, a sender that room appeared or that the receiver went. notify is called from any thread, never
// with the channel's lock held, and must not block.
class ChannelWaker {
 public:
  virtual ~ChannelWaker() = default;
  virtual void notify() noexcept = 0;
};

namespace detail {

using WakerList = std::vector<std::weak_ptr<ChannelWaker>>;
// An end is watched by a handful of waiters at most; this many are kept without allocating.
inline constexpr std::size_t kInlineWakers = 4;
using LiveWakers = boost::container::small_vector<std::shared_ptr<ChannelWaker>, kInlineWakers>;

// The wakers still alive, for notifying once the lock is released; expired ones are dropped.
inline LiveWakers live_wakers(WakerList& wakers) {
  LiveWakers live;
  std::erase_if(wakers, [&](const std::weak_ptr<ChannelWaker>& weak) {
    auto waker = weak.lock();
    if (!waker) return true;
    live.push_back(std::move(waker));
    return false;
  });
  return live;
}

inline void notify_all(const LiveWakers& wakers) {
  for (const auto& waker : wakers) waker->notify();
}

inline void watch(WakerList& wakers, const std::shared_ptr<ChannelWaker>& waker) {
  for (const auto& known : wakers) {
    if (!known.owner_before(waker) && !waker.owner_before(known)) return;
  }
  wakers.push_back(waker);
}

// A first-in first-out ring of values. Its storage grows only when it is full, so a bounded channel that
// reserves its capacity up front never allocates again (a deque allocates and frees blocks as values pass).
template <class T>
class ValueRing {
 public:
  void reserve(std::size_t slots) {
    if (slots > slots_.size()) regrow(slots);
  }
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  void push_back(T value) {
    if (size_ == slots_.size()) regrow(std::max<std::size_t>(16, slots_.size() * 2));
    slots_[(head_ + size_) % slots_.size()].emplace(std::move(value));
    ++size_;
  }
  T& front() { return *slots_[head_]; }
  void pop_front() {
    slots_[head_].reset();
    head_ = (head_ + 1) % slots_.size();
    --size_;
  }
  void swap(ValueRing& other) noexcept {
    slots_.swap(other.slots_);
    std::swap(head_, other.head_);
    std::swap(size_, other.size_);
  }

 private:
  void regrow(std::size_t slots) {
    std::vector<std::optional<T>> bigger(slots);
    for (std::size_t i = 0; i < size_; ++i)
      bigger[i].emplace(std::move(*slots_[(head_ + i) % slots_.size()]));
    slots_.swap(bigger);
    head_ = 0;
  }

  std::vector<std::optional<T>> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

// Bounded channels up to this capacity reserve room for every value when they are made.
inline constexpr std::size_t kMaxReservedValues = 4096;

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t max_values) : capacity(max_values) {
    if (capacity <= kMaxReservedValues) values.reserve(capacity);
  }
  std::mutex mutex;
  std::condition_variable readable;
  std::condition_variable writable;
  ValueRing<T> values;  // guarded by mutex
  const std::size_t capacity;
  std::size_t senders = 1;     // guarded by mutex
  bool receiver_alive = true;  // guarded by mutex
  WakerList receiver_wakers;   // guarded by mutex
  WakerList sender_wakers;     // guarded by mutex
};
}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { release(); }

  // Queues the value, waiting while a bounded channel is full; false (and the value dropped) when the
  // receiver is gone.
  bool send(T value) const {
    if (!state_) return false;
    std::unique_lock lock(state_->mutex);
    state_->writable.wait(
        lock, [&] { return !state_->receiver_alive || state_->values.size() < state_->capacity; });
    if (!state_->receiver_alive) return false;
    state_->values.push_back(std::move(value));
    const auto wakers = detail::live_wakers(state_->receiver_wakers);
    lock.unlock();
    state_->readable.notify_one();
    detail::notify_all(wakers);
    return true;
  }

  // Queues the value only when there is room now; otherwise the value is dropped.
  TrySendResult try_send(T value) const { return try_send_keeping(value); }

  // Like try_send, but a value that cannot be queued stays with the caller.
  TrySendResult try_send_keeping(T& value) const {
    if (!state_) return TrySendResult::closed;
    std::unique_lock lock(state_->mutex);
    if (!state_->receiver_alive) return TrySendResult::closed;
    if (state_->values.size() >= state_->capacity) return TrySendResult::full;
    state_->values.push_back(std::move(value));
    const auto wakers = detail::live_wakers(state_->receiver_wakers);
    lock.unlock();
    state_->readable.notify_one();
    detail::notify_all(wakers);
    return TrySendResult::sent;
  }

  // Tells `waker` whenever room may have appeared or the receiver went, for as long as it lives.
  void watch(const std::shared_ptr<ChannelWaker>& waker) const {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    detail::watch(state_->sender_wakers, waker);
  }

  // True when the receiver is gone.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  void release() {
    if (!state_) return;
    detail::LiveWakers wakers;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) wakers = detail::live_wakers(state_->receiver_wakers);
    }
    state_->readable.notify_all();
    detail::notify_all(wakers);
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  ~Receiver() { release(); }

  // The oldest value, waiting for one; nothing once the channel is closed and drained.
  std::optional<T> receive() {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mutex);
    state_->readable.wait(lock, [&] { return !state_->values.empty() || state_->senders == 0; });
    return take(lock);
  }

  // The oldest value, waiting at most `timeout`; nothing on time-out or when closed and drained.
  template <class Rep, class Period>
  std::optional<T> receive_for(std::chrono::duration<Rep, Period> timeout) {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mutex);
    state_->readable.wait_for(lock, timeout, [&] { return !state_->values.empty() || state_->senders == 0; });
    return take(lock);
  }

  // The oldest value if one is queued now; nothing when empty (whether or not closed).
  std::optional<T> try_receive() {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mutex);
    return take(lock);
  }

  // True when every sender is gone and nothing is left to receive.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->senders == 0 && state_->values.empty();
  }

  // Tells `waker` whenever a value may have arrived or the channel closed, for as long as it lives.
  void watch(const std::shared_ptr<ChannelWaker>& waker) const {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    detail::watch(state_->receiver_wakers, waker);
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  std::optional<T> take(std::unique_lock<std::mutex>& lock) {
    if (state_->values.empty()) return std::nullopt;
    std::optional<T> value(std::move(state_->values.front()));
    state_->values.pop_front();
    const auto wakers = detail::live_wakers(state_->sender_wakers);
    lock.unlock();
    state_->writable.notify_one();
    detail::notify_all(wakers);
    return value;
  }

  void release() {
    if (!state_) return;
    detail::ValueRing<T> dropped;
    detail::LiveWakers wakers;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->values);
      wakers = detail::live_wakers(state_->sender_wakers);
    }
    state_->writable.notify_all();
    detail::notify_all(wakers);
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// The wakers of something that is not a channel (a flag, a shared record): its writers notify after each
// change, and every waker that watches it and is still alive is told, outside the set's lock.
class WakerSet {
 public:
  // Tells `waker` of every later change, for as long as it lives; watching twice changes nothing.
  void watch(const std::shared_ptr<ChannelWaker>& waker) const {
    std::lock_guard lock(mutex_);
    detail::watch(wakers_, waker);
  }
  void notify() const {
    detail::LiveWakers live;
    {
      std::lock_guard lock(mutex_);
      live = detail::live_wakers(wakers_);
    }
    detail::notify_all(live);
  }

 private:
  mutable std::mutex mutex_;
  mutable detail::WakerList wakers_;  // guarded by mutex_
};

// A waker that one thread blocks on: wait_until returns as soon as a notice came since the last wait (at
// once when one already did), or at the deadline. A notice is never lost: it stays pending until a wait
// takes it.
class BlockingWaker final : public ChannelWaker {
 public:
  void notify() noexcept override {
    {
      std::lock_guard lock(mutex_);
      pending_ = true;
    }
    woken_.notify_one();
  }
  // True when a notice ended the wait, false at the deadline.
  bool wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    woken_.wait_until(lock, deadline, [&] { return pending_; });
    return std::exchange(pending_, false);
  }
  void wait() {
    std::unique_lock lock(mutex_);
    woken_.wait(lock, [&] { return pending_; });
    pending_ = false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable woken_;
  bool pending_ = false;  // guarded by mutex_
};

inline constexpr std::size_t kUnboundedCapacity = std::numeric_limits<std::size_t>::max();

// A channel holding at most `capacity` values (at least 1); kUnboundedCapacity for no bound.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace nuvel::util
