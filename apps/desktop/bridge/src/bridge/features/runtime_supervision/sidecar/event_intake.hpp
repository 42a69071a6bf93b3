// The runtime's event stream as the supervisor takes it in: the reader thread that turns the child's output
// into decoded events (or one invalid-line marker, after which it stops), the intake that applies queued
// events to the supervised runtime under the stream's rules and notices the child's exit, the giving-up of
// a child, and the status snapshot built from all of it.
//
// Threading: the reader thread touches only its event channel and the waiter list; everything else runs
// under the supervisor's state lock (read_status takes it itself).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "bridge/features/runtime_supervision/sidecar/supervisor_state.hpp"
#include "desktop_records/runtime_status.hpp"
#include "runtime_protocol/runtime_control.hpp"
#include "support/result.hpp"

namespace nuvel::desktop::sidecar {

inline constexpr const char* kInvalidEventText = "RUNTIME_PROTOCOL_ERROR: runtime emitted an invalid event";
inline constexpr const char* kSequenceGapText =
    "RUNTIME_PROTOCOL_ERROR: runtime event sequence is not contiguous";
inline constexpr const char* kNotReadyFirstText =
    "RUNTIME_PROTOCOL_ERROR: first runtime event was not readiness";
inline constexpr const char* kStoppedWithoutEventText =
    "RUNTIME_EXITED: runtime stopped without a terminal event";

// What the reader hands over: a decoded event, or nothing for the invalid-line marker.
using EventItem = std::optional<runtime_control::RuntimeEventEnvelope>;

// Between the reader thread and the supervisor; unbounded.
class EventChannel {
 public:
  // False when the supervisor side has gone.
  bool push(EventItem item);
  std::optional<EventItem> pop();
  void close_receiver();
  // The reader's end: no more items will come.
  void close_sender();
  // Waits up to `timeout` for the reader's end; true when it came.
  bool wait_sender_closed(std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable sender_closed_changed_;
  bool sender_closed_ = false;
  std::deque<EventItem> items_;
  bool receiver_closed_ = false;
};

using RuntimeStatus = records::RuntimeStatus;

// Starts the detached thread "nuvel-runtime-event-reader" on the read end of the child's output (which it
// then owns and closes) and returns the channel it fills. Error: "RUNTIME_START_FAILED: event reader: " +
// the system's text (the descriptor is closed then too).
Result<std::shared_ptr<EventChannel>> spawn_event_reader(int output_fd, std::shared_ptr<WaiterList> waiters);

// Takes in every queued event of the supervised child, then polls it for an exit. An error is the protocol
// text (the child is then given up) or "RUNTIME_STATUS_FAILED: " + the system's text.
Result<void> apply_events(RuntimeSupervisorState& state, UnixMs now_ms);

// Terminates and reaps the supervised child, removes its handoff file and forgets it; counts an unexpected
// exit unless a stop was asked for or the runtime said it stopped. `text` becomes the last error.
void give_up_child(RuntimeSupervisorState& state, const std::string& text, UnixMs now_ms);

RuntimeStatus build_status_snapshot(RuntimeSupervisorState& state, UnixMs now_ms);

// The status; never fails (a damaged lock gives a crashed status naming it).
RuntimeStatus read_status(const RuntimeSupervisor& supervisor);

// One pass of a wait on the supervised child, under the state lock after the queued events are taken in:
// a status or an error ends the wait, nothing asks for another pass. `deadline_passed` tells the last one.
using WatchPass = std::function<Result<std::optional<RuntimeStatus>>(RuntimeSupervisorState& state,
                                                                     UnixMs now_ms, bool deadline_passed)>;

// Runs passes until one ends the wait; between them waits on `waiter` for the reader's wake-up, at most
// 25 ms, since the exit of a child that writes nothing more wakes no one.
Result<RuntimeStatus> watch_child(const RuntimeSupervisor& supervisor, Waiter& waiter,
                                  std::chrono::steady_clock::time_point deadline, const WatchPass& pass);

// "exit code: 3", or "signal: 9" for a child ended by a signal.
std::string exit_status_text(int wait_status);

}  // namespace nuvel::desktop::sidecar
