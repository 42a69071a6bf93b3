/*
 * Carries runtime events from the child's output pipe into the supervisor's state, and from there
 * into status snapshots. A detached reader thread cuts and decodes lines and queues them in an
 * EventChannel; the supervisor side pops them, checks their order and applies them to the running
 * record. The queue is taken in before the exit poll and again after an exit, so the child's last
 * events decide how its end is recorded. Taking the child out of the state closes the receiving
 * side of its channel, which stops the reader at its next push.
 */
#include "bridge/features/runtime_supervision/sidecar/event_intake.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>
#include <variant>

#include "bridge/features/runtime_supervision/sidecar/event_decoding.hpp"
#include "desktop_records/event_variants.hpp"
#include "support/named_thread.hpp"
#include "support/posix_io.hpp"

namespace nuvel::desktop::sidecar {
namespace {

constexpr std::size_t kReadBufferBytes = 8192;
// Spent inside apply_events, under the state lock, so it also bounds how long one exit holds up
// other users of the state.
constexpr std::chrono::milliseconds kFinalLinesWait{500};

namespace events = runtime_control::events;

// The line is cut at its first line feed; a line past the limit or a stream that ends inside a line is bad.
void event_reader_main(int fd, std::shared_ptr<EventChannel> channel, std::shared_ptr<WaiterList> waiters) {
  // Bytes read but not yet cut into lines. One read may bring several lines or part of one, so the
  // loop looks here for a line end before it reads again.
  std::string pending;
  char buffer[kReadBufferBytes];
  bool at_end = false;
  for (;;) {
    const auto line_end = pending.find('\n');
    if (line_end == std::string::npos) {
      // Stops a child that never writes a line feed from growing the buffer without end. The check
      // precedes each read, so pending exceeds the limit by at most one read buffer.
      if (pending.size() > runtime_control::kMaxControlLineBytes || at_end) {
        // Nothing at all at the end of the stream is a clean end; a partial line is not.
        if (!pending.empty() || !at_end) channel->push(std::nullopt);
        // Wakes waiters at a clean end too, so that a waiting launch polls for the child's exit
        // without sitting out its wait.
        waiters->notify_waiters();
        break;
      }
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        channel->push(std::nullopt);
        waiters->notify_waiters();
        break;
      }
      if (n == 0) {
        // Goes round once more, so that the check above can tell a clean end from a partial line.
        at_end = true;
        continue;
      }
      pending.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    // One read can bring the excess bytes together with their line feed, so the length is checked
    // here too. The line feed counts towards the limit.
    if (line_end + 1 > runtime_control::kMaxControlLineBytes) {
      channel->push(std::nullopt);
      waiters->notify_waiters();
      break;
    }
    // The view points into pending, so these bytes may be erased only after decoding.
    std::string_view line(pending.data(), line_end);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    auto decoded = decode_event_line(line);
    if (!decoded) {
      channel->push(std::nullopt);
      waiters->notify_waiters();
      break;
    }
    pending.erase(0, line_end + 1);
    // A refused push means that the supervisor has let go of this child, so the rest of the stream
    // is left unread.
    if (!channel->push(std::move(*decoded))) break;
    waiters->notify_waiters();
  }
  ::close(fd);
  // Comes after the last push on every way out of the loop, so a closed sender means the queue
  // already holds all that the reader will deliver.
  channel->close_sender();
}

// Takes the record out of the state, closes its side of the channel and its input pipe.
std::optional<SupervisedRuntime> take_child(RuntimeSupervisorState& state) {
  std::optional<SupervisedRuntime> child = std::move(state.running);
  // A moved-from optional still counts as holding a value; the reset is what makes the state read
  // as having no child.
  state.running.reset();
  if (child && child->events) child->events->close_receiver();
  return child;
}

void remove_handoff_file(const SupervisedRuntime& child) {
  if (child.handoff_path.empty()) return;
  std::error_code ignored;
  // The overload with an error code keeps a failed removal from throwing in the middle of the
  // cleanup.
  std::filesystem::remove(child.handoff_path, ignored);
}

// Applies one event, already checked for order, to the child's record. std::visit needs an
// overload for every event type, so a new type without one does not compile.
struct EventEffect {
  SupervisedRuntime& child;
  std::uint64_t sequence;

  void operator()(const events::Ready&) const { child.ready = true; }
  void operator()(const events::Status& status) const {
    child.phase = status.phase;
    child.transport_ready = status.transport_ready;
    child.session_active = status.session_active;
    child.vision_enabled = status.vision_enabled;
    child.vision_source = status.vision_source;
    // An error code outlives later status events until one arrives that is not failed and has its
    // transport ready.
    if (status.phase != runtime_control::RuntimePhase::failed && status.transport_ready)
      child.runtime_error_code.reset();
  }
  void operator()(const events::CharacterState& event) const { child.character_state = event.state; }
  void operator()(const events::Transcript& event) const {
    child.transcript = event.text;
    // Advances by one per transcript, so a repeated text still shows as new; the turn and task
    // revisions take the event's sequence number instead.
    ++child.transcript_revision;
  }
  void operator()(const events::Caption& event) const { child.caption = event.text; }
  void operator()(const events::TurnCompleted& event) const {
    child.completed_turn = event.turn;
    child.completed_turn_revision = sequence;
  }
  void operator()(const events::ComputerTaskProgress& event) const {
    child.computer_task_progress = event.progress;
    child.computer_task_progress_revision = sequence;
  }
  void operator()(const events::Ack&) const {}
  void operator()(const events::Error& event) const { child.runtime_error_code = event.code; }
  void operator()(const events::Stopped&) const {
    // This flag makes the exit that follows an expected one, both in apply_events and in
    // give_up_child.
    child.stopped_received = true;
    child.phase = runtime_control::RuntimePhase::stopped;
  }
};

}  // namespace

bool EventChannel::push(EventItem item) {
  std::lock_guard lock(mutex_);
  if (receiver_closed_) return false;
  items_.push_back(std::move(item));
  return true;
}

// The two levels of optional differ in meaning: no outer value is an empty queue, while an outer
// value with nothing inside is the invalid-line marker.
std::optional<EventItem> EventChannel::pop() {
  std::lock_guard lock(mutex_);
  if (items_.empty()) return std::nullopt;
  EventItem item = std::move(items_.front());
  items_.pop_front();
  return item;
}

void EventChannel::close_sender() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so that a waiter between its check and its sleep cannot miss the
    // change.
    sender_closed_ = true;
  }
  sender_closed_changed_.notify_all();
}

bool EventChannel::wait_sender_closed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate returns at once if the sender closed earlier, absorbs spurious wake-ups, and
  // gives the flag's value at the timeout.
  return sender_closed_changed_.wait_for(lock, timeout, [this] { return sender_closed_; });
}

void EventChannel::close_receiver() {
  std::lock_guard lock(mutex_);
  receiver_closed_ = true;
  items_.clear();
}

Result<std::shared_ptr<EventChannel>> spawn_event_reader(int output_fd, std::shared_ptr<WaiterList> waiters) {
  auto channel = std::make_shared<EventChannel>();
  // The thread holds its own references to the channel and the waiter list, so it can be detached
  // and outlive the supervised record.
  auto reader = util::start_named_thread(
      "nuvel-rt-events", [output_fd, channel, waiters = std::move(waiters)]() mutable {
        event_reader_main(output_fd, std::move(channel), std::move(waiters));
      });
  if (!reader) {
    ::close(output_fd);
    return fail("RUNTIME_START_FAILED: event reader: " + reader.error().message);
  }
  reader->detach();
  return channel;
}

std::string exit_status_text(int wait_status) {
  // WEXITSTATUS has no meaning for a child ended by a signal, so that case is sorted out first.
  if (WIFSIGNALED(wait_status)) return "signal: " + std::to_string(WTERMSIG(wait_status));
  // Exit codes here have eight bits, so the hexadecimal form of codes with the top bit set never arises.
  return "exit code: " + std::to_string(WEXITSTATUS(wait_status));
}

void give_up_child(RuntimeSupervisorState& state, const std::string& text, UnixMs now_ms) {
  auto child = take_child(state);
  if (child) {
    ::kill(child->pid, SIGKILL);
    // The child cannot catch SIGKILL, so a blocking wait fits here. Stopping at an interrupted
    // call would leave a zombie.
    while (::waitpid(child->pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    remove_handoff_file(*child);
    if (!child->stop_requested && !child->stopped_received) record_unexpected_exit(state, now_ms);
  }
  // Set last, so that the caller's text stands after the exit has been recorded, and set even when
  // there was no child.
  state.last_error = text;
}

Result<void> drain_events(RuntimeSupervisorState& state, UnixMs now_ms) {
  for (;;) {
    // Needs state.running to be set. The reference dies with the record in give_up_child, which is
    // why the function returns straight after that call.
    SupervisedRuntime& child = *state.running;
    auto item = child.events ? child.events->pop() : std::nullopt;
    if (!item) break;
    const char* refusal = nullptr;
    if (!item->has_value()) {
      refusal = kInvalidEventText;
    } else {
      const auto& envelope = **item;
      // After sequence 4 only 5 is accepted; a second 4 or a 6 ends the child. At the largest
      // value the expectation stays put instead of wrapping to 0.
      const std::uint64_t expected = child.last_sequence == std::numeric_limits<std::uint64_t>::max()
                                         ? child.last_sequence
                                         : child.last_sequence + 1;
      const bool is_ready = std::holds_alternative<events::Ready>(envelope.event);
      if (envelope.sequence != expected) {
        refusal = kSequenceGapText;
      } else if (is_ready != (child.last_sequence == 0)) {
        // Covers both a first event that is not Ready and a Ready that comes again later.
        refusal = kNotReadyFirstText;
      } else {
        child.last_sequence = envelope.sequence;
        std::visit(EventEffect{child, envelope.sequence}, envelope.event);
        continue;
      }
    }
    give_up_child(state, refusal, now_ms);
    return fail(refusal);
  }
  return {};
}

Result<void> apply_events(RuntimeSupervisorState& state, UnixMs now_ms) {
  if (!state.running) return {};
  // On failure the child has already been reaped and removed, so the poll below must not run.
  if (auto drained = drain_events(state, now_ms); !drained) return drained;
  int wait_status = 0;
  const pid_t polled = ::waitpid(state.running->pid, &wait_status, WNOHANG);
  if (polled < 0) {
    // An interrupted poll says nothing about the child, so it stays supervised for the next call
    // to poll.
    if (errno == EINTR) return {};
    return fail(std::string("RUNTIME_STATUS_FAILED: ") + util::system_error_text(errno));
  }
  if (polled == 0) return {};
  // The last lines (a `stopped` among them) may still be on their way through the pipe: let the reader
  // reach the end of the stream, for a bounded time since a grandchild may hold the pipe open.
  if (state.running->events && state.running->events->wait_sender_closed(kFinalLinesWait)) {
    if (auto drained = drain_events(state, now_ms); !drained) return drained;
  }
  auto child = take_child(state);
  remove_handoff_file(*child);
  // An announced stop keeps the runtime's own error code, or clears the last error if there was
  // none. A requested stop without the announcement gets a fixed text, and only the remaining case
  // counts as unexpected.
  if (child->stopped_received) {
    state.last_error = child->runtime_error_code;
  } else if (child->stop_requested) {
    state.last_error = kStoppedWithoutEventText;
  } else {
    record_unexpected_exit(
        state, now_ms, "RUNTIME_EXITED: runtime exited unexpectedly with " + exit_status_text(wait_status));
  }
  return {};
}

RuntimeStatus build_status_snapshot(RuntimeSupervisorState& state, UnixMs now_ms) {
  RuntimeStatus status;
  // Rises with each snapshot built, so two snapshots taken in the same millisecond can still be
  // put in order.
  status.read_order = ++state.status_reads;
  records::RuntimeStatusSnapshot& out = status.snapshot;
  out.observed_at_ms = now_ms;
  out.crash_loop = state.crash_loop.status(now_ms);
  if (!state.running) {
    // Without a child, last_error alone separates crashed from not running; an announced stop with
    // no error code leaves it empty.
    out.state =
        state.last_error ? records::RuntimeProcessState::crashed : records::RuntimeProcessState::not_running;
    out.recommended_poll_interval_ms = 500;
    out.phase =
        state.last_error ? runtime_control::RuntimePhase::failed : runtime_control::RuntimePhase::stopped;
    out.last_error = state.last_error;
    return status;
  }
  const SupervisedRuntime& child = *state.running;
  // A requested stop outranks readiness, so a ready child that is being stopped reads as stopping.
  out.state = child.stop_requested ? records::RuntimeProcessState::stopping
              : child.ready        ? records::RuntimeProcessState::running
                                   : records::RuntimeProcessState::starting;
  out.recommended_poll_interval_ms = 250;
  out.pid = static_cast<std::uint32_t>(child.pid);
  out.executable_path = records::utf8_lossy(child.executable_path.string());
  out.started_at_ms = child.started_at_ms;
  out.event_sequence = child.last_sequence;
  out.phase = child.phase;
  out.character_state = child.character_state;
  out.transcript_revision = child.transcript_revision;
  out.completed_turn_revision = child.completed_turn_revision;
  if (child.computer_task_progress)
    out.computer_task_progress = records::RuntimeComputerTaskProgress{child.computer_task_progress->task_id,
                                                                      child.computer_task_progress->phase};
  out.computer_task_progress_revision = child.computer_task_progress_revision;
  out.voice_ready = child.transport_ready;
  out.session_active = child.session_active;
  out.vision_enabled = child.vision_enabled;
  out.vision_source = child.vision_source;
  // While a child is supervised, its own code is shown, not a state.last_error left from an
  // earlier run.
  out.last_error = child.runtime_error_code;
  status.transcript = child.transcript;
  status.completed_turn = child.completed_turn;
  status.caption = child.caption;
  return status;
}

Result<RuntimeStatus> watch_child(const RuntimeSupervisor& supervisor, Waiter& waiter,
                                  std::chrono::steady_clock::time_point deadline, const WatchPass& pass) {
  // Each pass takes the state lock afresh and gives it up before the wait, so other calls can get
  // in between.
  for (;;) {
    auto outcome =
        supervisor.with_state([&](RuntimeSupervisorState& state) -> Result<std::optional<RuntimeStatus>> {
          const UnixMs now = supervisor.now_ms();
          if (auto applied = apply_events(state, now); !applied) return applied.error();
          // The clock is read after the events are applied, so a readiness already queued is seen
          // even by the last pass.
          return pass(state, now, std::chrono::steady_clock::now() >= deadline);
        });
    if (!outcome) return outcome.error();
    if (*outcome) return std::move(**outcome);
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // With 400 ms left it waits at most 25, with 7 left at most 7, and past the deadline 0, so the
    // final pass follows at once.
    waiter.wait_for(std::clamp(left, std::chrono::milliseconds(0), std::chrono::milliseconds(25)));
  }
}

RuntimeStatus read_status(const RuntimeSupervisor& supervisor) {
  std::optional<RuntimeStatus> status;
  const auto read = supervisor.with_state([&](RuntimeSupervisorState& state) {
    const UnixMs now = supervisor.now_ms();
    // A failed intake does not prevent the snapshot. After a protocol error the child is gone, so
    // the snapshot reads as crashed.
    if (auto applied = apply_events(state, now); !applied) state.last_error = applied.error().message;
    status = build_status_snapshot(state, now);
  });
  if (read) return std::move(*status);
  // The lambda did not fill the status, and the read counter and exit history sit behind the lock,
  // so this one is built without them.
  RuntimeStatus poisoned;
  poisoned.snapshot.state = records::RuntimeProcessState::crashed;
  poisoned.snapshot.observed_at_ms = supervisor.now_ms();
  poisoned.snapshot.recommended_poll_interval_ms = 500;
  poisoned.snapshot.phase = runtime_control::RuntimePhase::failed;
  poisoned.snapshot.last_error = kStateLockPoisoned;
  poisoned.snapshot.crash_loop = empty_crash_loop_status();
  return poisoned;
}

}  // namespace nuvel::desktop::sidecar
