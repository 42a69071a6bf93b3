// The application-window event signal: a detached thread, nuvel-app-window-events, watches the desktop for
// top-level windows that are created or shown and for changes of the foreground window (on X the root
// window's CreateNotify, MapNotify and PropertyNotify; on Windows three event hooks), and wakes every
// thread waiting for an application window to appear or settle. Waiters re-check their own condition after
// every wake-up; the signal says neither which event came nor whether one came.
//
// Lifetime: created with its thread on the first call of app_window_events, shared by reference count and
// kept for the life of the process; the thread runs until the display goes away.
//
// Threading: any thread. The counter and the wake-up are under the signal's mutex; waiters hold it only
// around their timed wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "support/named_thread.hpp"

namespace nuvel::runtime::direct_window {

// Linux keeps at most 15 bytes of a thread name, so the system sees the shortened name.
inline constexpr std::string_view kAppWindowEventsThreadName = "nuvel-app-window-events";
inline constexpr util::ThreadName kAppWindowEventsSystemThreadName{"nuvel-app-win"};

// Nothing that holds the mutex can fail (a count and a wake-up), so it is a plain mutex: it cannot be left
// poisoned.
struct AppWindowEventSignal {
  std::mutex mutex;
  std::uint64_t events = 0;  // guarded by `mutex`
  std::condition_variable woken;

  // One event: counts it and wakes every waiter.
  void notify();
};

std::shared_ptr<AppWindowEventSignal> app_window_events();

// Blocks until the next event or until `slice` has passed, whichever comes first (or a spurious wake-up).
void wait_for_app_window_event(AppWindowEventSignal& signal, std::chrono::milliseconds slice);

}  // namespace nuvel::runtime::direct_window
