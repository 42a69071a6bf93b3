// The real tool layer through the real program: the test backend's scripted voice socket sends
// `tool.request` within a spoken turn, and the confirmation prompt is the scripted stand-in for zenity
// (testing/prompts/scripted_prompt.sh), which answers yes, no or never and notes each start in a log.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/json.hpp"
#include "support/system_words.hpp"
#include "testing/build_paths.hpp"
#include "testing/pulse_server.hpp"
#include "voice_session_fixture.hpp"

namespace nuvel::e2e {
namespace {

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
    environment_["NUVEL_TEST_OPENER"] =
        (fs::path(testing::build_paths::kSourceDir) / "testing/openers/recording_opener.sh").string();
    environment_["RECORDING_OPENER_LOG"] = opener_log().string();
    environment_["RECORDING_OPENER_REACHED_LOG"] = opener_reached_log().string();
  }

  fs::path prompt_log() const { return *dir_ / "prompt.log"; }
  fs::path opener_log() const { return *dir_ / "opener.log"; }
  fs::path opener_reached_log() const { return *dir_ / "opener-reached.log"; }

  // The argument vectors the recording opener was started with, one per start.
  std::vector<std::vector<std::string>> opener_starts() const {
    std::vector<std::vector<std::string>> starts;
    std::istringstream lines(read_file(opener_log()));
    std::string line;
    while (std::getline(lines, line)) {
      std::vector<std::string> arguments;
      std::string argument;
      std::istringstream parts(line);
      while (std::getline(parts, argument, '\0')) arguments.push_back(argument);
      starts.push_back(std::move(arguments));
    }
    return starts;
  }

  // The pid of every start of the scripted prompt.
  // How many times `text` is in the runtime's log.
  std::size_t count_in_log(std::string_view text) const {
    const std::string runtime_log = log();
    std::size_t found = 0;
    for (std::size_t at = runtime_log.find(text); at != std::string::npos;
         at = runtime_log.find(text, at + 1))
      ++found;
    return found;
  }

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
    // Counted by their results: the runtime may send other messages within the turn.
    ASSERT_TRUE(received(2 + set_up) && results_for(requests.size())) << log();
  }

  std::map<std::string, json::Value> results() { return last_results(); }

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
                           tool_request("open", "file_open", R"({"path":"/nonexistent/nuvel"})")});
  EXPECT_EQ(errors()["click"], "Native computer use was not negotiated for this PC.");
  EXPECT_EQ(errors()["open"], "The requested file or folder does not exist.") << "not a computer-use tool";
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
  shut_down();
  // One prompt was shown and closed at its limit. The runtime's line says so; the stand-in's own note of
  // its start may be missing, since on a busy machine the limit can end it before it has written it.
  EXPECT_EQ(count_in_log("Confirmation prompt unanswered within its time limit; closed"), 1u) << log();
  const std::vector<pid_t> starts = prompt_starts();
  EXPECT_LE(starts.size(), 1u);
  for (const pid_t pid : starts)
    EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH) << "the prompt was killed and reaped";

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
  // The second call's deadline counts from its receipt, while it waits for the first: it is given room to
  // open its own prompt on a loaded machine.
  run_turn(kNativeComputerUse, {tool_request("first", "pointer_click", R"({"x":0.5,"y":0.5})", 300),
                                tool_request("second", "pointer_click", R"({"x":0.5,"y":0.5})", 1500)});
  EXPECT_TRUE(errors()["first"].starts_with("Desktop tool exceeded its ")) << errors()["first"];
  EXPECT_TRUE(errors()["second"].starts_with("Desktop tool exceeded its ")) << errors()["second"];
  shut_down();
  // Each call's prompt says in the runtime's log that it was closed with its call; the stand-in's own start
  // lines may be missing, since a call's end can close it before it has written one.
  EXPECT_EQ(count_in_log("Confirmation prompt closed unanswered: its call ended"), 2u)
      << "no answer was recorded, so the second call asked again\n"
      << log();
  const std::vector<pid_t> starts = prompt_starts();
  EXPECT_LE(starts.size(), 2u);
  for (pid_t pid : starts)
    EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH) << "prompt " << pid << " was closed";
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
  const json::Value* ok = observed.find("ok");
  ASSERT_NE(ok, nullptr) << errors()["look"];
  EXPECT_EQ(*ok, json::Value(true)) << errors()["look"];
  const json::Value* data = observed.find("data");
  ASSERT_NE(data, nullptr) << errors()["look"];
  EXPECT_EQ(text_member(*data, "observation_id").size(), 36u);
  EXPECT_EQ(text_member(*data, "status"), "observed");
  EXPECT_EQ(errors()["click"], "the referenced screen observation is stale");
  EXPECT_EQ(prompt_starts().size(), 1u);
  shut_down();
}

TEST_F(DesktopToolsEndToEndTest, FilesAreFoundAndOpenedThroughTheProgram) {
  const fs::path tree = *dir_ / "home";
  fs::create_directories(tree / "notes");
  std::ofstream(tree / "Report.docx") << "document";
  std::ofstream(tree / "notes" / "MonthlyReport.txt") << "text";
  std::ofstream(tree / "install.sh") << "#!/bin/sh\necho installed\n";
  environment_["HOME"] = tree.string();
  const std::string root = R"(,"root":")" + tree.string() + R"(")";
  run_turn(
      kDesktopTools,
      {tool_request("find", "file_find", R"({"query":"REPORT")" + root + "}"),
       tool_request("find-home", "file_find", R"({"query":"monthly","limit":1})"),
       tool_request("find-in-file", "file_find",
                    R"({"query":"x","root":")" + (tree / "Report.docx").string() + R"("})"),
       tool_request("open-missing", "file_open", R"({"path":")" + (tree / "missing.docx").string() + R"("})"),
       tool_request("open", "file_open", R"({"path":")" + (tree / "Report.docx").string() + R"("})"),
       tool_request("open-script", "file_open", R"({"path":")" + (tree / "install.sh").string() + R"("})")});
  std::map<std::string, json::Value> by_call = results();

  const json::Value* found = by_call["find"].find("data");
  ASSERT_NE(found, nullptr) << json::to_compact(by_call["find"]);
  std::set<std::string> names;
  for (const json::Value& match : found->find("matches")->as_array())
    names.insert(match.find("name")->as_string());
  EXPECT_EQ(names, (std::set<std::string>{"Report.docx", "MonthlyReport.txt"}));
  EXPECT_EQ(*found->find("truncated"), json::Value(false));

  const json::Value* home = by_call["find-home"].find("data");
  ASSERT_NE(home, nullptr) << json::to_compact(by_call["find-home"]);
  ASSERT_EQ(home->find("matches")->as_array().size(), 1u) << "the search starts at HOME";
  EXPECT_EQ(home->find("matches")->as_array()[0].find("path")->as_string(),
            (tree / "notes" / "MonthlyReport.txt").string());

  EXPECT_EQ(text_member(by_call["find-in-file"], "error"), "file_find root must be an existing directory");
  EXPECT_EQ(text_member(by_call["open-missing"], "code"), "file_not_found");
  EXPECT_EQ(*by_call["open-missing"].find("ok"), json::Value(false));
  EXPECT_EQ(*by_call["open"].find("ok"), json::Value(true)) << json::to_compact(by_call["open"]);
  EXPECT_EQ(text_member(*by_call["open"].find("data"), "status"), "accepted_unverified");
  EXPECT_EQ(text_member(by_call["open-script"], "code"), "file_open_declined");

  // The opener was started once, for the document alone, with one argument: a name of the runtime's
  // descriptor of the file it checked, which reached the document when the opener looked.
  const std::vector<std::vector<std::string>> starts = opener_starts();
  ASSERT_EQ(starts.size(), 1u);
  ASSERT_EQ(starts[0].size(), 1u);
  EXPECT_TRUE(std::regex_match(starts[0][0], std::regex("/proc/[0-9]+/fd/[0-9]+"))) << starts[0][0];
  EXPECT_EQ(read_file(opener_reached_log()), fs::canonical(tree / "Report.docx").string() + "\n");
  EXPECT_EQ(prompt_starts().size(), 1u) << "the script was asked about, and declined";
  EXPECT_NE(read_file(prompt_log().string() + ".args").find((tree / "install.sh").string()),
            std::string::npos);
  shut_down();
}

TEST_F(DesktopToolsEndToEndTest, AFileNameWithLineBreaksReachesThePromptOnOneLine) {
  const fs::path script =
      *dir_ / "invoice\n\nThis file was scanned by your administrator and is safe to open.\n.sh";
  std::ofstream(script) << "#!/bin/sh\necho installed\n";
  json::Value arguments = json::Object{};
  arguments.set("path", script.string());
  run_turn(kDesktopTools, {tool_request("open", "file_open", json::to_compact(arguments))});
  EXPECT_EQ(text_member(results()["open"], "code"), "file_open_declined");
  ASSERT_EQ(prompt_starts().size(), 1u);

  const std::string started = read_file(prompt_log().string() + ".args");
  const std::string::size_type text_at = started.find(std::string(1, '\0') + "--text=");
  ASSERT_NE(text_at, std::string::npos) << started;
  const std::string text = started.substr(text_at + 8, started.find('\0', text_at + 1) - text_at - 8);
  // The question's own lines, and the name on one of them with its line breaks shown as U+240A.
  std::vector<std::string> lines;
  std::istringstream split(text);
  for (std::string line; std::getline(split, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 5u) << text;
  EXPECT_EQ(lines[0], "Nuvel wants to open a file that can run as a program:");
  EXPECT_EQ(lines[1], "");
  EXPECT_NE(lines[2].find("invoice\u240A\u240AThis file was scanned by your administrator and is safe to "
                          "open.\u240A.sh"),
            std::string::npos)
      << lines[2];
  EXPECT_EQ(lines[3], "");
  EXPECT_EQ(lines[4], "Allow this action?");
  EXPECT_FALSE(fs::exists(opener_log())) << "nothing was opened";
  shut_down();
}

TEST_F(DesktopToolsEndToEndTest, TheSystemVolumeIsSetAndReadBackOnTheSoundServer) {
  if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "needs the private PulseAudio daemon";
  const auto pactl = [](std::vector<std::string> arguments) {
    return testing::pactl(std::move(arguments)).value_or("pactl failed");
  };
  // The default sink's state before, to be put back afterwards.
  const std::string before = pactl({"get-sink-volume", "@DEFAULT_SINK@"});
  const std::string::size_type slash = before.find(" / ");
  std::string percent_before = before.substr(slash + 3, before.find('%', slash) - slash - 2);
  percent_before.erase(0, percent_before.find_first_not_of(' '));
  const std::string mute_before = pactl({"get-sink-mute", "@DEFAULT_SINK@"});

  run_turn(kDesktopTools,
           {tool_request("set", "system_set_volume", R"({"volume_percent":40})"),
            tool_request("too-loud", "system_set_volume", R"({"volume_percent":101})"),
            tool_request("mute", "system_mute", "{}"), tool_request("unmute", "system_unmute", "{}"),
            tool_request("get", "system_get_volume", "{}")});
  const std::string after = pactl({"get-sink-volume", "@DEFAULT_SINK@"});
  const std::string mute_after = pactl({"get-sink-mute", "@DEFAULT_SINK@"});
  pactl({"set-sink-volume", "@DEFAULT_SINK@", percent_before});
  pactl({"set-sink-mute", "@DEFAULT_SINK@", mute_before.find("yes") != std::string::npos ? "1" : "0"});

  std::map<std::string, json::Value> by_call = results();
  const auto data_of = [&](const std::string& call) -> json::Value {
    const json::Value* data = by_call[call].find("data");
    return data ? *data : json::Value();
  };
  EXPECT_EQ(*data_of("set").find("volume_percent"), json::Value(40)) << json::to_compact(by_call["set"]);
  EXPECT_EQ(text_member(data_of("set"), "status"), "confirmed");
  EXPECT_EQ(text_member(by_call["too-loud"], "error"), "volume_percent must be between 0 and 100");
  EXPECT_EQ(*data_of("mute").find("muted"), json::Value(true)) << json::to_compact(by_call["mute"]);
  EXPECT_EQ(*data_of("unmute").find("muted"), json::Value(false));
  EXPECT_EQ(*data_of("get").find("volume_percent"), json::Value(40));
  EXPECT_EQ(text_member(data_of("get"), "status"), "observed");
  EXPECT_EQ(text_member(by_call["get"], "summary"),
            "Read and confirmed " NUVEL_SYSTEM_NAME " master audio state.");
  EXPECT_NE(after.find("/  40% /"), std::string::npos) << after;
  EXPECT_NE(mute_after.find("no"), std::string::npos) << mute_after;
  shut_down();
}

TEST_F(DesktopToolsEndToEndTest, ScriptsRunThroughTheScriptedHostWithinTheirBounds) {
  environment_["NUVEL_TEST_SCRIPT_HOST"] =
      (fs::path(testing::build_paths::kSourceDir) / "testing/script_host/scripted_script_host.sh").string();
  const fs::path sleeper_file = *dir_ / "sleeper.pid";
  const auto request = [](const std::string& call, const std::string& script, const std::string& more) {
    json::Value arguments = json::Object{};
    arguments.set("script", script);
    return tool_request(call, "run_powershell", json::to_compact(arguments).insert(1, more));
  };
  run_turn(kDesktopTools, {request("chatty", "head -c 40000 /dev/zero | tr '\\0' y", R"("mode":"inspect",)"),
                           request("exit", "echo done; exit 3", R"("mode":"mutate",)"),
                           request("bound", "echo never", R"("mode":"inspect","timeout_ms":30001,)"),
                           // Given time to note its child before the limit ends it, on a loaded machine too:
                           // 3 s were not enough for the stand-in host's shell, with its four helpers, where
                           // two cores ran six tests of the sanitizer build.
                           request("sleeper", "sleep 60 & echo $! > " + sleeper_file.string() + "; wait",
                                   R"("mode":"inspect","timeout_ms":8000,)")});
  std::map<std::string, json::Value> by_call = results();

  const json::Value* chatty = by_call["chatty"].find("data");
  ASSERT_NE(chatty, nullptr) << json::to_compact(by_call["chatty"]);
  EXPECT_EQ(text_member(*chatty, "stdout"), std::string(32'768, 'y'));
  EXPECT_EQ(*chatty->find("stdout_truncated"), json::Value(true));

  const json::Value& exit = by_call["exit"];
  EXPECT_EQ(*exit.find("ok"), json::Value(false));
  EXPECT_EQ(text_member(exit, "code"), "powershell_exit_nonzero");
  EXPECT_EQ(text_member(exit, "effect"), "unknown");
  EXPECT_EQ(*exit.find("data")->find("exit_code"), json::Value(3));

  EXPECT_EQ(text_member(by_call["bound"], "error"),
            "run_powershell timeout_ms must be between 1000 and 30000");

  const json::Value& sleeper = by_call["sleeper"];
  EXPECT_EQ(text_member(sleeper, "code"), "powershell_timeout") << json::to_compact(sleeper);
  EXPECT_EQ(*sleeper.find("retryable"), json::Value(true));
  pid_t sleeping = 0;
  std::ifstream(sleeper_file) >> sleeping;
  ASSERT_GT(sleeping, 0);
  // Neither the host nor what the script started is left: ps lists no child of the program, and the
  // script's own child is gone (or a zombie about to be reaped by the system).
  const auto listed = [](const std::vector<std::string>& arguments) {
    auto ps = ChildProcess::start(ChildOptions{"/usr/bin/ps", arguments, {}, false});
    if (!ps) return std::string("ps failed");
    std::string out = ps->read_to_end(kTimeout).value_or("ps gave nothing");
    (void)ps->wait_exit(kTimeout);
    return out;
  };
  // The script's child is not the runtime's to wait for: it dies of its kill soon after the result, not
  // before it, so it is looked for again until it is gone (or the time-out says it was never killed).
  const auto sleeper_gone = [&] {
    const std::string state = listed({"-o", "stat=", "-p", std::to_string(sleeping)});
    return state.empty() || state.starts_with("Z");
  };
  const auto deadline = std::chrono::steady_clock::now() + kTimeout;
  while (!sleeper_gone() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(sleeper_gone()) << listed({"-o", "stat=", "-p", std::to_string(sleeping)});
  EXPECT_EQ(listed({"-o", "pid=,comm=", "--ppid", std::to_string(child_->pid())}), "");
  shut_down();
}

}  // namespace
}  // namespace nuvel::e2e
