// The confirmation prompt through a real child process: the scripted stand-in for zenity of testing/
// (answers yes, no, or never), and Debian's zenity itself under the private Xvfb display.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/prompts/confirmation_prompt.hpp"
#include "testing/build_paths.hpp"
#include "testing/child_process.hpp"
#include "testing/run_coroutine.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_files.hpp"

namespace nuvel::platform::prompts {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using runtime::test_support::run_coroutine;

using nuvel::testing::read_file;

std::filesystem::path scripted_prompt() {
  return std::filesystem::path(testing::build_paths::kSourceDir) / "testing/prompts/scripted_prompt.sh";
}

// The pid of every start of the scripted prompt so far.
std::vector<pid_t> starts(const std::filesystem::path& log) {
  std::vector<pid_t> pids;
  std::istringstream lines(read_file(log));
  std::string word;
  pid_t pid = 0;
  while (lines >> word >> pid) pids.push_back(pid);
  return pids;
}

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// The processes whose parent is this one, read from /proc.
std::vector<pid_t> children_of_this_process() {
  std::vector<pid_t> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file(entry.path() / "stat");
    // "pid (command) state ppid ...": the command may hold spaces and parentheses, so read after the last
    // ")".
    const std::size_t end = stat.rfind(')');
    if (end == std::string::npos) continue;
    std::istringstream fields(stat.substr(end + 1));
    std::string state;
    pid_t parent = 0;
    if (fields >> state >> parent && parent == ::getpid()) children.push_back(std::stoi(name));
  }
  return children;
}

class ScriptedPromptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = testing::TempDir::create("nuvel-prompt-test");
    ASSERT_TRUE(dir) << dir.error().message;
    dir_.emplace(std::move(*dir));
    ::setenv("SCRIPTED_PROMPT_LOG", log().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("SCRIPTED_PROMPT_LOG");
    ::unsetenv("SCRIPTED_PROMPT_ANSWER");
  }
  std::filesystem::path log() const { return *dir_ / "prompt.log"; }

  static PromptOutcome ask(std::shared_ptr<ConfirmationPrompt> prompt, std::chrono::milliseconds limit,
                           std::stop_token stop = {}) {
    auto outcome = run_coroutine(prompt->ask({"Nuvel computer use", "Allow?"}, limit, stop));
    return outcome.value_or(PromptOutcome::not_shown);
  }

  std::optional<testing::TempDir> dir_;
};

TEST_F(ScriptedPromptTest, TheProgramsAnswerBecomesTheOutcome) {
  const std::vector<std::pair<const char*, PromptOutcome>> cases = {
      {"yes", PromptOutcome::yes}, {"no", PromptOutcome::no}, {"anything else", PromptOutcome::no}};
  for (const auto& [answer, outcome] : cases) {
    ::setenv("SCRIPTED_PROMPT_ANSWER", answer, 1);
    EXPECT_EQ(ask(make_zenity_prompt(scripted_prompt()), 10s), outcome) << answer;
  }
  EXPECT_EQ(starts(log()).size(), 3u);
}

TEST_F(ScriptedPromptTest, TheTextReachesTheProgramAsOneArgumentUnchanged) {
  ::setenv("SCRIPTED_PROMPT_ANSWER", "no", 1);
  const std::string text = "-n it's \"quoted\"\n\nsecond line; $(rm -rf ~) `id` <b>é</b> \\n";
  auto outcome =
      run_coroutine(make_zenity_prompt(scripted_prompt())->ask({"Nuvel confirmation", text}, 10s, {}));
  ASSERT_TRUE(outcome);
  const std::string expected = std::string("--question") + '\0' + "--title=Nuvel confirmation" + '\0' +
                               "--text=" + text + '\0' + "--no-markup" + '\0' + "--default-cancel" + '\0' +
                               "--ok-label=Yes" + '\0' + "--cancel-label=No" + '\0';
  EXPECT_EQ(read_file(log().string() + ".args"), expected);
}

TEST_F(ScriptedPromptTest, AnUnansweredQuestionIsClosedAtItsLimit) {
  ::setenv("SCRIPTED_PROMPT_ANSWER", "hang", 1);
  asio::io_context io(1);
  std::optional<PromptOutcome> outcome;
  auto prompt = make_zenity_prompt(scripted_prompt());
  asio::co_spawn(io, prompt->ask({"t", "x"}, 300ms, {}),
                 [&](std::exception_ptr, PromptOutcome got) { outcome = got; });
  // The question's process is started before its limit is awaited, so it is seen here, one step of the
  // call at a time, before the limit can end it. It is found as this process's child: on a busy machine the
  // limit may end it before it has logged its own start.
  std::vector<pid_t> started = children_of_this_process();
  while (started.empty() && !outcome) {
    io.run_one_for(10ms);
    started = children_of_this_process();
  }
  ASSERT_EQ(started.size(), 1u);
  while (!outcome) io.run_one_for(10ms);
  EXPECT_EQ(*outcome, PromptOutcome::timed_out);
  EXPECT_TRUE(process_gone(started[0]));
  const std::vector<pid_t> logged = starts(log());
  EXPECT_LE(logged.size(), 1u);
  for (const pid_t pid : logged) EXPECT_EQ(pid, started[0]);
}

TEST_F(ScriptedPromptTest, AStopClosesTheQuestionAndAnswersNothing) {
  ::setenv("SCRIPTED_PROMPT_ANSWER", "hang", 1);
  std::stop_source stop;
  asio::io_context io(1);
  std::optional<PromptOutcome> outcome;
  auto prompt = make_zenity_prompt(scripted_prompt());
  asio::co_spawn(io, prompt->ask({"t", "x"}, 60s, stop.get_token()),
                 [&](std::exception_ptr, PromptOutcome got) { outcome = got; });
  while (starts(log()).empty()) io.run_one_for(10ms);
  stop.request_stop();
  while (!outcome) io.run_one_for(10ms);
  EXPECT_EQ(*outcome, PromptOutcome::abandoned);
  EXPECT_TRUE(process_gone(starts(log()).at(0)));
}

TEST_F(ScriptedPromptTest, ACancelledWaitClosesTheQuestionAndAnswersNothing) {
  ::setenv("SCRIPTED_PROMPT_ANSWER", "hang", 1);
  asio::io_context io(1);
  asio::cancellation_signal cancel;
  std::optional<PromptOutcome> outcome;
  auto prompt = make_zenity_prompt(scripted_prompt());
  asio::co_spawn(
      io, prompt->ask({"t", "x"}, 60s, {}),
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr error, PromptOutcome got) {
        EXPECT_FALSE(error);
        outcome = got;
      }));
  while (starts(log()).empty()) io.run_one_for(10ms);
  cancel.emit(asio::cancellation_type::terminal);
  while (!outcome) io.run_one_for(10ms);
  EXPECT_EQ(*outcome, PromptOutcome::abandoned);
  EXPECT_TRUE(process_gone(starts(log()).at(0)));
}

TEST_F(ScriptedPromptTest, AMissingProgramShowsNothingAndIsNoYes) {
  EXPECT_EQ(ask(make_zenity_prompt("/nonexistent/zenity"), 10s), PromptOutcome::not_shown);
  EXPECT_EQ(ask(make_zenity_prompt("zenity"), 10s), PromptOutcome::not_shown)
      << "never looked up through the executable search path";
}

// Debian's zenity under the private display of scripts/with-test-services.sh.
class RealZenityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("NUVEL_TEST_XVFB")) GTEST_SKIP() << "needs the private Xvfb display";
  }
};

TEST_F(RealZenityTest, EnterAtOnceAnswersNo) {
  const std::string title = "Nuvel prompt test " + std::to_string(::getpid());
  std::thread press_enter([&] {
    testing::ChildOptions options;
    options.program = "/usr/bin/xdotool";
    // Only a mapped window can take the focus: found while zenity has named it but not yet mapped it,
    // the focus request fails and the wait for the focus lasts until the question is closed.
    options.arguments = {"search",      "--sync", "--onlyvisible", "--name", title,
                         "windowfocus", "--sync", "key",           "Return"};
    auto xdotool = testing::ChildProcess::start(options);
    ASSERT_TRUE(xdotool) << xdotool.error().message;
    EXPECT_EQ(xdotool->wait_exit(30s), testing::ExitStatus::exited(0));
  });
  auto outcome = run_coroutine(
      make_zenity_prompt(std::filesystem::path(kZenityProgram))->ask({title, "Press Enter"}, 30s, {}));
  press_enter.join();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, PromptOutcome::no);
}

TEST_F(RealZenityTest, AnUnansweredQuestionIsClosedAtItsLimit) {
  auto outcome = run_coroutine(make_zenity_prompt(std::filesystem::path(kZenityProgram))
                                   ->ask({"Nuvel prompt test", "Nobody answers"}, 500ms, {}));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, PromptOutcome::timed_out);
}

}  // namespace
}  // namespace nuvel::platform::prompts
