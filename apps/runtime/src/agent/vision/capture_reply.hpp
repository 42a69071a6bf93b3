// The one-shot reply slot between a requester on the agent's asynchronous runtime and a capture worker
// thread: the requester makes the slot, hands its sending half to the worker and waits for the answer with a
// deadline; the worker answers once, or drops the half without answering. A requester that gave up leaves
// the slot abandoned, which the worker sees when it answers.
//
// Threading: the sending half is used by one worker thread; the waiting side by one coroutine. They meet
// under the slot's lock. The worker wakes the requester by posting to the requester's executor, and only
// while the requester is still waiting, so it never touches an executor that has gone.
#pragma once

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "support/result.hpp"

namespace nuvel::runtime::vision {

template <class T>
struct ReplySlot {
  std::mutex mutex;
  std::optional<Result<T>> reply;  // guarded by mutex, as everything below
  bool sender_gone = false;        // the worker dropped its half without answering
  bool abandoned = false;          // the requester stopped waiting
  std::function<void()> waker;     // set while the requester waits
};

// The worker's half. Move-only; dropping it unanswered tells the requester.
template <class T>
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<ReplySlot<T>> slot) : slot_(std::move(slot)) {}
  ReplySender(ReplySender&& other) noexcept = default;
  ReplySender& operator=(ReplySender&& other) noexcept {
    if (this != &other) {
      finish(std::nullopt);
      slot_ = std::move(other.slot_);
    }
    return *this;
  }
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  ~ReplySender() { finish(std::nullopt); }

  // Hands the answer over; false when the requester had already given up (the answer is discarded).
  bool send(Result<T> reply) { return finish(std::move(reply)); }

 private:
  bool finish(std::optional<Result<T>> reply) {
    if (!slot_) return false;
    std::shared_ptr<ReplySlot<T>> slot = std::move(slot_);
    std::lock_guard lock(slot->mutex);
    if (slot->abandoned) return false;
    if (reply) {
      slot->reply = std::move(reply);
    } else {
      slot->sender_gone = true;
    }
    if (slot->waker) slot->waker();
    return true;
  }

  std::shared_ptr<ReplySlot<T>> slot_;
};

enum class ReplyMissing { timed_out, dropped };

// Waits for the worker's answer until `deadline`: the answer, or why there is none.
template <class T>
boost::asio::awaitable<std::variant<Result<T>, ReplyMissing>> await_reply(
    std::shared_ptr<ReplySlot<T>> slot, std::chrono::steady_clock::time_point deadline) {
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor, deadline);

  // Leaves the slot abandoned however this coroutine ends, its frame being destroyed included, so that the
  // worker never posts to an executor after the wait is over.
  struct StopWaiting {
    ReplySlot<T>& slot;
    ~StopWaiting() {
      std::lock_guard lock(slot.mutex);
      slot.waker = nullptr;
      slot.abandoned = true;
    }
  };

  bool ready = false;
  {
    std::lock_guard lock(slot->mutex);
    ready = slot->reply.has_value() || slot->sender_gone;
    if (!ready) {
      std::weak_ptr<asio::steady_timer> weak_timer = timer;
      slot->waker = [executor, weak_timer] {
        asio::post(executor, [weak_timer] {
          if (auto alive = weak_timer.lock()) alive->cancel();
        });
      };
    }
  }
  StopWaiting stop_waiting{*slot};
  if (!ready) {
    boost::system::error_code ignored;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  std::lock_guard lock(slot->mutex);
  // Marked here, under the same lock as the check, so an answer that comes later is known to be late.
  slot->waker = nullptr;
  slot->abandoned = true;
  if (slot->reply) co_return std::move(*slot->reply);
  if (slot->sender_gone) co_return ReplyMissing::dropped;
  co_return ReplyMissing::timed_out;
}

}  // namespace nuvel::runtime::vision
