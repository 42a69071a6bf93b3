// The pointer and keyboard tools against a fake input and fake window checks: every argument is checked
// before any input (or focus) happens, the batches are the ones the tools promise, and nothing stays
// pressed when a batch is carried out only in part or a button's release is refused.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/tools/confirmation/input_interlock.hpp"
#include "agent/tools/direct/direct_input/input.hpp"
#include "agent/tools/direct/direct_tools/direct_tools.hpp"
#include "agent/vision/screenshot/screenshot.hpp"
#include "doubles/platform/input/fake_input.hpp"
#include "support/system_words.hpp"
#include "testing/run_coroutine.hpp"

namespace nuvel::runtime::direct_input {
namespace {

using platform::input::Button;
using platform::input::FakeInput;
using platform::input::FakeInputState;
using test_support::run_coroutine;

// SetUp stores the observation under this id, and pointer arguments must name the same one; any
// other id is refused as stale.
constexpr std::string_view kObservation = "11111111-2222-4333-8444-555555555555";

// In both helpers `up` false is the press and true the release, so an expected batch reads as
// pairs of false and true.
InputEvent key(VirtualKey virtual_key, bool up) { return InputEvent::virtual_key_event(virtual_key, up); }
InputEvent button(Button which, bool up) { return InputEvent::button_event(which, up); }

json::Value parse(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value();
}

// Runs the tools against fakes that share `state_`: the injector records into it, and tests set
// its limits and errors before a call. The counters run on through a whole test and are not reset
// between two calls of run().
class InputToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The observed area lies left of the origin, 1920 by 1080 from (-1920, 0), so the tests also
    // cover negative screen coordinates.
    screenshot::store_latest_observation({std::string(kObservation), -1920, 0, 1920, 1080});
    // Every opening makes a new FakeInput over the same state, so what one tool call sent can
    // still be read after its injector is gone.
    services_.open_input = [this]() -> Result<std::shared_ptr<InputInjector>> {
      return std::shared_ptr<InputInjector>(std::make_shared<FakeInput>(state_));
    };
    // The count shows whether a call got as far as its window check; a call refused earlier must
    // leave it at 0.
    services_.check_input_target = [this]() -> Result<direct_tools::WindowHandle> {
      ++target_checks_;
      return direct_tools::WindowHandle{kTarget};
    };
    // The point itself is ignored: wherever the pointer goes, the window under it is
    // `window_under_`, which a test may change.
    services_.check_point = [this](screenshot::ScreenPoint) -> Result<direct_tools::WindowHandle> {
      return direct_tools::WindowHandle{window_under_};
    };
    // Foreground changes are tied to the number of the read and not to time. With
    // `change_foreground_at_` at 4, reads 1 to 3 give kTarget and the fourth and later ones
    // kOther, so a tool that adds or drops a read shifts the point at which these tests interrupt
    // it.
    services_.foreground_window = [this] {
      std::lock_guard lock(state_->mutex);
      ++foreground_reads_;
      if (change_foreground_at_ && foreground_reads_ >= *change_foreground_at_) return kOther;
      return kTarget;
    };
  }
  // The latest observation is kept outside the fixture and would otherwise still be there for the
  // next test.
  void TearDown() override { screenshot::clear_latest_observation(); }

  // Runs one tool call to its end. A coroutine that did not finish becomes an ordinary tool
  // failure, so tests have a single kind of result to check.
  tools::ToolOutcome run(std::string name, std::string_view arguments) {
    auto outcome = run_coroutine(execute_input_tool(services_, std::move(name), parse(arguments)));
    return outcome ? std::move(*outcome) : tools::ToolOutcome(fail("the tool did not finish"));
  }

  // Returns a copy taken under the lock, so the caller can compare it without holding the mutex.
  std::vector<InputEvent> events() {
    std::lock_guard lock(state_->mutex);
    return state_->events;
  }

  static constexpr direct_tools::WindowHandle kTarget = 0x1234;
  static constexpr direct_tools::WindowHandle kOther = 0x5678;
  std::shared_ptr<FakeInputState> state_ = std::make_shared<FakeInputState>();
  InputServices services_;
  std::atomic<int> target_checks_ = 0;
  direct_tools::WindowHandle window_under_ = kTarget;
  // From this read of the foreground on, another window is in front.
  std::optional<int> change_foreground_at_;
  int foreground_reads_ = 0;
};

// Each row breaks one rule and expects the exact message. The delta 4294967416 is 2^32 + 120: cut
// to 32 bits it would become a harmless looking 120, so the range has to be checked before the
// value is narrowed.
TEST_F(InputToolsTest, EveryArgumentIsCheckedBeforeAnyInputOrFocus) {
  const std::string id = R"("observation_id":")" + std::string(kObservation) + R"(")";
  const struct {
    const char* tool;
    std::string arguments;
    const char* error;
  } cases[] = {
      {"pointer_click", "{" + id + R"(,"y":0.5})", "x is required"},
      {"pointer_click", R"({"x":0.5,"y":0.5})",
       "observation_id must be a non-empty string of at most 128 characters"},
      {"pointer_move", "{" + id + R"(,"x":1.2,"y":0.5})",
       "pointer coordinates must be finite normalized values from 0 to 1"},
      {"pointer_move", R"({"observation_id":"other","x":0.5,"y":0.5})",
       "the referenced screen observation is stale"},
      {"pointer_scroll", "{" + id + R"(,"x":0.5,"y":0.5})", "pointer_scroll delta is required"},
      {"pointer_scroll", "{" + id + R"(,"x":0.5,"y":0.5,"delta":2.5})", "pointer_scroll delta is required"},
      {"pointer_scroll", "{" + id + R"(,"x":0.5,"y":0.5,"delta":4294967416})",
       "pointer_scroll delta is outside the signed 32-bit range"},
      {"pointer_drag", "{" + id + R"(,"start_x":0.1,"start_y":0.1,"end_x":0.5})", "end_y is required"},
      {"keyboard_key", R"({"key":"pageup"})", "keyboard_key received an unsupported key name"},
      {"keyboard_hotkey", R"({"keys":"ctrl+a"})", "keyboard_hotkey keys must be an array"},
      {"keyboard_hotkey", R"({"keys":["ctrl"]})", "keyboard_hotkey requires 2 to 5 keys"},
      {"keyboard_hotkey", R"({"keys":["ctrl",5]})", "keyboard_hotkey contains an unsupported key name"},
      {"keyboard_type", R"({"text":"   "})", "text must be non-empty text of at most 8000 characters"},
      {"keyboard_type", R"({"text":"hi","input_method":"clipboard"})",
       "keyboard_type input_method must be unicode or virtual_keys"},
      {"text_entry", "{" + id + R"(,"y":0.5,"text":"hi"})", "text_entry x is required"},
      // The click and the selection of the text would come first: they are not made.
      {"text_entry",
       "{" + id + R"(,"x":0.5,"y":0.5,"text":"hi","replace_existing":true,"input_method":"ime"})",
       "text_entry input_method must be unicode or virtual_keys"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.arguments);
    const tools::ToolOutcome outcome = run(c.tool, c.arguments);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, c.error);
  }
  // Checked once after the loop, which is enough because the fake state gathers the events and
  // placements of all rows.
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(state_->placements, 0u) << "the pointer never moved";
  EXPECT_EQ(target_checks_, 0) << "nothing was focused";
}

TEST_F(InputToolsTest, AHotkeyIsOneBatchReleasedInReverseOrder) {
  // " Shift " also shows that key names are accepted with blanks around them and in any mix of
  // case.
  const tools::ToolOutcome outcome = run("keyboard_hotkey", R"({"keys":["ctrl"," Shift ","esc"]})");
  ASSERT_TRUE(outcome) << outcome.error().message;
  const std::vector<InputEvent> expected = {key(kVkControl, false), key(kVkShift, false),
                                            key(kVkEscape, false),  key(kVkEscape, true),
                                            key(kVkShift, true),    key(kVkControl, true)};
  EXPECT_EQ(events(), expected);
  EXPECT_EQ(outcome->find("summary")->as_string(), "keyboard_hotkey input was dispatched.");
  EXPECT_EQ(target_checks_, 1);
  // Once input has gone out the screen may have changed, so a later pointer call needs a new
  // observation.
  EXPECT_EQ(screenshot::latest_observation().latest(), std::nullopt) << "the observation is spent";
}

TEST_F(InputToolsTest, AHotkeyCarriedOutInPartLeavesNoModifierHeld) {
  state_->accept_remaining = 2;  // Ctrl and Alt go down, the rest of the batch is refused
  // The refusal happens once only, so the releases sent afterwards get through. Without this flag
  // the fake would go on refusing and the modifiers would stay down.
  state_->refuse_once = true;
  const tools::ToolOutcome refused = run("keyboard_hotkey", R"({"keys":["ctrl","alt","del"]})");
  ASSERT_FALSE(refused);
  // Three presses and three releases make the 6 events. The numbers are those of the refused
  // batch; the releases sent to clean up are not counted in them.
  EXPECT_EQ(refused.error().message, NUVEL_SYSTEM_NAME
            " accepted 2 of 6 input events. Input may have occurred; observe the screen again before "
            "continuing.");
  EXPECT_TRUE(state_->keys_down.empty());
  const std::vector<InputEvent> expected = {key(kVkControl, false), key(kVkMenu, false), key(kVkMenu, true),
                                            key(kVkControl, true)};
  // Del was never accepted, so it gets no release: only keys that went down are let go, Alt before
  // Ctrl.
  EXPECT_EQ(events(), expected) << "released last pressed first";
}

TEST_F(InputToolsTest, AClickHoldsTheButtonAndARefusedReleaseIsTriedAgain) {
  const std::string arguments =
      R"({"observation_id":")" + std::string(kObservation) + R"(","x":0.5,"y":0.5})";
  const tools::ToolOutcome clicked = run("pointer_right_click", arguments);
  ASSERT_TRUE(clicked) << clicked.error().message;
  // The press and the release are two batches with the button held in between, which is why a
  // release can be refused on its own, as in the second half of this test.
  EXPECT_EQ(events(), (std::vector<InputEvent>{button(Button::right, false), button(Button::right, true)}));
  const json::Value& data = *clicked->find("data");
  // (-1920 + 0.5 * 1919, 0.5 * 1079) = (-960.5, 539.5), rounded away from zero.
  EXPECT_EQ(*data.find("requested_x"), json::Value(-961));
  EXPECT_EQ(*data.find("requested_y"), json::Value(540));
  EXPECT_EQ(*data.find("actual_x"), json::Value(-961));
  EXPECT_EQ(target_checks_, 2) << "before the first placement and before the click";

  // The first click spent the observation, so the same arguments would now be refused as stale
  // without a new one.
  screenshot::store_latest_observation({std::string(kObservation), -1920, 0, 1920, 1080});
  state_->events.clear();
  state_->accept_remaining = 1;  // the press goes through, both releases are refused
  const tools::ToolOutcome stuck = run("pointer_click", arguments);
  ASSERT_FALSE(stuck);
  // The message counts the batch that failed, the lone release, so it says 0 of 1 although the
  // press was accepted.
  EXPECT_EQ(stuck.error().message, NUVEL_SYSTEM_NAME
            " accepted 0 of 1 input events. Input may have occurred; observe the screen again before "
            "continuing.");
  // The fake records accepted events only, so both refused releases are absent here.
  EXPECT_EQ(events(), (std::vector<InputEvent>{button(Button::left, false)}));
}

TEST_F(InputToolsTest, APointerThatLandsAwayFromItsTargetFailsTheMove) {
  // Every placement lands 3 pixels to the right of its target. With x 0 and y 1 the target is
  // (-1920, 0 + 1079), so the pointer ends at -1917.
  state_->placement_error = {3, 0};
  const tools::ToolOutcome outcome =
      run("pointer_move", R"({"observation_id":")" + std::string(kObservation) + R"(","x":0,"y":1})");
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message,
            NUVEL_SYSTEM_NAME " moved the pointer to (-1917, 1079) instead of the requested (-1920, 1079)");
}

// Durations are held between 50 and 10000 ms, and one that is missing, fractional or negative
// gives the default of 400 rather than the nearest limit. The 400 ms in 25 steps are 16 ms a step,
// while 10000 ms stop at 120 steps, about 83 ms each.
TEST_F(InputToolsTest, DragPlans) {
  const struct {
    const char* arguments;
    std::uint64_t duration, steps;
  } cases[] = {{R"({"duration_ms":20})", 50, 3},
               {R"({})", 400, 25},
               {R"({"duration_ms":60000})", 10000, 120},
               {R"({"duration_ms":12.5})", 400, 25},
               {R"({"duration_ms":-5})", 400, 25}};
  for (const auto& c : cases) {
    const DragPlan plan = drag_plan(parse(c.arguments));
    EXPECT_EQ(plan.duration_ms, c.duration) << c.arguments;
    EXPECT_EQ(plan.steps, c.steps) << c.arguments;
  }
}

TEST_F(InputToolsTest, UnicodeTypingSendsEachCharacterVirtualKeysStopAtTheFirstItCannotType) {
  const tools::ToolOutcome typed = run("keyboard_type", R"({"text":"a\ud83d\ude00b"})");
  ASSERT_TRUE(typed) << typed.error().message;
  // Unicode typing starts with a tap of Shift before the text. The surrogate pair in the JSON
  // arrives as a single code point, with one press and one release and not one for each half.
  const std::vector<InputEvent> expected = {key(kVkShift, false),
                                            key(kVkShift, true),
                                            InputEvent::text_event(U'a', false),
                                            InputEvent::text_event(U'a', true),
                                            InputEvent::text_event(U'\U0001F600', false),
                                            InputEvent::text_event(U'\U0001F600', true),
                                            InputEvent::text_event(U'b', false),
                                            InputEvent::text_event(U'b', true)};
  EXPECT_EQ(events(), expected);
  EXPECT_EQ(typed->find("data")->find("input_method")->as_string(), "unicode");

  // keyboard_type takes no observation id, so only the recorded events have to be cleared before
  // the second call.
  state_->events.clear();
  const tools::ToolOutcome stopped =
      run("keyboard_type", R"({"text":"B\u00e9c","input_method":"virtual_keys"})");
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message,
            "virtual-key text input cannot represent one or more requested characters; use unicode input. "
            "Input may have occurred; observe the screen again before continuing.");
  // Virtual keys type a capital as its key inside a held Shift, and there is no Shift tap in
  // front. The text is not checked as a whole first: "B" goes out, the accented letter ends the
  // call and "c" is never reached.
  const std::vector<InputEvent> capital_b = {key(kVkShift, false), InputEvent::key_code_event(0x42, false),
                                             InputEvent::key_code_event(0x42, true), key(kVkShift, true)};
  EXPECT_EQ(events(), capital_b) << "the character before it was typed";
}

TEST_F(InputToolsTest, AForegroundChangeStopsTypingBeforeItsNextCharacter) {
  // Reads: after the check, before the Shift tap, before "a", before "b" (another window is in front by
  // then).
  change_foreground_at_ = 4;
  const tools::ToolOutcome stopped = run("keyboard_type", R"({"text":"abc"})");
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message,
            "the foreground window changed before input; focus and observe the intended window again. Input "
            "may have occurred; observe the screen again before continuing.");
  // The character already begun is complete, with its press and its release; the stop falls
  // between characters, so no key is left down.
  const std::vector<InputEvent> expected = {key(kVkShift, false), key(kVkShift, true),
                                            InputEvent::text_event(U'a', false),
                                            InputEvent::text_event(U'a', true)};
  EXPECT_EQ(events(), expected);
  EXPECT_TRUE(state_->keys_down.empty());
}

TEST_F(InputToolsTest, AForegroundChangeBeforeAnyInputSaysNothingOfInput) {
  // The very first read already shows another window, so nothing has been sent and the message
  // must lack the sentence about input that may have occurred. The test before this one expects
  // that sentence, as events had gone out by then.
  change_foreground_at_ = 1;
  const tools::ToolOutcome stopped = run("keyboard_key", R"({"key":"enter"})");
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message,
            "the foreground window changed before input; focus and observe the intended window again");
  EXPECT_TRUE(events().empty());
}

TEST_F(InputToolsTest, AForegroundChangeDuringADragReleasesTheButton) {
  // Reads: after the check, before the press, before the first step.
  change_foreground_at_ = 3;
  const tools::ToolOutcome stopped =
      run("pointer_drag", R"({"observation_id":")" + std::string(kObservation) +
                              R"(","start_x":0.1,"start_y":0.1,"end_x":0.9,"end_y":0.9,"duration_ms":100})");
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message,
            "the foreground window changed before input; focus and observe the intended window again. Input "
            "may have occurred; observe the screen again before continuing.");
  // The release goes out even though another window is in front: the foreground check stops new
  // input, but must not hold back the release, or the button would stay pressed.
  EXPECT_EQ(events(), (std::vector<InputEvent>{button(Button::left, false), button(Button::left, true)}));
  EXPECT_TRUE(state_->buttons_down.empty());
}

TEST_F(InputToolsTest, TheWindowAClickBringsToTheFrontMayTakeTheSecondClickOfADoubleClick) {
  // The point is over another window, which comes to the front once clicked.
  window_under_ = kOther;
  // Reads: after the first check, after the check before the click, before the first click, before the
  // second.
  change_foreground_at_ = 4;
  // A change of foreground usually ends the call. Here the new front window is the one found under
  // the point, so the second click may go ahead.
  const tools::ToolOutcome clicked = run(
      "pointer_double_click", R"({"observation_id":")" + std::string(kObservation) + R"(","x":0.5,"y":0.5})");
  ASSERT_TRUE(clicked) << clicked.error().message;
  // Two clicks of a press and a release each.
  EXPECT_EQ(events().size(), 4u);
}

TEST_F(InputToolsTest, AFailureAfterAPressSaysThatInputMayHaveOccurred) {
  // The drag's first step lands three pixels away, after the press.
  const std::string arguments = R"({"observation_id":")" + std::string(kObservation) +
                                R"(","start_x":0.1,"start_y":0.1,"end_x":0.9,"end_y":0.9,"duration_ms":50})";
  // Placements stand at 1 once the pointer is at the start of the drag, so the error set here hits
  // the next placement, the first step. The start itself must land exactly, or the drag would fail
  // before its press.
  services_.check_point = [this](screenshot::ScreenPoint) -> Result<direct_tools::WindowHandle> {
    std::lock_guard lock(state_->mutex);
    if (state_->placements == 1) state_->placement_error = {3, 0};
    return kTarget;
  };
  const tools::ToolOutcome failed = run("pointer_drag", arguments);
  ASSERT_FALSE(failed);
  // Only the two ends of the message are compared, as the coordinates between them depend on how
  // the drag is divided into steps.
  EXPECT_TRUE(failed.error().message.starts_with(NUVEL_SYSTEM_NAME " moved the pointer to ("));
  EXPECT_TRUE(failed.error().message.ends_with(
      "). Input may have occurred; observe the screen again before continuing."))
      << failed.error().message;
  EXPECT_EQ(events(), (std::vector<InputEvent>{button(Button::left, false), button(Button::left, true)}));
}

TEST_F(InputToolsTest, NoInputStartsWhileAConfirmationIsOpen) {
  boost::asio::io_context io(1);
  // No input is running, so the turn is granted at once; it stays open for as long as `turn` holds
  // it.
  auto turn = test_support::run_coroutine_on(io, confirmation::input_interlock().begin_confirmation({}));
  ASSERT_TRUE(turn);
  const tools::ToolOutcome refused = run("keyboard_type", R"({"text":"ok\t \n"})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "A Nuvel confirmation is waiting for the user's answer; no input is sent until it is answered.");
  EXPECT_TRUE(events().empty());
  // The interlock is asked before the window check, so a refused call does not even bring a window
  // to the front.
  EXPECT_EQ(target_checks_, 0) << "nothing was focused";
  // Giving the turn back closes the confirmation, and the same tool works again right away.
  turn.reset();
  EXPECT_TRUE(run("keyboard_type", R"({"text":"ok"})"));
}

TEST_F(InputToolsTest, AConfirmationOpensOnlyOnceRunningInputHasStopped) {
  boost::asio::io_context io(1);
  bool granted = false;
  std::size_t events_when_granted = 0;
  // While "b" is about to be typed, a confirmation asks to open.
  services_.foreground_window = [&] {
    // By the reads listed for the typing test above, the third comes just before "a". That
    // character still goes out, and the typing ends before "b".
    if (++foreground_reads_ == 3)
      boost::asio::co_spawn(
          io,
          [&]() -> boost::asio::awaitable<void> {
            const std::stop_token never;
            // `held` keeps the confirmation open until the coroutine ends, so the events are
            // counted while no input may start.
            const auto held = co_await confirmation::input_interlock().begin_confirmation(never);
            granted = true;
            events_when_granted = events().size();
          },
          boost::asio::detached);
    return kTarget;
  };
  // The tool runs on the same `io` as the confirmation, so the waiting coroutine gets to run
  // between the steps of the typing.
  auto outcome = test_support::run_coroutine_on(
      io, execute_input_tool(services_, "keyboard_type", parse(R"({"text":"abc\t \n"})")));
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().message,
            "Input stopped because a Nuvel confirmation is waiting for the user's answer. Input may have "
            "occurred; observe the screen again before continuing.");
  // The confirmation can only be granted once the typing call has given up its input turn, so this
  // also shows that a stopped call does not keep it.
  EXPECT_TRUE(granted);
  // Equal counts mean that no event, not even a release, came after the grant.
  EXPECT_EQ(events_when_granted, events().size()) << "nothing was sent once the confirmation opened";
  const std::vector<InputEvent> expected = {key(kVkShift, false), key(kVkShift, true),
                                            InputEvent::text_event(U'a', false),
                                            InputEvent::text_event(U'a', true)};
  EXPECT_EQ(events(), expected);
}

}  // namespace
}  // namespace nuvel::runtime::direct_input

namespace nuvel::runtime::direct_tools {
namespace {

// The window list through the executor, on the private display: a call that waits on the blocking pool.
TEST(WindowToolsTest, TheWindowListRunsOnTheBlockingPool) {
  if (!std::getenv("NUVEL_TEST_XVFB")) GTEST_SKIP() << "needs the private Xvfb display";
  DirectServices services;
  services.input = direct_input::InputServices{};
  const auto outcome = test_support::run_coroutine(
      execute("window_list", *json::parse(R"({"query":"no such title anywhere"})"), services),
      std::chrono::seconds(10));
  // The outer value tells whether the coroutine finished, the inner one whether the tool
  // succeeded.
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(*outcome) << outcome->error().message;
  // The query matches no title, so the list is empty whatever windows the display has, and the
  // whole text can be compared.
  EXPECT_EQ(json::to_compact(*(*outcome)->find("data")),
            R"({"effect":"none","status":"observed","windows":[]})");
}

}  // namespace
}  // namespace nuvel::runtime::direct_tools
