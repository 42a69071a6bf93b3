// The computer-use tools of a voice session (UI automation, screen observation, the assistant's browser,
// and the direct input, window and application tools): the per-session state they share, the one local
// consent per voice call that they run under, and the native route that serves them by exact name.
//
// ComputerUseState: the UI worker slot and the browser slot (each a cancel signal and an asynchronous
// mutex around what the tool started), the consent word, and the held UI snapshot of the last successful
// inspection. The consent word holds the answer of the current voice call in bits 0 and 1 (0 not asked, 1
// allowed, 2 declined; 3 counts as not asked) and a generation in bits 2 to 63 that every reset advances,
// so that an answer given while a reset happened is never recorded.
//
// Threading: the state is shared by reference count between the session and its tool calls, all on the
// agent thread's io_context. The consent word is the only value written without a lock (one compare and
// swap by the consent step, the loop of the reset). The held-snapshot lock is held only to move or replace
// its content, never across a wait; the slot mutexes are asynchronous and held for a whole worker request
// or browser operation. reset_interaction_state never waits for them.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>

#include "agent/tools/browser/launch_config.hpp"
#include "agent/tools/confirmation/confirmation.hpp"
#include "agent/tools/direct/direct_input/input.hpp"
#include "agent/tools/direct/direct_tools/direct_tools.hpp"
#include "agent/tools/tool_layer.hpp"
#include "agent/tools/tool_state.hpp"
#include "agent/vision/screenshot/screen_observe.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace nuvel::runtime::computer_use {

inline constexpr std::string_view kConsentText =
    "Allow Nuvel to view your screen and control applications for this call?\n\n"
    "Screen images and application text will be sent to Nuvel's AI service. You can interrupt an action by "
    "speaking or pressing push-to-talk. End the call to revoke access.";
inline constexpr std::string_view kDeclined =
    "Computer use was declined locally. End the call and start a new one to ask again.";
inline constexpr std::string_view kUnknownNativeTool = "Unknown native computer-use tool.";
inline constexpr std::string_view kSnapshotUnavailable = "UI snapshot unavailable";
inline constexpr std::string_view kBrowserTimedOut =
    "Browser operation timed out. Input may have occurred; do not replay it.";
inline constexpr std::string_view kBrowserCancelled = "Browser operation cancelled. No action is replayed.";
inline constexpr std::chrono::milliseconds kBrowserOperationLimit{30'000};

inline constexpr std::uint64_t kConsentAllowed = 1;
inline constexpr std::uint64_t kConsentDeclined = 2;
inline constexpr std::uint64_t kConsentAnswerBits = 3;
inline constexpr std::uint64_t kConsentGenerationStep = 4;

// A broadcast notifier without a value: firing completes every subscription taken before the firing; a
// subscription taken afterwards does not see it.
class CancelSignal {
 public:
  struct Subscription {
    std::uint64_t generation = 0;
  };
  Subscription subscribe() const { return Subscription{generation_}; }
  bool fired_since(Subscription subscription) const { return generation_ != subscription.generation; }
  void fire();
  // Completes once the signal has fired since the subscription (or the wait is cancelled).
  boost::asio::awaitable<void> wait(Subscription subscription);

 private:
  std::uint64_t generation_ = 0;
  std::set<boost::asio::steady_timer*> waiting_;
};

// A mutex for the coroutines of one io_context: lock() suspends until the mutex is free, in arrival order.
class AsyncMutex {
 public:
  bool try_lock();
  // Completes holding the mutex; a cancelled wait gives up its place and holds nothing (false).
  boost::asio::awaitable<bool> lock();
  void unlock();
  bool locked() const { return locked_; }

 private:
  bool locked_ = false;
  std::deque<boost::asio::steady_timer*> waiting_;
};

// What a computer-use tool started and keeps between calls (the UI automation worker, the assistant's
// browser); dropping it ends what it runs.
class SessionWorker {
 public:
  virtual ~SessionWorker() = default;
};

struct WorkerSlot {
  CancelSignal cancel;
  AsyncMutex mutex;
  std::unique_ptr<SessionWorker> worker;  // guarded by `mutex`
};

// The last successful UI inspection of the call's turn: the turn id text and the inspection's data with
// its `snapshot_id`.
struct UiSnapshot {
  std::string turn_text;
  json::Value data;
};

using HeldSnapshotSlot = tools::ToolStateSlot<UiSnapshot>;

struct ComputerUseState {
  WorkerSlot ui_worker;
  WorkerSlot browser;
  std::atomic<std::uint64_t> consent{0};
  // The last successful inspection; poisoned text "UI snapshot unavailable". Reached through
  // lock_held_snapshot.
  HeldSnapshotSlot held_snapshot{kSnapshotUnavailable};

  // Takes the held snapshot out, leaving the slot empty. Error "UI snapshot unavailable" once its lock is
  // poisoned.
  Result<std::optional<UiSnapshot>> take_snapshot();
  // Replaces the held snapshot; the same error.
  Result<void> hold_snapshot(UiSnapshot snapshot);
  // Drops the held snapshot unless the lock is poisoned.
  void drop_snapshot();
};

// The answer part of a consent word.
std::uint64_t consent_answer(std::uint64_t word);

// A new voice call: the consent becomes "not asked" under a new generation, the input target is dropped,
// the UI worker and the browser are told to stop and dropped when idle, and the observations are cleared.
void reset_interaction_state(ComputerUseState& state);
// Drops the held UI snapshot and then the latest screen observation.
void clear_observations(ComputerUseState& state);
// Records a successful inspection (`ok` true) as the held snapshot under a new random `snapshot_id`, which
// is written into the result's data. Error "UI snapshot unavailable".
Result<void> snapshot_result(ComputerUseState& state, std::string_view turn_text, json::Value& result);

// One operation on what a slot holds (empty until an operation starts something); it may replace it.
using SlotOperation =
    std::function<boost::asio::awaitable<tools::ToolOutcome>(std::unique_ptr<SessionWorker>& worker)>;
// The errors of a slot operation that ran past its limit or was cancelled by a reset.
struct SlotTexts {
  std::string_view timed_out;
  std::string_view cancelled;
};
// Runs the operation with the worker taken out of its slot, one operation at a time in arrival order (the
// wait for the slot has no limit), raced against the slot's cancel signal (which wins a tie, also when it
// fired while the operation waited for the slot) and the limit. A value puts the worker back; an error, the
// limit and a reset drop it, which ends what it runs, so that the next operation starts afresh.
boost::asio::awaitable<tools::ToolOutcome> run_in_slot(WorkerSlot& slot, SlotOperation operation,
                                                       std::chrono::milliseconds limit, SlotTexts texts);

// One operation of a browser tool on the session's browser.
using BrowserOperation = SlotOperation;
// Runs the operation with the browser taken out of its slot, one operation at a time, raced against the
// slot's cancel signal (which wins a tie) and the limit. A value puts the browser back; an error, the limit
// ("Browser operation timed out. ...") and a reset ("Browser operation cancelled. ...") drop it, which
// closes it, so that the next browser tool has to open one again.
boost::asio::awaitable<tools::ToolOutcome> run_browser_operation(
    ComputerUseState& state, BrowserOperation operation,
    std::chrono::milliseconds limit = kBrowserOperationLimit);

enum class Consent { allowed, declined, abandoned };
// The consent of the current voice call: the recorded answer, or the user's answer to the consent prompt,
// recorded only when no reset happened while the prompt was open. `abandoned` when the call ended first:
// nothing is recorded, and the next computer-use tool asks again.
boost::asio::awaitable<Consent> consent_step(ComputerUseState& state, const confirmation::Prompts& prompts,
                                             std::stop_token stop);

// What the native route needs besides the session's state: what the direct tools act through (the
// confirmations, the screen, the opener, the sound system), the UI automation worker program (an
// absolute path) and how the assistant's browser is started.
struct NativeServices : direct_tools::DirectServices {
  std::filesystem::path ui_worker_program;
  browser::LaunchConfig browser;
};

// How long the screen observation after a UI action lets the screen settle.
inline constexpr std::uint64_t kFollowUpObservationWaitMs = 500;

// A UI action or batch request on the worker, and after one that acted (`ok` true, or a batch stopped
// part-way) the follow-up: the window inspected again, its data under "ui" (or its error under
// "inspection_error") and held as the snapshot of the turn, and a screen observation's data merged in.
boost::asio::awaitable<tools::ToolOutcome> ui_run(ComputerUseState& state, const NativeServices& services,
                                                  std::string turn_text, json::Value window_id,
                                                  json::Value request);

// One computer-use call of a session in which native computer use was negotiated: consent, then the tool
// by its exact name.
boost::asio::awaitable<tools::ToolOutcome> execute_native_tool(std::shared_ptr<ComputerUseState> state,
                                                               std::shared_ptr<const NativeServices> services,
                                                               tools::ToolCall call);

// Every access of the computer-use tools to the held UI snapshot: the guard, or "UI snapshot unavailable"
// once the lock is poisoned (released at once; the snapshot stays in its slot).
Result<HeldSnapshotSlot::Guard> lock_held_snapshot(ComputerUseState& state);

}  // namespace nuvel::runtime::computer_use
