// The cancellation of one operation in flight. The controller sets it on the GUI thread when the user
// cancels (or a newer command supersedes the operation); the operation's race on the shared asynchronous
// runtime waits for it (cancellable.hpp). Once set it stays set.
//
// Threading: every member may be called from any thread. cancelled() may be abandoned at any time (through
// its cancellation slot), which unregisters the wait. Shared ownership: the controller's in-flight entry
// and the job each hold a reference.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace nuvel::desktop::tasks {

class CancelSignal {
 public:
  CancelSignal() = default;
  CancelSignal(const CancelSignal&) = delete;
  CancelSignal& operator=(const CancelSignal&) = delete;

  // Sets the flag; only the call that sets it wakes the current waiters, each once.
  void cancel();
  bool is_cancelled() const { return cancelled_.load(); }

  // Completes once the flag is set; at once when it already is.
  boost::asio::awaitable<void> cancelled();

  // Calls `wake` once when the flag is set (at once, on this thread, when it already is), unless the
  // returned id is unsubscribed first. `wake` runs on the cancelling thread and must not block.
  std::uint64_t subscribe(std::function<void()> wake);
  void unsubscribe(std::uint64_t id);

 private:
  std::atomic<bool> cancelled_{false};
  std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::function<void()>> waiters_;
};

}  // namespace nuvel::desktop::tasks
