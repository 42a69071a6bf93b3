/*
 * Keeps a count of wake-ups per waiter, so that a notification sent while nobody is blocked is
 * still seen by the next wait. The list holds its waiters weakly, and a dropped one is removed at
 * the next notification.
 */
#include "bridge/features/runtime_supervision/sidecar/supervisor_state.hpp"

#include <utility>

namespace nuvel::desktop::sidecar {

void record_unexpected_exit(RuntimeSupervisorState& state, UnixMs now_ms, std::optional<std::string> error) {
  state.crash_loop.record_exit(now_ms);
  state.restore_pending = true;
  // Without a new error, the earlier last_error stays.
  if (error) state.last_error = std::move(error);
}

bool Waiter::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(channel_->mutex);
  // The count is tested before blocking: after two notifications, two waits return true at once
  // and a third blocks.
  if (!channel_->woken.wait_for(lock, timeout, [&] { return channel_->pending > 0; })) return false;
  --channel_->pending;
  return true;
}

Waiter WaiterList::register_waiter() {
  Waiter waiter;
  std::lock_guard lock(mutex_);
  channels_.push_back(waiter.channel_);
  return waiter;
}

void WaiterList::notify_waiters() {
  std::lock_guard lock(mutex_);
  std::erase_if(channels_, [](const std::weak_ptr<Waiter::Channel>& weak) {
    const auto channel = weak.lock();
    if (!channel) return true;
    {
      std::lock_guard wake(channel->mutex);
      ++channel->pending;
    }
    channel->woken.notify_all();
    return false;
  });
}

RuntimeSupervisor::RuntimeSupervisor(util::WallClock clock)
    : shared_(std::make_shared<Shared>()), waiters_(std::make_shared<WaiterList>()), clock_(clock) {}

RuntimeSupervisor new_shared_state(util::WallClock clock) { return RuntimeSupervisor(clock); }

}  // namespace nuvel::desktop::sidecar
