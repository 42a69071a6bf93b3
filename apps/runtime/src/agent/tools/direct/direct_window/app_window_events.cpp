/*
 * Turns desktop window events into wake-ups: the first call of app_window_events starts a detached
 * watcher thread whose callback notifies the shared signal.
 */
#include "agent/tools/direct/direct_window/app_window_events.hpp"

#include <mutex>
#include <string_view>

#include "platform/windows/desktop_windows.hpp"

namespace nuvel::runtime::direct_window {

void AppWindowEventSignal::notify() {
  std::lock_guard lock(mutex);
  ++events;
  woken.notify_all();
}

std::shared_ptr<AppWindowEventSignal> app_window_events() {
  static const std::shared_ptr<AppWindowEventSignal> signal = [] {
    auto created = std::make_shared<AppWindowEventSignal>();
    // The thread owns its own reference, so the signal outlives the static pointer if need be.
    auto watcher = util::start_named_thread(kAppWindowEventsSystemThreadName, [created] {
      (void)platform::windows::watch_application_windows([&created] { created->notify(); });
    });
    // Without the thread the waiters still end on time, at the end of each slice.
    if (watcher) watcher->detach();
    return created;
  }();
  return signal;
}

void wait_for_app_window_event(AppWindowEventSignal& signal, std::chrono::milliseconds slice) {
  // No predicate: an event before this wait is not noticed, and the slice bounds the delay.
  std::unique_lock lock(signal.mutex);
  (void)signal.woken.wait_for(lock, slice);
}

}  // namespace nuvel::runtime::direct_window
