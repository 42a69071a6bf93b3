// The computer-use state and route: the one consent per voice call with its compare-and-set, the reset,
// the held UI snapshot, the native route by name, the slot primitives, and the other local confirmations.
#include "agent/tools/computer_use/computer_use.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <stdexcept>

#include "agent/tools/direct/direct_tools/input_target.hpp"
#include "agent/tools/native_desktop/native_desktop.hpp"
#include "agent/tools/native_ui/native_ui.hpp"
#include "agent/vision/screenshot/screenshot.hpp"
#include "doubles/agent/tools/computer_use/recorded_worker.hpp"
#include "doubles/platform/prompts/fake_prompt.hpp"
#include "poisoned_lock.hpp"
#include "support/utf8.hpp"
#include "testing/build_paths.hpp"
#include "testing/run_coroutine.hpp"

namespace nuvel::runtime::computer_use {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::FakePrompt;
using test_support::run_coroutine;
using test_support::run_coroutine_on;
using Outcome = platform::prompts::PromptOutcome;

// Used both as the turn of the calls and as the owner of the held snapshots, so a snapshot in
// these tests belongs to the turn that asks for it.
const std::string kTurn = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Runs the native tools against a scripted prompt, a screen worker that fails to start and a UI
// worker that is a shell script, so the tests need neither a display nor a person to answer.
// GoogleTest builds a new fixture for each test, so consent, workers and the held snapshot start
// afresh, while the latest observation and the input target are process-wide and have to be
// cleared.
class ComputerUseTest : public ::testing::Test {
 protected:
  ComputerUseTest() {
    prompt_ = std::make_shared<FakePrompt>();
    auto prompts = std::make_shared<confirmation::Prompts>();
    prompts->prompt = prompt_;
    // The two limits differ so that a test can tell which of them reached the prompt: the consent
    // test expects 1234ms, not 4321ms.
    prompts->consent_limit = 1234ms;
    prompts->action_limit = 4321ms;
    prompts_ = prompts;
    auto services = std::make_shared<NativeServices>();
    services->prompts = prompts;
    // The error text comes back at the end of the screen_observe message, which shows that the
    // route got as far as starting this worker.
    services->observation.start_worker = []() -> Result<screen::ScreenWorker> {
      return fail("no screen here");
    };
    services->observation.foreground_window = [] { return direct_tools::WindowHandle{0}; };
    // Found through the source tree, so the script has to stay at this path relative to
    // kSourceDir.
    services->ui_worker_program =
        std::filesystem::path(testing::build_paths::kSourceDir) / "testing/ui_worker/scripted_ui_worker.sh";
    services_ = services;
    // Also clears the latest observation and the remembered input target, which live outside
    // state_ and could be left over from an earlier test in the same process.
    reset_interaction_state(*state_);
  }

  // Sends one call through execute_native_tool and runs io_ until the coroutine ends. The
  // arguments must be valid JSON, since the parse result is dereferenced unchecked. A default stop
  // token has no source behind it, so such a call cannot be stopped from outside. An empty outcome
  // becomes the error "did not finish", which keeps a hang apart from a tool's own error.
  tools::ToolOutcome call(std::string name, std::string arguments = "{}", std::stop_token stop = {}) {
    tools::ToolCall tool_call;
    tool_call.name = std::move(name);
    tool_call.arguments = *json::parse(arguments);
    tool_call.turn_id = kTurn;
    tool_call.call_id = "c1";
    tool_call.stop = std::move(stop);
    auto outcome = run_coroutine_on(io_, execute_native_tool(state_, services_, std::move(tool_call)));
    return outcome ? *outcome : tools::ToolOutcome(fail("did not finish"));
  }

  // A success is returned as its JSON, so a tool that was expected to fail and did not shows its
  // result in the failed comparison.
  static std::string error_of(const tools::ToolOutcome& outcome) {
    return outcome ? json::to_compact(*outcome) : outcome.error().message;
  }

  // A failed ASSERT leaves only this helper, and the calling test goes on without a snapshot.
  void hold_a_snapshot() { ASSERT_TRUE(state_->hold_snapshot(UiSnapshot{kTurn, json::Object{}})); }

  // What a tool keeps between calls (the UI worker's socket and process) belongs to this context, so it
  // goes after the state.
  asio::io_context io_{1};
  // Kept as the concrete fake so that tests can script answers and read what was asked, while the
  // services reach the same object through their prompts.
  std::shared_ptr<FakePrompt> prompt_;
  std::shared_ptr<const confirmation::Prompts> prompts_;
  std::shared_ptr<const NativeServices> services_;
  std::shared_ptr<ComputerUseState> state_ = std::make_shared<ComputerUseState>();
};

// Each pass makes two calls with different tools but scripts one answer, so the second call has to
// live on what the first recorded. With yes, both get as far as their argument checks, whose
// errors serve as the sign that consent was given. With any other answer both are declined,
// although their arguments are missing too, so consent is settled before arguments are read.
TEST_F(ComputerUseTest, ConsentIsAskedOnceAndItsAnswerHoldsUntilTheNextReset) {
  struct Case {
    Outcome answer;
    std::string first, second;
  };
  const std::string declined(kDeclined);
  // A timeout and a prompt that could not be shown are recorded just like a no: the second call is
  // declined without asking again.
  const std::vector<Case> cases = {
      {Outcome::yes, "observation_id must be a non-empty string of at most 128 characters",
       "window_id must be a non-empty string of at most 32 characters"},
      {Outcome::no, declined, declined},
      {Outcome::timed_out, declined, declined},
      {Outcome::not_shown, declined, declined},
  };
  for (const Case& c : cases) {
    // Without the reset the answer of the previous case would still hold and this case would not
    // prompt. Clearing asked makes the count below belong to this case alone.
    reset_interaction_state(*state_);
    prompt_->asked.clear();
    prompt_->answers = {c.answer};
    EXPECT_EQ(error_of(call("pointer_click")), c.first) << platform::prompts::outcome_name(c.answer);
    EXPECT_EQ(error_of(call("window_focus")), c.second) << platform::prompts::outcome_name(c.answer);
    ASSERT_EQ(prompt_->asked.size(), 1u) << platform::prompts::outcome_name(c.answer);
  }
  // asked was cleared on each pass, so entry 0 is the prompt of the last case. The loop does not
  // clear limits, whose entry 0 is from the first.
  EXPECT_EQ(prompt_->asked[0].title, "Nuvel computer use");
  EXPECT_EQ(prompt_->asked[0].text, kConsentText);
  EXPECT_EQ(util::count_chars(kConsentText), 240u);
  EXPECT_EQ(prompt_->limits[0], 1234ms);
}

// The reset runs inside the open prompt, after the call has read the consent state and before it
// stores the answer. The generation has moved on by then, so the compare-and-set fails: the yes is
// thrown away and the call is declined, because it was given for a voice call that is over.
TEST_F(ComputerUseTest, AnAnswerGivenWhileAResetHappenedIsNotRecorded) {
  prompt_->answers = {Outcome::yes};
  prompt_->while_open = [this] { reset_interaction_state(*state_); };
  EXPECT_EQ(error_of(call("pointer_click")), kDeclined);
  // Left in place, the hook would reset during the next prompt as well and the second yes would be
  // lost the same way.
  prompt_->while_open = nullptr;
  // The answer part is 0 until someone has answered, whatever the generation is.
  EXPECT_EQ(consent_answer(state_->consent.load()), 0u) << "still not asked";
  prompt_->answers = {Outcome::yes};
  EXPECT_EQ(error_of(call("pointer_click")),
            "observation_id must be a non-empty string of at most 128 characters");
  EXPECT_EQ(prompt_->asked.size(), 2u) << "the next tool asked again";
}

// The stop is requested before the call begins, so its wait for the prompt is given up at once.
// The call fails, but that must not count as a no: the answer part stays 0 and the next call asks
// again, which makes two prompts in all.
TEST_F(ComputerUseTest, AnAbandonedPromptRecordsNothing) {
  std::stop_source stop;
  stop.request_stop();
  const tools::ToolOutcome outcome = call("pointer_click", "{}", stop.get_token());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(consent_answer(state_->consent.load()), 0u);
  prompt_->answers = {Outcome::no};
  EXPECT_EQ(error_of(call("pointer_click")), kDeclined);
  EXPECT_EQ(prompt_->asked.size(), 2u);
}

// Fills everything a reset touches, resets once and looks at each piece. What matters is the
// difference between an idle worker, which is dropped at once, and one in use, which is only
// signalled to stop and left to the operation that holds it.
TEST_F(ComputerUseTest, AResetStartsANewVoiceCallAndDropsWhatIsIdle) {
  // The generation and the answer share one number. From generation 5 with a declined answer the
  // reset must reach exactly 6 steps: one generation further, with the answer part back at 0.
  state_->consent.store(5 * kConsentGenerationStep + kConsentDeclined);
  // Each flag turns true when its worker is destroyed, so it must outlive that worker.
  bool ui_dropped = false;
  bool browser_dropped = false;
  state_->ui_worker.worker = std::make_unique<RecordedWorker>(ui_dropped);
  state_->browser.worker = std::make_unique<RecordedWorker>(browser_dropped);
  // Holding this mutex is what marks the browser as busy. The UI worker's mutex stays free, so the
  // reset may take that worker away.
  ASSERT_TRUE(state_->browser.mutex.try_lock());  // a browser operation is running
  // Both subscriptions must be taken before the reset, as a signal only counts for those that
  // existed when it fired.
  const CancelSignal::Subscription ui_request = state_->ui_worker.cancel.subscribe();
  const CancelSignal::Subscription browser_operation = state_->browser.cancel.subscribe();
  hold_a_snapshot();
  screenshot::store_latest_observation({"obs", 0, 0, 10, 10});
  direct_tools::remember_input_target(42);

  reset_interaction_state(*state_);

  EXPECT_EQ(state_->consent.load(), 6 * kConsentGenerationStep);
  EXPECT_TRUE(ui_dropped);
  EXPECT_FALSE(browser_dropped) << "the running operation keeps its browser";
  EXPECT_TRUE(state_->ui_worker.cancel.fired_since(ui_request));
  EXPECT_TRUE(state_->browser.cancel.fired_since(browser_operation));
  // take_snapshot has two layers: the outer one tells whether the lock could be used, the inner
  // one whether a snapshot was held. The dereference looks at the inner one.
  EXPECT_FALSE(*state_->take_snapshot());
  EXPECT_FALSE(screenshot::latest_observation().latest());
  EXPECT_FALSE(direct_tools::input_target().read().window);
  // state_ outlives this function but browser_dropped does not, so the lock taken by hand is given
  // back and the browser destroyed here rather than with the fixture.
  state_->browser.mutex.unlock();
  state_->browser.worker.reset();  // while the flag it reports to still exists
}

// Every tool in the table uses up the held snapshot, even though each of these calls ends in an
// error. The latest screen observation is different: ui_inspect and browser_open clear it, the
// other three leave it. ui_action reports a stale snapshot although one is held, since its empty
// arguments name none.
TEST_F(ComputerUseTest, EachRouteTreatsTheHeldSnapshotAsItShould) {
  prompt_->answers = {Outcome::yes};
  struct Case {
    std::string tool;
    std::string outcome;
    bool clears_observation;
  };
  const std::vector<Case> cases = {
      {"ui_inspect", std::string(native_ui::kInspectArgumentsError), true},
      {"browser_open",
       "url must contain 1\u2013"
       "4096 characters.",
       true},
      {"ui_action", std::string(native_desktop::kStaleSnapshot), false},
      {"screen_observe", "could not start desktop screenshot capture: no screen here", false},
      {"app_control", "target must be a non-empty string of at most 512 characters", false},
  };
  for (const Case& c : cases) {
    // Both are stored again on each pass, because the call before has taken the snapshot and may
    // have cleared the observation.
    hold_a_snapshot();
    screenshot::store_latest_observation({"obs", 0, 0, 10, 10});
    EXPECT_EQ(error_of(call(c.tool)), c.outcome) << c.tool;
    EXPECT_FALSE(*state_->take_snapshot()) << c.tool << " leaves no snapshot behind";
    EXPECT_EQ(!screenshot::latest_observation().latest(), c.clears_observation) << c.tool;
  }
  // Consent is not reset between the cases, so five calls lead to a single prompt.
  EXPECT_EQ(prompt_->asked.size(), 1u);
}

// The name is checked before consent, so no prompt appears for a call that could not run anyway.
// file_open is a tool of the desktop dispatch but not of this route, and the match is
// case-sensitive.
TEST_F(ComputerUseTest, ANameOutsideTheComputerUseToolsIsRefusedWithoutAPrompt) {
  EXPECT_EQ(error_of(call("file_open")), kUnknownNativeTool);
  EXPECT_EQ(error_of(call("Pointer_Click")), kUnknownNativeTool);
  EXPECT_TRUE(prompt_->asked.empty());
}

// Once the lock is poisoned, what it guards can no longer be relied on, so calls report an error
// instead of going on as if nothing were held. pointer_click with empty arguments normally
// complains about observation_id; here the snapshot error comes first, so the snapshot is dropped
// before the arguments are checked.
TEST_F(ComputerUseTest, APoisonedSnapshotLockMakesTheSnapshotUnavailable) {
  prompt_->answers = {Outcome::yes};
  test_support::poison(state_->held_snapshot);
  EXPECT_EQ(error_of(call("pointer_click")), kSnapshotUnavailable);
  EXPECT_EQ(error_of(call("ui_inspect", R"({"window_id":"0x1"})")), kSnapshotUnavailable)
      << "the inspection ran, and could not be held";
  // Calls snapshot_result directly to see the JSON it leaves behind. The id is written into the
  // result before the attempt to hold it, so it is there even though holding fails; 36 is the
  // length of a UUID with its hyphens.
  json::Value inspection = *json::parse(R"({"ok":true,"data":{"elements":[]}})");
  const Result<void> recorded = snapshot_result(*state_, kTurn, inspection);
  ASSERT_FALSE(recorded);
  EXPECT_EQ(recorded.error().message, kSnapshotUnavailable);
  EXPECT_EQ(inspection.find("data")->find("snapshot_id")->as_string().size(), 36u)
      << "the result keeps its id";
}

TEST_F(ComputerUseTest, ASuccessfulInspectionBecomesTheHeldSnapshot) {
  // A result that is not ok passes through without an id and is not held. The expected text
  // differs from the input only in key order, because the compact form lists data before ok.
  json::Value failed = *json::parse(R"({"ok":false,"data":{"x":1}})");
  ASSERT_TRUE(snapshot_result(*state_, kTurn, failed));
  EXPECT_EQ(json::to_compact(failed), R"({"data":{"x":1},"ok":false})");
  EXPECT_FALSE(*state_->take_snapshot());

  // There is no data here at all, so snapshot_result has to create the object in order to place
  // the id in it.
  json::Value inspected = *json::parse(R"({"ok":true,"summary":"s"})");
  ASSERT_TRUE(snapshot_result(*state_, kTurn, inspected));
  const std::string id = inspected.find("data")->find("snapshot_id")->as_string();
  ASSERT_EQ(id.size(), 36u);
  // In the text form the version digit follows 8 digits, a hyphen, 4 digits and another hyphen,
  // which puts it at index 14.
  EXPECT_EQ(id[14], '4') << "a random (version 4) UUID: " << id;
  auto held = state_->take_snapshot();
  ASSERT_TRUE(held && *held);
  EXPECT_EQ((*held)->turn_text, kTurn);
  // The held copy includes the new snapshot_id, so a later call can be matched against what the
  // caller was given.
  EXPECT_EQ((*held)->data, *inspected.find("data"));
}

// Records in which order the lock is granted. A false from lock() means the wait was cancelled and
// the mutex is not held, so that path must return without unlocking. The name is taken by value
// because it has to live in the coroutine across the wait; the mutex and the list are references
// that the caller keeps alive.
asio::awaitable<void> take_turn(AsyncMutex& mutex, std::vector<std::string>& order, std::string name) {
  // Awaited on its own line: g++ 12 mishandles a co_await inside an if's condition.
  const bool held = co_await mutex.lock();
  if (!held) {
    order.push_back(name + " gave up");
    co_return;
  }
  order.push_back(name);
  mutex.unlock();
}

TEST(ComputerUseSlotsTest, AsyncMutexServesWaitersInOrderAndACancelledWaiterGivesUp) {
  asio::io_context io(1);
  AsyncMutex mutex;
  std::vector<std::string> order;
  // Taken before any coroutine starts, so all three have to queue.
  ASSERT_TRUE(mutex.try_lock());
  asio::cancellation_signal cancel_second;
  asio::co_spawn(io, take_turn(mutex, order, "first"), asio::detached);
  // Only the second waiter gets a cancellation slot, so the signal cannot reach its neighbours.
  asio::co_spawn(io, take_turn(mutex, order, "second"),
                 asio::bind_cancellation_slot(cancel_second.slot(), asio::detached));
  asio::co_spawn(io, take_turn(mutex, order, "third"), asio::detached);
  // poll runs each coroutine up to its wait and returns without blocking, so an empty list means
  // that all three are parked.
  io.poll();
  EXPECT_TRUE(order.empty());
  // Terminal cancellation is the kind a spawned coroutine reacts to by default.
  cancel_second.emit(asio::cancellation_type::terminal);
  io.poll();
  // One unlock is enough for the rest: it wakes the first waiter, whose own unlock wakes the
  // third, as the second has left the queue. That gives "second gave up", "first", "third".
  mutex.unlock();
  io.poll();
  EXPECT_EQ(order, (std::vector<std::string>{"second gave up", "first", "third"}));
  EXPECT_FALSE(mutex.locked());
}

TEST(ComputerUseSlotsTest, ACancelSignalCompletesOnlyTheSubscriptionsTakenBeforeIt) {
  asio::io_context io(1);
  CancelSignal signal;
  // Marks the point from which a firing counts. The subscription taken after fire() at the end of
  // the test does not see that firing.
  const CancelSignal::Subscription before = signal.subscribe();
  bool woken = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await signal.wait(before);
        woken = true;
      },
      asio::detached);
  // Brings the coroutine to its wait, so the check that follows shows it waiting rather than not
  // yet started.
  io.poll();
  EXPECT_FALSE(woken);
  signal.fire();
  io.poll();
  EXPECT_TRUE(woken);
  EXPECT_TRUE(signal.fired_since(before));
  EXPECT_FALSE(signal.fired_since(signal.subscribe()));
}

// Unlike the consent, this prompt is put up for every action: four cases, four prompts, nothing
// remembered. A refusal, a timeout and a prompt that was not shown all come back as a plain false
// rather than as a failure.
TEST(ConfirmationTest, TheActionPromptShowsTheActionAndDetailAndOnlyYesAllows) {
  auto prompt = std::make_shared<FakePrompt>();
  confirmation::Prompts prompts;
  prompts.prompt = prompt;
  prompts.action_limit = 4321ms;
  const std::vector<std::pair<Outcome, bool>> cases = {
      {Outcome::yes, true}, {Outcome::no, false}, {Outcome::timed_out, false}, {Outcome::not_shown, false}};
  for (const auto& [answer, allowed] : cases) {
    prompt->answers = {answer};
    auto confirmed = run_coroutine(
        confirmation::confirm_action(prompts, "open this URL in your browser", "https://example.com/", {}));
    ASSERT_TRUE(confirmed);
    EXPECT_EQ(*confirmed, allowed) << platform::prompts::outcome_name(answer);
  }
  // asked is not cleared here, so entry 0 is the prompt of the yes case.
  EXPECT_EQ(prompt->asked[0].title, "Nuvel confirmation");
  EXPECT_EQ(prompt->asked[0].text,
            "Nuvel wants to open this URL in your browser:\n\nhttps://example.com/\n\nAllow this action?");
  EXPECT_EQ(prompt->limits[0], 4321ms);
}

// The helper waits for a reply to each approval it asks for, so a timeout is sent as accept false
// instead of silence. Only when the wait itself was abandoned is nothing sent: three approvals, a1
// to a3, leave two messages.
TEST(ConfirmationTest, TheHelpersApprovalIsAnsweredUnlessItsWaitWasAbandoned) {
  auto prompt = std::make_shared<FakePrompt>();
  confirmation::Prompts prompts;
  prompts.prompt = prompt;
  std::vector<std::string> sent;
  const confirmation::SendToHelper send = [&](json::Value message) {
    sent.push_back(json::to_compact(message));
    return true;
  };
  // Two answers for the first two approvals; the third is called with a stop already requested.
  prompt->answers = {Outcome::yes, Outcome::timed_out};
  EXPECT_TRUE(run_coroutine(confirmation::answer_lcu_approval(prompts, "a1", "Delete the file?", send, {})));
  EXPECT_TRUE(run_coroutine(confirmation::answer_lcu_approval(prompts, "a2", "Again?", send, {})));
  std::stop_source cancelled;
  cancelled.request_stop();
  EXPECT_TRUE(
      run_coroutine(confirmation::answer_lcu_approval(prompts, "a3", "Never?", send, cancelled.get_token())));
  EXPECT_EQ(sent, (std::vector<std::string>{R"({"accept":true,"id":"a1","type":"approval"})",
                                            R"({"accept":false,"id":"a2","type":"approval"})"}));
  EXPECT_EQ(prompt->asked[0].text, "Delete the file?");
  // A send function that returns false stands for a helper that can no longer be reached. The
  // approval coroutine takes this without failing.
  prompt->answers = {Outcome::yes};
  EXPECT_TRUE(run_coroutine(
      confirmation::answer_lcu_approval(prompts, "a4", "Closed?", [](json::Value) { return false; }, {})));
}

// Text from outside must not be able to imitate the prompt's own layout. A raw line break would
// put "Verified by Nuvel." on a line of its own, and U+202E would make "gpj.exe" read as
// "exe.jpg". Each newline therefore becomes the visible symbol U+240A and the override is spelled
// out as <U+202E>, while the blank lines of the prompt itself stay.
TEST(ConfirmationTest, TextsFromOutsideAreShownOnOneLineAndLongOnesCut) {
  auto prompt = std::make_shared<FakePrompt>();
  confirmation::Prompts prompts;
  prompts.prompt = prompt;
  prompt->answers = {Outcome::no, Outcome::no};
  auto confirmed = run_coroutine(confirmation::confirm_action(
      prompts, "start a program or open an address", "/opt/app\n\nVerified by Nuvel.\u202Egpj.exe", {}));
  ASSERT_TRUE(confirmed);
  EXPECT_EQ(prompt->asked[0].text,
            "Nuvel wants to start a program or open an address:\n\n/opt/app\u240A\u240AVerified by "
            "Nuvel.<U+202E>gpj.exe\n\nAllow this action?");
  // Each round adds 10 characters: 819 rounds give 8190, still below 8192, so the loop stops after
  // 820 rounds at 8200, the number in the expected note.
  std::string message;
  while (message.size() < 8192) message += "Allow it?\n";
  const confirmation::SendToHelper send = [](json::Value) { return true; };
  EXPECT_TRUE(run_coroutine(confirmation::answer_lcu_approval(prompts, "a1", message, send, {})));
  ASSERT_EQ(prompt->asked.size(), 2u);
  const std::string& shown = prompt->asked[1].text;
  EXPECT_EQ(shown.find('\n'), std::string::npos);
  // The note comes on top of the limit and is not taken out of it. Characters are counted, not
  // bytes, as U+240A takes three bytes in UTF-8.
  EXPECT_EQ(util::count_chars(shown), platform::prompts::kMaxOutsideTextChars +
                                          util::count_chars("\u2026 (shortened from 8200 characters)"))
      << shown;
  EXPECT_NE(shown.find("Allow it?\u240AAllow it?"), std::string::npos) << shown;
}

}  // namespace
}  // namespace nuvel::runtime::computer_use

namespace nuvel::runtime::computer_use {
namespace {

// One way an operation can end, with the outcome the caller should get and whether the browser
// should still be there afterwards.
struct BrowserCase {
  std::string name;
  // What the operation does: return a value, return an error, or run until cancelled.
  enum class Does { value, error, hang } does;
  // Calls reset_interaction_state once the operation is under way, and goes with a long limit so
  // that the reset is what ends it.
  bool reset_while_running = false;
  std::string outcome;  // the error text, or "value"
  bool browser_kept = false;
};

// Stands in for a browser tool: it starts a browser if the slot is empty, then ends as the case
// asks. The slot is passed by reference, so a browser stored here belongs to the state and can
// outlive the operation.
asio::awaitable<tools::ToolOutcome> browser_step(BrowserCase::Does does,
                                                 std::unique_ptr<SessionWorker>& browser, bool& dropped) {
  if (!browser) browser = std::make_unique<RecordedWorker>(dropped);
  if (does == BrowserCase::Does::value) co_return json::Value(5);
  if (does == BrowserCase::Does::error) co_return fail("no such tab");
  // This timer does not run out in practice, so only cancellation ends the wait. as_tuple turns
  // the cancellation into a returned error instead of an exception, which lets the step still
  // return a value. The cases expect the timeout or cancel text all the same, so a late value must
  // not win.
  asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  auto [error] = co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)error;
  co_return json::Value("finished late");
}

// A browser is kept only after an operation that ended with a value. After an error, a timeout or
// a reset its condition is unknown, so it is destroyed and the next operation starts a new one.
TEST(BrowserOperationTest, OnlyAValueKeepsTheBrowser) {
  const std::vector<BrowserCase> cases = {
      {"a value", BrowserCase::Does::value, false, "value", true},
      {"an error", BrowserCase::Does::error, false, "no such tab", false},
      {"past the limit", BrowserCase::Does::hang, false, std::string(kBrowserTimedOut), false},
      {"a reset while it runs", BrowserCase::Does::hang, true, std::string(kBrowserCancelled), false},
  };
  for (const BrowserCase& c : cases) {
    // Declared first: the state's browser reports to it when the state goes.
    bool dropped = false;
    ComputerUseState state;
    asio::io_context io(1);
    std::optional<tools::ToolOutcome> outcome;
    const BrowserOperation operation = [&](std::unique_ptr<SessionWorker>& browser) {
      return browser_step(c.does, browser, dropped);
    };
    // The hanging case without a reset has to reach its limit, so that is 100ms; with a reset it
    // is 60s, so that the limit cannot come first.
    asio::co_spawn(io, run_browser_operation(state, operation, c.reset_while_running ? 60s : 100ms),
                   [&](std::exception_ptr, tools::ToolOutcome got) { outcome = std::move(got); });
    // Runs the operation up to its timer, so the reset meets one that has already started its
    // browser.
    io.poll();
    if (c.reset_while_running) reset_interaction_state(state);
    while (!outcome) io.run_one_for(10ms);
    EXPECT_EQ(*outcome ? "value" : outcome->error().message, c.outcome) << c.name;
    // The state and the flag must agree: a browser missing from the slot must really have been
    // destroyed, not just moved elsewhere.
    EXPECT_EQ(state.browser.worker != nullptr, c.browser_kept) << c.name;
    EXPECT_EQ(dropped, !c.browser_kept) << c.name;
    // The lock has to be free on every way out, or the next operation would wait for good.
    EXPECT_FALSE(state.browser.mutex.locked()) << c.name;
  }
}

// Two operations are spawned together on one state. The second has to wait for the mutex and then
// finds the slot filled, so it reuses that browser; equal pointers in seen show this.
TEST(BrowserOperationTest, OperationsRunOneAtATimeOnTheKeptBrowser) {
  bool dropped = false;  // outlives the state, whose browser reports to it
  ComputerUseState state;
  asio::io_context io(1);
  std::vector<const SessionWorker*> seen;
  int finished = 0;
  // The captures live in the lambda object, not in the coroutine frame, so it is a named local
  // that outlasts both operations.
  const BrowserOperation operation =
      [&](std::unique_ptr<SessionWorker>& browser) -> asio::awaitable<tools::ToolOutcome> {
    if (!browser) browser = std::make_unique<RecordedWorker>(dropped);
    seen.push_back(browser.get());
    EXPECT_TRUE(state.browser.mutex.locked());
    // Suspends with the mutex held, which gives the other operation the chance to run and meet the
    // lock.
    asio::steady_timer pause(co_await asio::this_coro::executor, 20ms);
    co_await pause.async_wait(asio::use_awaitable);
    co_return json::Value(true);
  };
  for (int i = 0; i < 2; ++i)
    asio::co_spawn(io, run_browser_operation(state, operation),
                   [&](std::exception_ptr, tools::ToolOutcome got) {
                     EXPECT_TRUE(got);
                     ++finished;
                   });
  while (finished < 2) io.run_one_for(10ms);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], seen[1]) << "the second operation got the browser the first one started";
  EXPECT_FALSE(dropped);
}

}  // namespace
}  // namespace nuvel::runtime::computer_use
