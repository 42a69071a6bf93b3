// The worker's requests over a fake accessibility tree: what an inspection lists and where its walk stops,
// how an action finds its element again and refuses a changed one, and where a batch stops.
#include "ui_worker/ui_requests.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "doubles/platform/ui_automation/fake_accessibility_tree.hpp"

namespace nuvel::ui_worker {
namespace {

namespace ui = platform::ui_automation;

using ui::FakeAutomation;
using ui::FakeElement;
using ui::FakeNode;

// Sends requests to handle_request over an accessibility tree held in memory, then compares the
// JSON that comes back and the actions the nodes recorded. UiRequestsTest builds a form with
// controls that are listed or left out for different reasons; its act() inspects first and turns
// the listed record into a request, so a test can change the tree between recording and acting.
// SearchPlayTest builds a results page and runs search_play on it. Some tests call SetUp() again
// for an unaltered tree, which replaces the child nodes, so node pointers copied before that no
// longer belong to the tree.
ui::ElementInfo control(std::string id, std::string name, std::string type) {
  ui::ElementInfo info;
  info.runtime_id = std::move(id);
  info.name = std::move(name);
  info.control_type = std::move(type);
  info.enabled = true;
  info.offscreen = false;
  // Both positions end in a half to pin down the rounding: 10.5 must become 10 and 11.5 must
  // become 12, where rounding halves up would give 11 and 12.
  info.bounds = ui::Bounds{10.5, 11.5, 100, 30};
  return info;
}

std::shared_ptr<FakeNode> node(ui::ElementInfo info) {
  auto n = std::make_shared<FakeNode>();
  n->info = std::move(info);
  return n;
}

// Bad JSON is recorded as a test failure and yields a default value, so an empty result is never
// dereferenced.
json::Value parse(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value();
}

// Without an error string the whole result is returned as JSON, so a failed comparison shows what
// came back instead.
std::string error_of(const json::Value& result) {
  const json::Value* error = result.find("error");
  return error && error->is_string() ? error->as_string() : json::to_compact(result);
}

class UiRequestsTest : public ::testing::Test {
 protected:
  // Tests also call this in the middle of their run. The root gets new children and the three node
  // members point to them, so flags and recorded actions start afresh, while refused_pid_ keeps
  // its value.
  void SetUp() override {
    automation_.root->info = control("4242.0", "Accessible Form", "ControlType.Window");
    auto button = node(control("4242.1", "Press me", "ControlType.Button"));
    button->info.can_invoke = true;
    button->info.focusable = true;
    auto field = node(control("4242.2", "Name", "ControlType.Edit"));
    field->info.automation_id = "name_field";
    field->info.can_set_value = true;
    field->info.focusable = true;
    auto secret = node(control("4242.3", "Secret", "ControlType.Edit"));
    secret->info.password = true;
    // The child has a name and would be listed by itself, so its absence shows that the walk does
    // not go below a password field.
    secret->children.push_back(node(control("4242.9", "inside the password field", "ControlType.Text")));
    auto hidden = node(control("4242.4", "Hidden", "ControlType.Button"));
    hidden->info.offscreen = true;
    auto box = node(control("4242.5", "Remember me", "ControlType.CheckBox"));
    box->info.can_toggle = true;
    // A rectangle with an infinite edge has no usable coordinates. The box must still be listed,
    // with null bounds.
    box->info.bounds = ui::Bounds{std::numeric_limits<double>::infinity(), 0, 0, 0};
    auto blank = node(control("4242.6", "", "ControlType.Pane"));  // no name, no action: not listed
    auto vanished = node(control("4242.7", "Vanished", "ControlType.Button"));
    vanished->gone = true;
    automation_.root->children = {button, field, secret, hidden, box, blank, vanished};
    button_ = button;
    field_ = field;
    box_ = box;
  }

  // The predicate reads refused_pid_ at the time of the request, so a test can change the refused
  // owner between two runs.
  json::Value run(const json::Value& request, WalkLimits limits = {}) {
    return handle_request(
        request, automation_, [this](pid_t pid) { return pid == refused_pid_; }, limits);
  }

  // The argument is raw JSON for a whole member, key included, and is pasted before the closing
  // brace. The default null query filters nothing.
  json::Value inspect(std::string query_member = R"("query":null)") {
    return run(parse(R"({"operation":"inspect","window_id":"0xabc",)" + query_member + "}"));
  }

  // The act request for the element as the inspection recorded it.
  json::Value act(const std::string& element_id, std::string action, std::optional<std::string> text = {}) {
    // The record is taken from the tree as it is now; whatever a test changes after this call
    // makes it stale.
    const json::Value listed = inspect();
    // Stays at its default if the inspection does not list the element, so callers must name a
    // listed one.
    json::Value record;
    for (const json::Value& e : listed.find("data")->find("elements")->as_array())
      if (e.find("element_id")->as_string() == element_id) record = e;
    json::Value target = json::Object{};
    target.set("window_id", "0xabc");
    target.set("pid", 4242);
    target.set("element", record);
    json::Value request = json::Object{};
    request.set("operation", "act");
    request.set("target", target);
    request.set("action", std::move(action));
    // The text member is present in either case: null when no text was given, which differs from
    // an empty string.
    request.set("text", text ? json::Value(*text) : json::Value());
    return request;
  }

  FakeAutomation automation_;
  // The fake window belongs to process 4242, so 1 refuses nothing until a test sets another value.
  pid_t refused_pid_ = 1;
  // The same nodes as in the tree, not copies: a change made through them is seen by the next
  // request, and they show which actions arrived.
  std::shared_ptr<FakeNode> button_, field_, box_;
};

TEST_F(UiRequestsTest, AnInspectionListsTheVisibleControlsWithTheirRecords) {
  const json::Value result = inspect();
  EXPECT_EQ(*result.find("ok"), json::Value(true));
  EXPECT_EQ(*result.find("summary"), json::Value("Read Windows UI controls."));
  const json::Value& data = *result.find("data");
  EXPECT_EQ(*data.find("status"), json::Value("observed"));
  EXPECT_EQ(*data.find("effect"), json::Value("none"));
  EXPECT_EQ(*data.find("window_id"), json::Value("0xabc"));
  EXPECT_EQ(*data.find("pid"), json::Value(4242));
  EXPECT_EQ(*data.find("truncated"), json::Value(false));
  std::vector<std::string> ids;
  for (const json::Value& e : data.find("elements")->as_array())
    ids.push_back(e.find("element_id")->as_string());
  // Not the password field nor what is inside it, not the off-screen button, not the unnamed pane without
  // actions, and not the element that vanished while it was read.
  EXPECT_EQ(ids, (std::vector<std::string>{"4242.0", "4242.1", "4242.2", "4242.5"}));
  EXPECT_EQ(json::to_compact(data.find("elements")->as_array()[1]),
            R"({"actions":["focus","invoke"],"automation_id":"","bounds":[10,12,100,30],"control_type":)"
            R"("ControlType.Button","element_id":"4242.1","enabled":true,"name":"Press me"})")
      << "coordinates round half to even";
  EXPECT_EQ(*data.find("elements")->as_array()[3].find("bounds"), json::Value()) << "an infinite rectangle";
}

TEST_F(UiRequestsTest, AQueryMatchesNameOrAutomationIdIgnoringCase) {
  // "PRESS" is only part of "Press me", so a partial match is enough. "NAME_F" can match only the
  // automation id name_field, since the field's name is "Name".
  const struct {
    std::string query;
    std::vector<std::string> ids;
  } cases[] = {{R"("query":"PRESS")", {"4242.1"}},
               {R"("query":"NAME_F")", {"4242.2"}},
               {R"("query":"nothing like it")", {}}};
  for (const auto& c : cases) {
    const json::Value result = inspect(c.query);
    std::vector<std::string> ids;
    for (const json::Value& e : result.find("data")->find("elements")->as_array())
      ids.push_back(e.find("element_id")->as_string());
    EXPECT_EQ(ids, c.ids) << c.query;
    EXPECT_EQ(*result.find("data")->find("truncated"), json::Value(false)) << c.query << ": no limit was hit";
  }
}

TEST_F(UiRequestsTest, TheWalkStopsAtItsLimitsAndSaysSo) {
  // The root and the list have names and are listed too, so 40 elements are these two and 38 of
  // the 600 items.
  auto wide = node(control("4242.100", "List", "ControlType.List"));
  for (int i = 0; i < 600; ++i)
    wide->children.push_back(
        node(control("4242." + std::to_string(1000 + i), "Item", "ControlType.ListItem")));
  automation_.root->children = {wide};
  const json::Value forty = inspect();
  EXPECT_EQ(forty.find("data")->find("elements")->as_array().size(), 40u);
  EXPECT_EQ(*forty.find("data")->find("truncated"), json::Value(true));

  WalkLimits few;
  // Every node here is listable, so ten visited nodes give ten elements: the root, the list and
  // eight items.
  few.max_visited = 10;
  const json::Value ten = run(parse(R"({"operation":"inspect","window_id":"0xabc","query":null})"), few);
  EXPECT_EQ(ten.find("data")->find("elements")->as_array().size(), 10u);
  EXPECT_EQ(*ten.find("data")->find("truncated"), json::Value(true));
}

TEST_F(UiRequestsTest, RefusedOwnersAndUnknownWindowsAndOperations) {
  refused_pid_ = 4242;
  EXPECT_EQ(error_of(inspect()), "Nuvel and approval windows cannot be controlled.");
  // Back to a harmless owner, so that the errors below come from the request itself and not from
  // the refusal.
  refused_pid_ = 1;
  // 0xdead is well formed but names no window; 0xzz below cannot be parsed at all. The two have
  // separate messages.
  EXPECT_EQ(error_of(run(parse(R"({"operation":"inspect","window_id":"0xdead","query":null})"))),
            "window_id no longer refers to a live window");
  EXPECT_EQ(error_of(run(parse(R"({"operation":"inspect","window_id":"0xzz","query":null})"))),
            "window_id must be a hexadecimal HWND");
  EXPECT_EQ(error_of(run(parse(R"({"operation":"delete"})"))), "Unsupported UI operation.");
}

// An approval prompt's toolkit may be the very thing that hangs the bus: its window is refused from the
// window system's owner alone, before its tree is opened.
TEST_F(UiRequestsTest, ARefusedOwnersWindowIsNeverOpened) {
  refused_pid_ = 4242;
  // Written by hand because act() inspects first, and with the owner refused there would be no
  // record to take.
  const std::string act =
      R"({"operation":"act","action":"invoke","text":null,"target":{"window_id":"0xabc","pid":4242,)"
      R"("element":{"element_id":"4242.1","name":"Press me","automation_id":"",)"
      R"("control_type":"ControlType.Button","actions":["invoke"]}}})";
  for (const std::string& request :
       {std::string(R"({"operation":"inspect","window_id":"0xabc","query":null})"), act,
        std::string(R"({"operation":"search_play","window_id":"0xabc","query":"x","settled":true})")}) {
    EXPECT_EQ(error_of(run(parse(request))), "Nuvel and approval windows cannot be controlled.") << request;
    // The counter lives in the fixture and is not reset in the loop, so zero covers the requests
    // made so far, not just the last one.
    EXPECT_EQ(automation_.opened, 0u) << request;
  }
  EXPECT_TRUE(button_->performed.empty());
}

TEST_F(UiRequestsTest, AnActionReachesTheRecordedElement) {
  const json::Value pressed = run(act("4242.1", "invoke"));
  EXPECT_EQ(json::to_compact(pressed),
            R"({"data":{"effect":"dispatched","status":"accepted_unverified"},"ok":true,)"
            R"("summary":"UI action dispatched; inspect the result."})");
  // The fake records the action, a space and the text, so an action without text leaves a trailing
  // space.
  EXPECT_EQ(button_->performed, (std::vector<std::string>{"invoke "}));
  EXPECT_EQ(*run(act("4242.2", "set_value", "hello")).find("ok"), json::Value(true));
  EXPECT_EQ(field_->performed, (std::vector<std::string>{"set_value hello"}));
}

TEST_F(UiRequestsTest, AnActionOnAChangedOrMissingElementIsRefused) {
  // An empty error marks the one change that must not matter: the control type is compared without
  // regard to case. The changed elements share one message, while a vanished element and a refusal
  // by the toolkit have their own.
  const struct {
    std::string name;
    // The lambdas look up button_ when they are called, so they change the node made by the latest
    // SetUp().
    std::function<void()> change;
    std::string error;
  } cases[] = {
      {"renamed", [&] { button_->info.name = "Press me now"; },
       "The UI element has changed or is unavailable. Inspect again."},
      {"disabled", [&] { button_->info.enabled = false; },
       "The UI element has changed or is unavailable. Inspect again."},
      {"another control type", [&] { button_->info.control_type = "ControlType.Edit"; },
       "The UI element has changed or is unavailable. Inspect again."},
      {"control type in other case", [&] { button_->info.control_type = "controltype.button"; }, ""},
      {"gone", [&] { button_->gone = true; }, "The element is no longer available. Inspect again."},
      {"toolkit refuses", [&] { button_->refuse_action = true; }, "the toolkit refused the action"},
  };
  for (const auto& c : cases) {
    // Needed for each case: a button left "gone" by the one before would not be listed, and act()
    // would find no record.
    SetUp();
    // The order matters: the record must be taken before the change, or it would already match the
    // changed element.
    const json::Value fresh = act("4242.1", "invoke");
    c.change();
    const json::Value result = run(fresh);
    if (c.error.empty()) {
      EXPECT_EQ(*result.find("ok"), json::Value(true)) << c.name << ": " << json::to_compact(result);
    } else {
      EXPECT_EQ(error_of(result), c.error) << c.name;
    }
  }
  SetUp();
  json::Value moved = act("4242.1", "invoke");
  // The element still matches; only the process id differs from the window's 4242, and that alone
  // must stop the action.
  moved.as_object()["target"].set("pid", 4243);
  EXPECT_EQ(error_of(run(moved)), "The window has changed. Inspect again.");
  // The button offers only focus and invoke, so toggle is refused.
  EXPECT_EQ(error_of(run(act("4242.1", "toggle"))), "The element does not support that action.");
  // SetUp() made this button after the table of cases, so the empty list speaks for the two
  // refusals just above.
  EXPECT_TRUE(button_->performed.empty());
}

TEST_F(UiRequestsTest, ABatchRunsInOrderAndStopsAtTheFirstFailure) {
  const auto batch_of = [](std::vector<json::Value> acts) {
    json::Value request = json::Object{};
    request.set("operation", "batch");
    request.set("actions", json::Array(std::move(acts)));
    return request;
  };
  json::Value missing = act("4242.1", "invoke");
  // No node has this id, so the step fails the same way as one whose element has vanished.
  missing.as_object()["target"].as_object()["element"].set("element_id", "4242.77");

  const json::Value all = run(batch_of({act("4242.2", "set_value", "a"), act("4242.1", "invoke")}));
  EXPECT_EQ(json::to_compact(all),
            R"({"data":{"completed":2,"effect":"dispatched","status":"accepted_unverified"},)"
            R"("ok":true,"summary":"UI actions dispatched; inspect the result."})");

  // The missing element is third. Two steps were completed before it, and failed_index counts from
  // zero, so both numbers are 2.
  const json::Value third = run(
      batch_of({act("4242.2", "set_value", "b"), act("4242.1", "invoke"), missing, act("4242.5", "toggle")}));
  EXPECT_EQ(json::to_compact(third),
            R"({"data":{"completed":2,"effect":"dispatched","failed_index":2,"status":"partial_failure"},)"
            R"("error":"The element is no longer available. Inspect again.","ok":false})");
  EXPECT_TRUE(box_->performed.empty()) << "nothing after the failure runs";

  const json::Value first = run(batch_of({missing, act("4242.1", "invoke")}));
  // With a failure at the very first step nothing is known to have been dispatched, so the effect
  // is "unknown" rather than "dispatched".
  EXPECT_EQ(*first.find("data")->find("effect"), json::Value("unknown"));
  EXPECT_EQ(*first.find("data")->find("completed"), json::Value(0));

  // Zero and nine actions lie just outside the allowed range of 1 to 8.
  EXPECT_EQ(error_of(run(batch_of({}))), "Expected 1 to 8 UI actions.");
  EXPECT_EQ(error_of(run(batch_of(std::vector<json::Value>(9, act("4242.1", "invoke"))))),
            "Expected 1 to 8 UI actions.");
  // One entry is within the size limits, so it is the kind of operation that gets this batch
  // refused.
  EXPECT_EQ(error_of(run(batch_of({parse(R"({"operation":"inspect","window_id":"0xabc","query":null})")}))),
            "Only UI actions may be grouped.");
}

// The music app's search page: a search box, two results tables, Play buttons of every kind.
class SearchPlayTest : public ::testing::Test {
 public:  // the cases of a table change the page through a reference to the fixture
  void SetUp() override {
    automation_.root->info = control("4242.0", "Spotify", "ControlType.Window");
    box_ = node(control("4242.1", "Search", "ControlType.ComboBox"));
    // The query is compared with this value, which the search box shows, and not with its name.
    box_->value = "Back in Black";
    lower_ = results_table("4242.20", 400);
    upper_ = results_table("4242.30", 100);
    // The lower table comes first in the tree on purpose: taking the first table found would press
    // the wrong button. Only the tops, 100 against 400, tell which is upper.
    automation_.root->children = {box_, lower_, upper_};
  }

  // Builds table, song row and Play button, one inside the other. The button sits 20 below the
  // table's top, at 120 for the upper table and 420 for the lower.
  std::shared_ptr<FakeNode> results_table(const std::string& id, double top) {
    auto table = node(control(id, "Search results", "ControlType.Table"));
    table->info.bounds = ui::Bounds{0, top, 600, 200};
    auto song = node(control(id + "1", "Back in Black AC DC Song", "ControlType.DataItem"));
    auto play = node(control(id + "2", "Play Back in Black by AC/DC", "ControlType.Button"));
    play->info.can_invoke = true;
    play->info.bounds = ui::Bounds{10, top + 20, 30, 30};
    song->children = {play};
    table->children = {song};
    return table;
  }

  // No owner is refused here and the walk limits are the defaults, so the outcome depends on the
  // page, the query and the settled flag.
  json::Value look(bool settled, std::string query = "Back in Black") {
    json::Value request = json::Object{};
    request.set("operation", "search_play");
    request.set("window_id", "0xabc");
    request.set("query", query);
    request.set("settled", settled);
    return handle_request(request, automation_, [](pid_t) { return false; });
  }

  // Gives the step if there is one and the error otherwise, so a test can compare either outcome
  // as one string.
  std::string step_of(const json::Value& result) {
    const json::Value* data = result.find("data");
    const json::Value* step = data ? data->find("step") : nullptr;
    return step && step->is_string() ? step->as_string() : error_of(result);
  }

  // Relies on the nesting made by results_table: the first row's first child.
  std::shared_ptr<FakeNode> play_of(const std::shared_ptr<FakeNode>& table) {
    return table->children[0]->children[0];
  }

  FakeAutomation automation_;
  std::shared_ptr<FakeNode> box_, lower_, upper_;
};

TEST_F(SearchPlayTest, ThePageMustShowTheQueryExactlyBeforeItIsRead) {
  // The query matches here, so only the missing settled flag holds the look back.
  EXPECT_EQ(step_of(look(false)), "page_settling");
  // Another letter case counts as a different query, and so does a second space below, even when
  // the caller says the page has settled.
  EXPECT_EQ(step_of(look(false, "back in black")), "page_not_shown");
  EXPECT_EQ(step_of(look(true, "Back in  Black")), "page_not_shown");
  EXPECT_TRUE(play_of(upper_)->performed.empty());
}

TEST_F(SearchPlayTest, TheFirstPlayButtonOfTheUpperTableIsInvoked) {
  EXPECT_EQ(step_of(look(true)), "invoked");
  EXPECT_EQ(play_of(upper_)->performed, std::vector<std::string>{"invoke "});
  EXPECT_TRUE(play_of(lower_)->performed.empty());
}

TEST_F(SearchPlayTest, WhatStopsALook) {
  struct Case {
    // Takes the fixture as an argument, so each change applies to the nodes that SetUp() has just
    // made.
    std::function<void(SearchPlayTest&)> change;
    std::string error;
  };
  // The first two cases alter both tables, since one intact table could still be found. The others
  // spoil only the upper one and still expect an error, so there is no falling back to the lower
  // table. "Playlist" begins with "Play" and yet must not pass for a Play button.
  const std::vector<Case> cases = {
      {[](SearchPlayTest& t) { t.upper_->info.name = t.lower_->info.name = "Results"; },
       "Spotify did not expose its Search results control."},
      {[](SearchPlayTest& t) { t.upper_->info.offscreen = t.lower_->info.offscreen = true; },
       "Spotify did not expose its Search results control."},
      {[](SearchPlayTest& t) {
         // The row and its button both change, so that no name in the upper table mentions the
         // query any more.
         t.upper_->children[0]->info.name = "Highway to Hell";
         t.play_of(t.upper_)->info.name = "Play Highway to Hell";
       },
       "Spotify is still loading results for the requested search."},
      {[](SearchPlayTest& t) { t.play_of(t.upper_)->info.enabled = false; },
       "Spotify did not expose an enabled Play result."},
      {[](SearchPlayTest& t) { t.play_of(t.upper_)->info.name = "Playlist"; },
       "Spotify did not expose an enabled Play result."},
      {[](SearchPlayTest& t) { t.play_of(t.upper_)->info.can_invoke = false; },
       "Spotify's Play result did not support Invoke: The element cannot be invoked."},
      {[](SearchPlayTest& t) {
         // An empty rectangle counts as not visible even though the button is not marked
         // off-screen.
         t.play_of(t.upper_)->info.bounds = ui::Bounds{0, 0, 0, 0};
       },
       "Spotify did not expose a visible Play result."},
      {[](SearchPlayTest& t) { t.play_of(t.upper_)->refuse_action = true; },
       "Could not invoke Spotify's Play control: the toolkit refused the action"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SetUp();
    cases[i].change(*this);
    EXPECT_EQ(step_of(look(true)), cases[i].error) << "case " << i;
  }
  SetUp();
  // A well-formed handle that matches no window: the general message comes back with the search's
  // own words in front.
  json::Value request =
      parse(R"({"operation":"search_play","window_id":"0xdef","query":"x","settled":true})");
  EXPECT_EQ(error_of(handle_request(request, automation_, [](pid_t) { return false; })),
            "Could not inspect Spotify's window: window_id no longer refers to a live window");
}

TEST(UiRequestsFailureTest, AnErrorIsCutToItsFirst500Characters) {
  const std::string long_text(600, 'e');
  // Exactly 500 of the 600 characters remain, with no ellipsis or other mark added at the cut.
  EXPECT_EQ(error_of(failure(long_text)), std::string(500, 'e'));
}

}  // namespace
}  // namespace nuvel::ui_worker
