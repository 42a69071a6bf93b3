// The real tool layer through the real program: the test backend's scripted voice socket sends
// `tool.request` within a spoken turn, and the confirmation prompt is the scripted stand-in for zenity
// (testing/prompts/scripted_prompt.sh), which answers yes, no or never and notes each start in a log.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "build_paths.hpp"
#include "support/json.hpp"
#include "voice_session_fixture.hpp"

namespace nuvel::e2e {
namespace {

constexpr std::string_view kDesktopTools = R"(,"desktop_tools":true)";
constexpr std::string_view kNativeComputerUse = R"(,"desktop_tools":true,"native_computer_use":true)";
constexpr std::string_view kDeclined =
    "Computer use was declined locally. End the call and start a new one to ask again.";

class DesktopToolsEndToEndTest : public VoiceSessionFixture {
 protected:
  void SetUp() override {
    VoiceSessionFixture::SetUp();
    environment_["NUVEL_TEST_PROMPT"] =
        (fs::path(testing::build_paths::kSourceDir) / "testing/prompts/scripted_prompt.sh").string();
    environment_["SCRIPTED_PROMPT_LOG"] = prompt_log().string();
    environment_["SCRIPTED_PROMPT_ANSWER"] = "no";
  }

  fs::path prompt_log() const { return *dir_ / "prompt.log"; }

  // The pid of every start of the scripted prompt.
  std::vector<pid_t> prompt_starts() const {
    std::vector<pid_t> pids;
    std::istringstream lines(read_file(prompt_log()));
    std::string word;
    pid_t pid = 0;
    while (lines >> word >> pid) pids.push_back(pid);
    return pids;
  }

  // Runs one spoken turn in which the backend sends `requests` and waits for their results.
  void run_turn(std::string_view features, const std::vector<std::string>& requests) {
    backend_->add_reply("GET", kConfigPath, config_reply(0, false, features));
    // With native computer use negotiated, `computer_use.configure` comes before the turn.
    const std::size_t set_up = features == kNativeComputerUse ? 1 : 0;
    std::vector<VoiceStep> steps(set_up + 1, receive());
    for (const std::string& request : requests) steps.push_back(send(request));
    for (std::size_t i = 0; i < requests.size(); ++i) steps.push_back(receive());
    backend_->add_voice_session(kVoicePath, ready_then(steps));
    start_runtime();
    user("final do it for me\n");
    ASSERT_TRUE(received(2 + set_up + requests.size())) << log();
  }

  // The error of each call's tool.result, by call id (the whole message when it succeeded).
  std::map<std::string, std::string> errors() {
    std::map<std::string, std::string> by_call;
    for (const std::string& text : texts()) {
      const json::Value message = parsed(text);
      if (text_member(message, "type") != "tool.result") continue;
      const json::Value* ok = message.find("ok");
      by_call[text_member(message, "callId")] =
          ok && ok->is_bool() && !ok->as_bool() ? text_member(message, "error") : text;
    }
    return by_call;
  }
};

TEST_F(DesktopToolsEndToEndTest, NamesAreExactAndTheSixthVideoOfAMinuteIsRefused) {
  std::vector<std::string> requests = {tool_request("read", "Web_Read", "{}")};
  for (int i = 1; i <= 6; ++i)
    requests.push_back(tool_request("video-" + std::to_string(i), "play_youtube", R"({"query":" "})"));
  requests.push_back(tool_request("page", "open_in_browser", R"({"url":""})"));
  run_turn(kDesktopTools, requests);
  std::map<std::string, std::string> by_call = errors();
  EXPECT_EQ(by_call["read"], "unknown desktop tool: Web_Read");
  std::size_t blank = 0;
  std::size_t refused = 0;
  for (int i = 1; i <= 6; ++i) {
    const std::string& error = by_call["video-" + std::to_string(i)];
    blank += error == "query cannot be blank" ? 1 : 0;
    refused += error == "play_youtube rate limit exceeded for this session" ? 1 : 0;
  }
  EXPECT_EQ(blank, 5u) << "failed calls count towards the limit";
  EXPECT_EQ(refused, 1u);
  EXPECT_EQ(by_call["page"], "url cannot be blank") << "open_in_browser is counted apart";
  EXPECT_TRUE(prompt_starts().empty());
  shut_down();
}

TEST_F(DesktopToolsEndToEndTest, ComputerUseThatWasNotNegotiatedNeverAsks) {
  run_turn(kDesktopTools, {tool_request("click", "pointer_click", R"({"x":0.5,"y":0.5})"),
                           tool_request("open", "file_open", R"({"path":"/tmp"})")});
  EXPECT_EQ(errors()["click"], "Native computer use was not negotiated for this PC.");
  EXPECT_EQ(errors()["open"], "file_open is not available in this build.") << "not a computer-use tool";
  EXPECT_TRUE(prompt_starts().empty()) << read_file(prompt_log());
  shut_down();
}

TEST_F(DesktopToolsEndToEndTest, ADeclinedPromptDeclinesEveryComputerUseToolOfTheCall) {
  run_turn(kNativeComputerUse, {tool_request("first", "pointer_click", R"({"x":0.5,"y":0.5})"),
                                tool_request("second", "window_list", "{}")});
  EXPECT_EQ(errors()["first"], kDeclined);
  EXPECT_EQ(errors()["second"], kDeclined);
  EXPECT_EQ(prompt_starts().size(), 1u) << "one prompt for the voice call";
  const std::string arguments = read_file(prompt_log().string() + ".args");
  EXPECT_NE(arguments.find(std::string("--title=Nuvel computer use") + '\0'), std::string::npos);
  EXPECT_NE(
      arguments.find("--text=Allow Nuvel to view your screen and control applications for this call?\n\n"),
      std::string::npos);
  EXPECT_NE(arguments.find(std::string("--default-cancel") + '\0'), std::string::npos);
  shut_down();
}

TEST_F(DesktopToolsEndToEndTest, APromptLeftUnansweredIsClosedAtItsLimitAndCountsAsNo) {
  environment_["SCRIPTED_PROMPT_ANSWER"] = "hang";
  environment_["NUVEL_TEST_PROMPT_LIMIT_MS"] = "500";
  run_turn(kNativeComputerUse, {tool_request("first", "pointer_click", R"({"x":0.5,"y":0.5})"),
                                tool_request("second", "keyboard_type", R"({"text":"hello"})")});
  EXPECT_EQ(errors()["first"], kDeclined);
  EXPECT_EQ(errors()["second"], kDeclined);
  const std::vector<pid_t> starts = prompt_starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_TRUE(::kill(starts[0], 0) != 0 && errno == ESRCH) << "the prompt was killed and reaped";
  shut_down();

  // The session trace names the typed text's length and keyed digest, never the text.
  std::string trace;
  for (const auto& entry :
       fs::recursive_directory_iterator(*dir_ / "local" / "Nuvel" / "logs" / "zo-ruda-traces"))
    if (entry.is_regular_file()) trace += read_file(entry.path());
  EXPECT_NE(trace.find(R"("characters":5,"hmac_sha256":")"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("hello"), std::string::npos) << trace;
}

TEST_F(DesktopToolsEndToEndTest, APromptOpenWhenItsCallEndsIsClosedAndTheNextToolAsksAgain) {
  environment_["SCRIPTED_PROMPT_ANSWER"] = "hang";
  run_turn(kNativeComputerUse, {tool_request("first", "pointer_click", R"({"x":0.5,"y":0.5})", 300),
                                tool_request("second", "pointer_click", R"({"x":0.5,"y":0.5})", 300)});
  EXPECT_TRUE(errors()["first"].starts_with("Desktop tool exceeded its ")) << errors()["first"];
  EXPECT_TRUE(errors()["second"].starts_with("Desktop tool exceeded its ")) << errors()["second"];
  const std::vector<pid_t> starts = prompt_starts();
  ASSERT_EQ(starts.size(), 2u) << "no answer was recorded, so the second call asked again";
  for (pid_t pid : starts)
    EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH) << "prompt " << pid << " was closed";
  shut_down();
}

TEST_F(DesktopToolsEndToEndTest, AnAllowedCallReachesItsTool) {
  if (!std::getenv("NUVEL_TEST_XVFB")) GTEST_SKIP() << "needs the private Xvfb display";
  environment_["SCRIPTED_PROMPT_ANSWER"] = "yes";
  // The click names an observation that is not the latest one: it reaches the input tool, which refuses it
  // before it touches the shared test display.
  run_turn(kNativeComputerUse,
           {tool_request("look", "screen_observe", "{}"),
            tool_request("click", "pointer_click", R"({"observation_id":"older","x":0.5,"y":0.5})")});
  const json::Value observed = parsed(errors()["look"]);
  EXPECT_EQ(*observed.find("ok"), json::Value(true)) << errors()["look"];
  const json::Value* data = observed.find("data");
  ASSERT_NE(data, nullptr) << errors()["look"];
  EXPECT_EQ(text_member(*data, "observation_id").size(), 36u);
  EXPECT_EQ(text_member(*data, "status"), "observed");
  EXPECT_EQ(errors()["click"], "the referenced screen observation is stale");
  EXPECT_EQ(prompt_starts().size(), 1u);
  shut_down();
}

}  // namespace
}  // namespace nuvel::e2e
