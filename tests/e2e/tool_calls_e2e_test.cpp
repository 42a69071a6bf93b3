// The backend's tool calls through the real program: the test backend sends `tool.request` and
// `tool.cancel` within a spoken turn, and the development build's scripted desktop tools do what each
// request's arguments say, noting every start, commit, stop and end in an activity file.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/json.hpp"
#include "voice_session_fixture.hpp"

namespace nuvel::e2e {
namespace {

constexpr std::string_view kToolsAllowed = R"(,"desktop_tools":true)";

// One line of the activity file: what happened to which call, and when (steady-clock milliseconds).
struct Activity {
  std::string what;
  std::string call_id;
  long long at_ms = 0;
};

class ToolCallsEndToEndTest : public VoiceSessionFixture {
 protected:
  // The observer writes into this fixture's members, which go before the backend does.
  ~ToolCallsEndToEndTest() override {
    if (backend_) backend_->set_voice_observer({});
  }

  void SetUp() override {
    VoiceSessionFixture::SetUp();
    environment_["NUVEL_TEST_TOOLS"] = activity_path().string();
  }

  fs::path activity_path() const { return *dir_ / "tool-activity.txt"; }

  std::vector<Activity> activity() const {
    std::vector<Activity> all;
    std::istringstream lines(read_file(activity_path()));
    Activity entry;
    while (lines >> entry.what >> entry.call_id >> entry.at_ms) all.push_back(entry);
    return all;
  }

  std::optional<Activity> activity_of(std::string_view what, std::string_view call_id) const {
    for (const Activity& entry : activity())
      if (entry.what == what && entry.call_id == call_id) return entry;
    return std::nullopt;
  }

  bool wait_for_activity(std::string_view what, std::string_view call_id) const {
    const auto deadline = Clock::now() + kTimeout;
    while (Clock::now() < deadline) {
      if (activity_of(what, call_id)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // The tool.result texts the backend received, by call id.
  std::map<std::string, std::vector<json::Value>> results() {
    std::map<std::string, std::vector<json::Value>> by_call;
    for (const std::string& text : texts()) {
      const json::Value message = parsed(text);
      if (text_member(message, "type") == "tool.result")
        by_call[text_member(message, "callId")].push_back(message);
    }
    return by_call;
  }

  std::string turn_id() { return text_member(parsed(texts().at(1)), "turnId"); }

  // When the backend's observer saw the first tool.result; it runs just after the message is recorded.
  std::optional<Clock::time_point> observed_result_at() {
    const auto deadline = Clock::now() + kTimeout;
    while (Clock::now() < deadline) {
      {
        std::lock_guard lock(times_mutex_);
        if (result_at_) return result_at_;
      }
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }

  // Guarded by times_mutex_.
  std::optional<Clock::time_point> result_at_;
};

TEST_F(ToolCallsEndToEndTest, ARequestShowsItsProgressAndIsAnsweredWithItsResult) {
  backend_->add_reply("GET", kConfigPath, config_reply(0, false, kToolsAllowed));
  backend_->add_voice_session(
      kVoicePath,
      ready_then({receive(),
                  send(tool_request("call-1", "file_find",
                                    R"({"work_ms":400,"result":{"ok":true,"summary":"2 files",)"
                                    R"("data":{"files":["a","b"]},"extra":"not for the backend"}})",
                                    5000)),
                  receive(), receive()}));
  backend_->set_voice_observer([this](const testing::VoiceRecord& record) {
    std::lock_guard lock(times_mutex_);
    if (record.kind == "text" && record.bytes.find(R"("type":"tool.result")") != std::string::npos)
      result_at_ = Clock::now();
  });
  start_runtime();
  user("final find my files\n");

  const auto observing = event_where([](const json::Value& e) {
    return type_of(e) == "computer_task_progress" && text_member(*e.find("progress"), "phase") == "observing";
  });
  ASSERT_TRUE(observing);
  const Clock::time_point observing_at = Clock::now();
  const std::optional<Clock::time_point> result_at = observed_result_at();
  ASSERT_TRUE(result_at);
  EXPECT_LT(observing_at, *result_at) << "the progress is shown while the tool works";
  EXPECT_EQ(text_member(*observing->find("progress"), "taskId"), turn_id());
  EXPECT_TRUE(event_where([](const json::Value& e) {
    return type_of(e) == "computer_task_progress" && text_member(*e.find("progress"), "phase") == "planning";
  })) << "once answered, the assistant plans again";

  EXPECT_EQ(results()["call-1"].at(0),
            parsed(R"({"type":"tool.result","turnId":")" + turn_id() +
                   R"(","callId":"call-1","ok":true,"summary":"2 files","data":{"files":["a","b"]}})"));
  EXPECT_NE(log().find("zo_ruda_trace event=tool_result_sent turn_id=" + turn_id() +
                       " call_id=call-1 tool=file_find outcome=succeeded"),
            std::string::npos)
      << log();
  shut_down();
}

struct FailureCase {
  std::string name;
  std::string features;   // appended to the advertised features
  std::string arguments;  // of the call
  std::optional<int> deadline_ms;
  std::string error_pattern;
  enum class Tool { stopped, never_called, answered } tool;
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class FailedCallTest : public ToolCallsEndToEndTest, public ::testing::WithParamInterface<FailureCase> {};

// A failed call is answered with its error, and whatever the tool had not yet done stays undone.
TEST_P(FailedCallTest, IsAnsweredWithItsErrorAndLeavesNoEffect) {
  const FailureCase& c = GetParam();
  backend_->add_reply("GET", kConfigPath, config_reply(0, false, c.features));
  backend_->add_voice_session(
      kVoicePath, ready_then({receive(), send(tool_request("call-1", "web_read", c.arguments, c.deadline_ms)),
                              receive(), receive()}));
  start_runtime();
  user("final read it\n");
  ASSERT_TRUE(results_for(1));
  const json::Value result = results()["call-1"].at(0);
  EXPECT_EQ(*result.find("ok"), json::Value(false));
  const std::string error = text_member(result, "error");
  EXPECT_TRUE(std::regex_match(error, std::regex(c.error_pattern))) << error;
  EXPECT_EQ(result.as_object().size(), 5u) << json::to_compact(result);

  if (c.tool == FailureCase::Tool::stopped) {
    ASSERT_TRUE(wait_for_activity("end", "call-1"));
    // Well past the work the call was given: a stopped worker never commits it later.
    std::this_thread::sleep_for(600ms);
    EXPECT_TRUE(activity_of("stopped", "call-1"));
    EXPECT_FALSE(activity_of("commit", "call-1"));
  } else if (c.tool == FailureCase::Tool::never_called) {
    EXPECT_TRUE(activity().empty()) << read_file(activity_path());
  } else {
    EXPECT_TRUE(activity_of("end", "call-1")) << read_file(activity_path());
  }
  shut_down();
}

INSTANTIATE_TEST_SUITE_P(
    Failures, FailedCallTest,
    ::testing::Values(
        FailureCase{"DeadlinePassed", std::string(kToolsAllowed), R"({"work_ms":500})", 100,
                    // What is left of the 100 ms when the tool starts, less on a loaded machine.
                    R"(Desktop tool exceeded its (100|[1-9]?[0-9]) ms execution deadline\.)",
                    FailureCase::Tool::stopped},
        FailureCase{"DisabledByBackendPolicy", "", R"({})", std::nullopt,
                    "desktop tools are disabled by backend policy", FailureCase::Tool::never_called},
        FailureCase{"ToolError", std::string(kToolsAllowed), R"({"error":"page not found"})", std::nullopt,
                    "page not found", FailureCase::Tool::answered}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

TEST_F(ToolCallsEndToEndTest, OrderedCallsNeverOverlapWhileAnIndependentOneRunsAtOnce) {
  backend_->add_reply("GET", kConfigPath, config_reply(0, false, kToolsAllowed));
  backend_->add_voice_session(
      kVoicePath, ready_then({receive(), send(tool_request("first", "file_find", R"({"work_ms":400})")),
                              send(tool_request("second", "file_find", R"({"work_ms":100})")),
                              send(tool_request("aside", "web_read", R"({"work_ms":100})")), receive(),
                              receive(), receive(), receive()}));
  start_runtime();
  user("final find two things\n");
  ASSERT_TRUE(results_for(3));

  const auto first_end = activity_of("end", "first");
  const auto second_start = activity_of("start", "second");
  const auto aside_start = activity_of("start", "aside");
  ASSERT_TRUE(first_end && second_start && aside_start) << read_file(activity_path());
  EXPECT_GE(second_start->at_ms, first_end->at_ms) << "the second ordered call waits for the first";
  EXPECT_LT(aside_start->at_ms, first_end->at_ms) << "the independent call does not wait";
  std::vector<std::string> answered;
  for (const std::string& text : texts()) {
    const json::Value message = parsed(text);
    if (text_member(message, "type") == "tool.result") answered.push_back(text_member(message, "callId"));
  }
  // The aside's answer waits for neither ordered call: it comes before the second, which starts only once the
  // first has ended (whether it also comes before the first is a race of 100 ms against 400 on a loaded
  // machine).
  ASSERT_EQ(answered.size(), 3u) << ::testing::PrintToString(answered);
  const auto at = [&](const std::string& id) { return std::find(answered.begin(), answered.end(), id); };
  EXPECT_LT(at("first"), at("second")) << ::testing::PrintToString(answered);
  EXPECT_LT(at("aside"), at("second")) << ::testing::PrintToString(answered);
  shut_down();
}

TEST_F(ToolCallsEndToEndTest, ADuplicateCallIdIsAnsweredOnce) {
  backend_->add_reply("GET", kConfigPath, config_reply(0, false, kToolsAllowed));
  backend_->add_voice_session(
      kVoicePath, ready_then({receive(), send(tool_request("twice", "web_read", R"({"work_ms":300})")),
                              send(tool_request("twice", "web_read", R"({"work_ms":300})")),
                              send(tool_request("later", "web_read", R"({"work_ms":600})")), receive(),
                              receive(), receive()}));
  start_runtime();
  user("final read twice\n");
  ASSERT_TRUE(results_for(2));
  EXPECT_EQ(results()["twice"].size(), 1u);
  EXPECT_EQ(results()["later"].size(), 1u);
  const auto all = activity();
  EXPECT_EQ(std::count_if(all.begin(), all.end(),
                          [](const Activity& a) { return a.what == "start" && a.call_id == "twice"; }),
            1);
  EXPECT_NE(log().find("reason=duplicate_call_id"), std::string::npos);
  shut_down();
}

TEST_F(ToolCallsEndToEndTest, ACancelledCallStopsAndSendsNoResult) {
  backend_->add_reply("GET", kConfigPath, config_reply(0, false, kToolsAllowed));
  backend_->add_voice_session(
      kVoicePath,
      ready_then({receive(), send(tool_request("long", "web_read", R"({"work_ms":3000})")), pause(200ms),
                  send(R"({"type":"tool.cancel","turnId":"{turnId}","callId":"long","reason":"superseded"})"),
                  send(tool_request("next", "web_read", R"({})")), receive(), receive()}));
  start_runtime();
  user("final read then stop\n");
  ASSERT_TRUE(results_for(1));
  ASSERT_TRUE(wait_for_activity("end", "long"));
  // Time for a result of the stopped call to have reached the backend, were one sent.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(results().count("long"), 0u);
  EXPECT_EQ(results()["next"].size(), 1u);
  EXPECT_TRUE(activity_of("stopped", "long"));
  EXPECT_FALSE(activity_of("commit", "long"));
  shut_down();
}

TEST_F(ToolCallsEndToEndTest, AThreeMegabyteResultIsReducedToItsVisualState) {
  backend_->add_reply("GET", kConfigPath, config_reply(0, false, kToolsAllowed));
  backend_->add_voice_session(
      kVoicePath, ready_then({receive(), send(tool_request("look", "web_read", R"({"oversized":true})")),
                              receive(), receive()}));
  start_runtime();
  user("final look closely\n");
  ASSERT_TRUE(results_for(1));
  std::string sent;
  for (const std::string& text : texts())
    if (text.find(R"("type":"tool.result")") != std::string::npos) sent = text;
  EXPECT_LE(sent.size(), 2'400'000u);
  const json::Value result = parsed(sent);
  EXPECT_EQ(text_member(result, "summary"),
            "Desktop returned visual state; oversized semantic state was omitted.");
  const json::Value& data = *result.find("data");
  EXPECT_EQ(text_member(data, "_nuvel_image"), "data:image/jpeg;base64," + std::string(1'000'000, 'A'));
  EXPECT_EQ(text_member(data, "status"), "observed");
  EXPECT_EQ(*data.find("_nuvel_partial"), json::Value(true));
  EXPECT_EQ(text_member(data, "_nuvel_omitted"), "semantic_state_due_to_protocol_limit");
  EXPECT_EQ(data.find("elements"), nullptr);
  shut_down();
}

// The runtime's own trace records are flushed as they are made: a runtime killed in the middle of a turn
// leaves them all in the file.
TEST_F(ToolCallsEndToEndTest, TheTurnsDesktopRecordsSurviveAKilledRuntime) {
  backend_->add_reply("GET", kConfigPath, config_reply(0, false, kToolsAllowed));
  // A turn that stays open: the backend answers nothing more, but its pings keep the socket alive, so
  // no later record (the end of the session) flushes the earlier ones.
  std::vector<VoiceStep> alive;
  for (int i = 0; i < 60; ++i) {
    alive.push_back(pause(1s));
    alive.push_back(VoiceStep{VoiceStep::Kind::ping, {}, 0ms, std::nullopt});
  }
  const std::string stale_turn = "0b7e2f4c-5d6a-4e8f-9a1b-2c3d4e5f6a7b";
  backend_->add_voice_session(
      kVoicePath,
      ready_then(std::vector<VoiceStep>{receive(),
                                        send(R"({"type":"tool.request","turnId":")" + stale_turn +
                                             R"(","callId":"stale","name":"web_read","arguments":{}})"),
                                        send(tool_request("call-1", "web_read", R"({})")), receive()} +
                 alive));
  start_runtime();
  user("final read it\n");
  ASSERT_TRUE(results_for(1));

  const fs::path trace =
      *dir_ / "local" / "Nuvel" / "logs" / "zo-ruda-traces" / std::string(kSessionId) / "trace.jsonl";
  const std::vector<std::string> expected = {"session.started",       "user.input.final",
                                             "tool.request.received", "tool.request.received",
                                             "tool.result.ready",     "tool.result.sent"};
  const auto events_in_file = [&] {
    std::vector<std::string> events;
    std::istringstream lines(read_file(trace));
    for (std::string line; std::getline(lines, line);) {
      auto value = json::parse(line);
      if (value) events.push_back(text_member(*value, "event"));
    }
    return events;
  };
  // The writer runs on its own thread: wait for it, while the turn is still open.
  const auto deadline = Clock::now() + kTimeout;
  while (events_in_file() != expected && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  child_->kill();
  EXPECT_EQ(child_->wait_exit(kTimeout), ExitStatus::killed_by(SIGKILL));
  EXPECT_EQ(events_in_file(), expected) << read_file(trace);
}

}  // namespace
}  // namespace nuvel::e2e
