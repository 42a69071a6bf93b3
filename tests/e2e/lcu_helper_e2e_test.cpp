// The outside computer-use tool through the real program: the runtime starts Node.js on its bridge script
// for a voice session, with a copy of the fake LCU package of testing/lcu as the tool's folder (or, for the
// line bounds, the scripted helper in Node's place); the test backend sends the "js" and "js_reset" calls,
// the scripted prompt answers the approvals, and the fake notes its processes and turn ends in its log.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/json.hpp"
#include "testing/build_paths.hpp"
#include "voice_session_fixture.hpp"

namespace nuvel::e2e {
namespace {

// Each test scripts the backend's side of one voice session, starts the runtime, speaks a request,
// then compares the results by call id. The fixture gives every test its own tool folder, and what
// is written there before the start decides how the helper behaves. The fake's log in that folder
// is the only record shared with the processes under test, so checks on process ids and turn ends
// read it back. Results and log lines arrive on their own schedule, so the checks poll up to a
// deadline. Ids are collected before shutdown and must be gone soon after it.
constexpr std::string_view kComputerUse = R"(,"desktop_tools":true,"computer_use":true)";
constexpr std::string_view kInterrupted =
    "Computer use was interrupted. Wait for a new user turn before trying again.";

fs::path source(std::string_view relative) { return fs::path(testing::build_paths::kSourceDir) / relative; }

// True once the process has ended (gone, or a zombie nobody has reaped yet).
bool process_ended(pid_t pid) {
  // An empty read is taken to mean that the process no longer has a /proc entry.
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  // The command name sits in parentheses and may itself hold spaces or ")", so the search runs
  // from the end. In "71 (a) b) Z 1" the last ")" is followed by a space and then the state
  // letter, two characters on.
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// The processes are checked before the deadline is, so even a zero limit gives one full pass. An
// empty list counts as ended at once.
bool all_ended_within(const std::vector<pid_t>& pids, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    bool ended = true;
    for (pid_t pid : pids) ended = ended && process_ended(pid);
    if (ended) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

class LcuEndToEndTest : public VoiceSessionFixture {
 protected:
  void SetUp() override {
    VoiceSessionFixture::SetUp();
    // The base setup has to come first because lcu() builds its path from dir_. Working on a copy
    // keeps the settings and log of one test away from the source tree and from other tests.
    fs::copy(source("testing/lcu/fake-lcu"), lcu(), fs::copy_options::recursive);
    // The temporary stream closes at the end of the statement, so the file is complete on disk
    // before the runtime is started.
    std::ofstream(lcu() / "node-path") << "/usr/bin/node\n";
    environment_["NUVEL_LCU_DIR"] = lcu().string();
    environment_["NUVEL_TEST_PROMPT"] = source("testing/prompts/scripted_prompt.sh").string();
    environment_["SCRIPTED_PROMPT_LOG"] = (*dir_ / "prompt.log").string();
    // Refusal is the default; a test that wants another answer overwrites this entry before it
    // starts the runtime.
    environment_["SCRIPTED_PROMPT_ANSWER"] = "no";
  }

  fs::path lcu() const { return *dir_ / "lcu"; }
  // Replaces the whole settings file, so one call must carry every setting, and it belongs before
  // the runtime starts.
  void configure_fake(std::string_view json) { std::ofstream(lcu() / "fake-lcu.json") << json; }
  // Node.js replaced by the scripted helper, which writes what `json` says.
  void use_scripted_helper(std::string_view json) {
    std::ofstream(lcu() / "node-path") << source("testing/lcu/scripted_helper.mjs").string() << "\n";
    std::ofstream(lcu() / "scripted-helper.json") << json;
  }

  // The lines of the fake's log whose first word is `what`, split into words.
  std::vector<std::vector<std::string>> noted(std::string_view what) const {
    // The log is read afresh on every call, which is what lets wait_noted() see new lines. The key
    // word stays at index 0, so the fields of a line start at index 1.
    std::vector<std::vector<std::string>> found;
    std::istringstream lines(read_file(lcu() / "fake-lcu.log"));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::vector<std::string> split;
      for (std::string word; words >> word;) split.push_back(word);
      if (!split.empty() && split[0] == what) found.push_back(split);
    }
    return found;
  }
  // Succeeds on at least `count` lines, not exactly that many; a test that cares about the exact
  // number checks noted() itself.
  bool wait_noted(std::string_view what, std::size_t count = 1) const {
    const auto deadline = Clock::now() + kTimeout;
    while (Clock::now() < deadline) {
      if (noted(what).size() >= count) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // Every process of the fake: the bridge (which made the clients), its providers, servers and REPLs.
  std::vector<pid_t> fake_processes() const {
    // This is a snapshot of the log: a process noted later is not in it. "server" lines carry two
    // process ids, the others one. An id may appear twice, which does no harm to
    // all_ended_within().
    std::vector<pid_t> pids;
    for (const auto& words : noted("client")) pids.push_back(std::stoi(words.at(1)));
    for (const auto& words : noted("server")) {
      pids.push_back(std::stoi(words.at(1)));
      pids.push_back(std::stoi(words.at(2)));
    }
    for (const auto& words : noted("repl")) pids.push_back(std::stoi(words.at(1)));
    return pids;
  }

  bool log_has(std::string_view text) const {
    const auto deadline = Clock::now() + kTimeout;
    while (Clock::now() < deadline) {
      if (log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // When the member is missing, the returned text holds the whole result, so a failed comparison
  // shows what came instead, such as an error.
  static std::string mcp(const json::Value& result) {
    const json::Value* data = result.find("data");
    const json::Value* value = data ? data->find("mcp") : nullptr;
    return value ? json::to_compact(*value) : "no mcp in " + json::to_compact(result);
  }
  // Starts the runtime and waits for the helper's contract to reach the backend, before the user speaks.
  void start_with_helper() {
    start_runtime();
    // The contract is the second text the backend gets, hence index 1 below. Waiting for it here
    // fixes the order the scripts count on: their first receive() takes the contract and the
    // second the user's request.
    ASSERT_TRUE(received(2));
    ASSERT_EQ(text_member(parsed(texts().at(1)), "type"), "computer_use.configure") << texts().at(1);
  }
};

// `arguments` is JSON text, not a plain string, so callers pass a complete object, "{}" when there
// is nothing to say.
std::string js(std::string_view id, std::string_view arguments, std::string_view name = "js") {
  return tool_request(id, name, arguments, 20'000);
}

TEST_F(LcuEndToEndTest, TheContractReachesTheBackendAndCallsRunInTheHelper) {
  backend_->add_reply("GET", kConfigPath, config_reply(0, false, kComputerUse));
  backend_->add_voice_session(
      kVoicePath,
      ready_then({receive(), receive(), send(js("answer", R"({"code":"return 6 * 7"})")), receive(),
                  send(js("reset", "{}", "js_reset")), receive(),
                  send(turn_message("turn.completed", R"("text":"Done","completionStatus":"completed")")),
                  pause(60s)}));
  start_with_helper();
  EXPECT_EQ(parsed(texts().at(1)),
            parsed(R"({"type":"computer_use.configure","instructions":"Use js to act on the desktop.",)"
                   R"("tools":[{"name":"js"},{"name":"js_reset"}]})"));
  user("final what is six times seven\n");
  ASSERT_TRUE(results_for(2));
  auto by_call = last_results();
  EXPECT_EQ(mcp(by_call["answer"]), R"({"value":42})");
  EXPECT_EQ(text_member(by_call["answer"], "summary"), "Computer-use result");
  EXPECT_EQ(mcp(by_call["reset"]), R"({"reset":true})");
  // The turn's end is noted separately from the call results, so having both results does not mean
  // that this line is in the log yet.
  ASSERT_TRUE(wait_noted("turnEnded"));
  EXPECT_EQ(noted("turnEnded").at(0).at(3), "Stop") << "the completed turn ends with Stop";
  EXPECT_EQ(noted("client").at(0).at(3), "-") << "the host-approval switch never reaches LCU";
  EXPECT_EQ(noted("client").size(), 1u) << "the cancel that follows each finished call never reconnects";
  // Taken while the session still runs; the check after shutdown then covers the bridge, servers
  // and REPLs that served these calls.
  const std::vector<pid_t> processes = fake_processes();
  shut_down();
  EXPECT_TRUE(all_ended_within(processes, 10s)) << read_file(lcu() / "fake-lcu.log");
}

struct ApprovalCase {
  std::string name;
  std::string answer;  // of the scripted prompt
  std::string action;  // what LCU is told
};

// GoogleTest finds this overload through the namespace of the type and prints the case name
// instead of the raw bytes of the struct.
void PrintTo(const ApprovalCase& c, std::ostream* out) { *out << c.name; }

class ApprovalTest : public LcuEndToEndTest, public ::testing::WithParamInterface<ApprovalCase> {};

TEST_P(ApprovalTest, TheLocalPromptAnswersLcu) {
  const ApprovalCase& c = GetParam();
  environment_["SCRIPTED_PROMPT_ANSWER"] = c.answer;
  // With the "hang" answer nobody ever replies, so this limit of one second is what ends the wait;
  // LCU is then told "cancel", the same as for a plain "no".
  environment_["NUVEL_TEST_PROMPT_LIMIT_MS"] = "1000";
  backend_->add_reply("GET", kConfigPath, config_reply(0, false, kComputerUse));
  backend_->add_voice_session(
      kVoicePath,
      ready_then({receive(), receive(), send(js("ask", R"({"approval":"Open \"Report\" in the editor?"})")),
                  receive(), pause(60s)}));
  start_with_helper();
  user("final open my report\n");
  ASSERT_TRUE(results_for(1));
  EXPECT_EQ(mcp(last_results()["ask"]), R"({"approval":")" + c.action + R"("})");
  const std::string arguments = read_file(*dir_ / "prompt.log.args");
  // The arguments are logged with a NUL after each. Matching that NUL too proves that the argument
  // ends there, and that a text with spaces and quotes arrived as one argument. It is added as a
  // character because a "\0" inside the literal would be lost in the conversion to std::string.
  EXPECT_NE(arguments.find(std::string("--title=Nuvel computer use") + '\0'), std::string::npos);
  EXPECT_NE(arguments.find(std::string("--text=Open \"Report\" in the editor?") + '\0'), std::string::npos);
  shut_down();
}

INSTANTIATE_TEST_SUITE_P(Answers, ApprovalTest,
                         ::testing::Values(ApprovalCase{"Yes", "yes", "accept"},
                                           ApprovalCase{"No", "no", "cancel"},
                                           ApprovalCase{"Unanswered", "hang", "cancel"}),
                         [](const auto& info) { return info.param.name; });

// Cancelling a running call closes LCU's client: the REPL and the prompt it waited on go, and the turn
// refuses further calls until it ends.
TEST_F(LcuEndToEndTest, ACancelledCallInterruptsItsTurnAndEndsItsProcesses) {
  // The prompt must stay open so that the call is still running when the cancel arrives.
  environment_["SCRIPTED_PROMPT_ANSWER"] = "hang";
  backend_->add_reply("GET", kConfigPath, config_reply(0, false, kComputerUse));
  // "warm" brings up the REPL, then "ask" blocks on its approval, and the pause gives the prompt
  // time to open before the cancel. No receive() stands for "ask", since it yields no result; the
  // one after "after" takes that call's refusal. The receive() following turn.completed waits for
  // the second request, so "fresh" runs in a new turn.
  backend_->add_voice_session(
      kVoicePath,
      ready_then({receive(), receive(), send(js("warm", R"({"code":"return 1"})")), receive(),
                  send(js("ask", R"({"approval":"Go on?","code":"return 2"})")), pause(1500ms),
                  send(R"({"type":"tool.cancel","turnId":"{turnId}","callId":"ask","reason":"superseded"})"),
                  send(js("after", R"({"code":"return 3"})")), receive(),
                  send(turn_message("turn.completed", R"("text":"Stopped","completionStatus":"completed")")),
                  receive(), send(js("fresh", R"({"code":"return 4"})")), receive(), pause(60s)}));
  start_with_helper();
  user("final do it\n");
  ASSERT_TRUE(wait_noted("repl"));
  // The first REPL noted belongs to the turn that gets cancelled, because "fresh" cannot run
  // before the user speaks again.
  const pid_t repl = std::stoi(noted("repl").at(0).at(1));
  // The two results are those of "warm" and "after".
  ASSERT_TRUE(results_for(2)) << read_file(lcu() / "fake-lcu.log") << log();
  const std::string prompt_log = read_file(*dir_ / "prompt.log");
  ASSERT_EQ(prompt_log.rfind("start ", 0), 0u) << "the approval was asked";
  // The prompt's log opens with "start " and its process id; skipping those six characters leaves
  // the number, and stoi stops at the first character that is not a digit.
  const pid_t prompt = std::stoi(prompt_log.substr(6));
  EXPECT_TRUE(all_ended_within({repl, prompt}, 10s)) << "the REPL and the open prompt are gone";
  auto by_call = last_results();
  EXPECT_EQ(by_call.count("ask"), 0u) << "a cancelled call gets no result";
  EXPECT_EQ(text_member(by_call["after"], "error"), kInterrupted);

  // Said while the interrupted turn still ends, the next request would be heard inside it.
  ASSERT_TRUE(event_where([](const json::Value& e) { return type_of(e) == "turn_completed"; })) << log();
  user("final try again\n");
  ASSERT_TRUE(results_for(3));
  EXPECT_EQ(mcp(last_results()["fresh"]), R"({"value":4})") << "a new turn may use computer use again";
  const std::vector<pid_t> processes = fake_processes();
  shut_down();
  EXPECT_TRUE(all_ended_within(processes, 10s)) << read_file(lcu() / "fake-lcu.log");
}

TEST_F(LcuEndToEndTest, AnLcuTooOldLeavesComputerUseUnavailableForTheSession) {
  configure_fake(R"({"version":"0.11.1"})");
  backend_->add_reply("GET", kConfigPath, config_reply(0, false, kComputerUse));
  // One receive() fewer than in the other scripts: no contract is sent here, so the first text
  // after the session is ready is the user's request.
  backend_->add_voice_session(kVoicePath,
                              ready_then({receive(), send(js("first", R"({"code":"return 1"})")), receive(),
                                          send(js("second", "{}", "js_reset")), receive(), pause(60s)}));
  // start_with_helper() would fail here, as it insists on the contract.
  start_runtime();
  // Speaking only after the failure is logged makes sure that both calls meet a helper already
  // known to be unavailable, not one still starting.
  ASSERT_TRUE(log_has("LCU did not initialize. Check the configured installation with lcu doctor."));
  EXPECT_TRUE(log_has("Computer use unavailable; continuing with existing desktop tools."));
  user("final try it\n");
  ASSERT_TRUE(results_for(2));
  auto by_call = last_results();
  EXPECT_EQ(text_member(by_call["first"], "error"), "Computer use is not configured on this PC.");
  EXPECT_EQ(text_member(by_call["second"], "error"), "Computer use is not configured on this PC.");
  for (const std::string& text : texts())
    EXPECT_EQ(text.find("computer_use.configure"), std::string::npos) << "no contract without a ready line";
  shut_down();
}

TEST_F(LcuEndToEndTest, AResultPastTheBridgeLimitBecomesAnErrorAndACallPastTheRequestBoundIsRefused) {
  // The js delimiter is needed because the text contains )" after the number, which would end a
  // plain raw string. The request itself stays small; the 2,350,001 characters only come into
  // being in the result. That is below the 2,400,000 byte line bound tested further down, so the
  // call gets an error while the helper lives on.
  const std::string huge = R"js({"code":"return \"x\".repeat(2350001)"})js";
  json::Value padded_arguments = json::Object{};
  padded_arguments.set("code", "return 1");
  // The code alone would run without trouble, so the padding of 140,000 characters is the only
  // reason for the refusal.
  padded_arguments.set("pad", std::string(140'000, 'p'));
  const std::string padded = json::to_compact(padded_arguments);
  const std::string next = R"({"code":"return \"still here\""})";
  backend_->add_reply("GET", kConfigPath, config_reply(0, false, kComputerUse));
  backend_->add_voice_session(kVoicePath, ready_then({receive(), receive(), send(js("huge", huge)), receive(),
                                                      send(js("padded", padded)), receive(),
                                                      send(js("next", next)), receive(), pause(60s)}));
  start_with_helper();
  user("final show me everything\n");
  ASSERT_TRUE(results_for(3));
  auto by_call = last_results();
  EXPECT_EQ(text_member(by_call["huge"], "error"),
            "Computer-use result exceeds the image/result limit; request a smaller capture.");
  EXPECT_EQ(text_member(by_call["padded"], "error"), "Oversized local computer-use request.");
  EXPECT_EQ(mcp(by_call["next"]), R"({"value":"still here"})") << "the helper goes on after both";
  shut_down();
}

struct BoundCase {
  std::string name;
  // Passed to the scripted helper as result_bytes for its reply to "big".
  std::size_t line_bytes;
  std::string next_error;  // of the call after it; empty when it succeeds
};

void PrintTo(const BoundCase& c, std::ostream* out) { *out << c.name; }

class HelperLineBoundTest : public LcuEndToEndTest, public ::testing::WithParamInterface<BoundCase> {};

TEST_P(HelperLineBoundTest, ALineOfTheBoundIsKeptAndOneByteMoreEndsTheHelper) {
  const BoundCase& c = GetParam();
  // The start entry makes the helper announce itself, without which start_with_helper() would wait
  // in vain. The number is spliced into the JSON, giving for example
  // "result_bytes":2400000,"id":"big".
  use_scripted_helper(R"({"start":[{"line":{"type":"ready","instructions":"i","tools":[]}}],
                          "replies":{"big":[{"result_bytes":)" +
                      std::to_string(c.line_bytes) + R"(,"id":"big"}]}})");
  backend_->add_reply("GET", kConfigPath, config_reply(0, false, kComputerUse));
  backend_->add_voice_session(kVoicePath,
                              ready_then({receive(), receive(), send(js("big", "{}")), receive(),
                                          send(js("next", R"({"n":1})")), receive(), pause(60s)}));
  start_with_helper();
  user("final go\n");
  ASSERT_TRUE(results_for(2));
  auto by_call = last_results();
  // The echo of n shows that the same helper is still reading and answering after the longest
  // allowed line.
  if (c.next_error.empty()) {
    EXPECT_EQ(mcp(by_call["next"]), R"({"echo":{"n":1}})");
  } else {
    // The two errors differ because "big" was in flight when the connection closed, while "next"
    // came when there was none.
    EXPECT_EQ(text_member(by_call["big"], "error"),
              "Computer-use connection closed; restart the call to reconnect.");
    EXPECT_EQ(text_member(by_call["next"], "error"), c.next_error);
  }
  shut_down();
}

// Two neighbouring sizes pin the bound exactly: 2,400,000 bytes pass and 2,400,001 do not. The
// lambda turns the case names into test name suffixes, so they must be unique and made of letters
// and digits.
INSTANTIATE_TEST_SUITE_P(Bounds, HelperLineBoundTest,
                         ::testing::Values(BoundCase{"AtTheBound", 2'400'000, ""},
                                           BoundCase{"OneBytePast", 2'400'001,
                                                     "Computer-use connection is unavailable."}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace nuvel::e2e
