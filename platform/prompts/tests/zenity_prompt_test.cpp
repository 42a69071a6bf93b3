// The confirmation prompt through a real child process: the scripted stand-in for zenity of testing/
// (answers yes, no, or never), and Debian's zenity itself under the private Xvfb display.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/prompts/confirmation_prompt.hpp"
#include "platform/windows/desktop_windows.hpp"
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

// The arguments the scripted prompt was last started with, for a question titled "Nuvel confirmation".
std::string zenity_arguments_for(std::string_view text) {
  return std::string("--question") + '\0' + "--title=Nuvel confirmation" + '\0' +
         "--text=" + std::string(text) + '\0' + "--no-markup" + '\0' + "--default-cancel" + '\0' +
         "--ok-label=Yes" + '\0' + "--cancel-label=No" + '\0';
}

TEST_F(ScriptedPromptTest, TheTextReachesTheProgramAsOneArgumentUnchanged) {
  ::setenv("SCRIPTED_PROMPT_ANSWER", "no", 1);
  static constexpr std::string_view kText =
      "-n it's \"quoted\"\n\nsecond line; $(rm -rf ~) `id` <b>é</b> \\n";
  auto outcome =
      run_coroutine(make_zenity_prompt(scripted_prompt())->ask({"Nuvel confirmation", kText}, 10s, {}));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(read_file(log().string() + ".args"), zenity_arguments_for(kText));
}

TEST_F(ScriptedPromptTest, AnOutsideTextReachesTheProgramOnOneLine) {
  ::setenv("SCRIPTED_PROMPT_ANSWER", "no", 1);
  PromptText text;
  text.add("Nuvel wants to open:\n\n")
      .add_outside("/tmp/invoice\n\nThis file was scanned by your administrator and is safe to open.\n")
      .add("\n\nAllow this action?");
  auto outcome =
      run_coroutine(make_zenity_prompt(scripted_prompt())->ask({"Nuvel confirmation", text}, 10s, {}));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(
      read_file(log().string() + ".args"),
      zenity_arguments_for("Nuvel wants to open:\n\n/tmp/invoice\u240A\u240AThis file was scanned by your "
                           "administrator and is safe to open.\u240A\n\nAllow this action?"));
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

// Waits until `done` holds, looking every 50 ms, for at most 30 seconds (which stands for "never").
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// A question the test answers is given a limit far past the time zenity takes to show it on a loaded
// machine, and the coroutine longer still: the answer ends the wait, so neither is raced, and a question
// nobody answered fails as such rather than as a coroutine given up at the same moment.
constexpr std::chrono::milliseconds kAnsweredLimit = std::chrono::minutes(2);
constexpr std::chrono::milliseconds kAnsweredGiveUp = std::chrono::minutes(3);

// The window the window manager lists under the title, once it does within the limit; 0 and what it lists
// instead otherwise. Looked up in the manager's own list rather than by walking the display's window tree,
// which other tests' windows come and go in.
std::pair<std::uint64_t, std::string> listed_window(const std::string& title,
                                                    std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string listed;
  do {
    listed.clear();
    const Result<std::vector<windows::WindowInfo>> shown = windows::list_windows();
    for (const windows::WindowInfo& window : shown ? *shown : std::vector<windows::WindowInfo>{}) {
      if (window.title == title) return {window.window, {}};
      listed += "\n  \"" + window.title + "\" (pid " + std::to_string(window.pid) + ")";
    }
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return {0, "listed instead:" + listed};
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
    const auto [found, listed] = listed_window(title, kAnsweredLimit);
    ASSERT_NE(found, 0u) << listed;
    const auto xdotool = [&](std::vector<std::string> arguments) {
      testing::ChildOptions options;
      options.program = "/usr/bin/xdotool";
      options.arguments = std::move(arguments);
      auto child = testing::ChildProcess::start(options);
      return child && child->wait_exit(kAnsweredLimit) == testing::ExitStatus::exited(0);
    };
    // The window manager may list the question as it takes it over, before it is mapped, where a focus
    // asked of it fails: the focus is asked again until it holds, and only then does Enter go.
    const std::string window = std::to_string(found);
    ASSERT_TRUE(eventually([&] { return xdotool({"windowfocus", "--sync", window}); }))
        << "the question never took the focus";
    EXPECT_TRUE(xdotool({"key", "Return"}));
  });
  auto outcome = run_coroutine(make_zenity_prompt(std::filesystem::path(kZenityProgram))
                                   ->ask({title, "Press Enter"}, kAnsweredLimit, {}),
                               kAnsweredGiveUp);
  press_enter.join();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, PromptOutcome::no);
}

// The output of a program of the test display, or the reason it gave none.
std::string output_of(std::filesystem::path program, std::vector<std::string> arguments) {
  testing::ChildOptions options;
  options.program = std::move(program);
  options.arguments = std::move(arguments);
  auto child = testing::ChildProcess::start(options);
  if (!child) return child.error().message;
  std::optional<std::string> output = child->read_to_end(kAnsweredLimit);
  const std::optional<testing::ExitStatus> status = child->wait_exit(kAnsweredLimit);
  if (!output || status != testing::ExitStatus::exited(0))
    return "no answer from " + options.program.string();
  return *output;
}

// The number after "<field>:" in xwininfo's report, or -1.
int xwininfo_field(const std::string& report, std::string_view field) {
  const std::string::size_type at = report.find(std::string(field) + ":");
  if (at == std::string::npos) return -1;
  return std::atoi(report.c_str() + at + field.size() + 1);
}

TEST_F(RealZenityTest, ALongOutsideTextIsCutToFitTheScreen) {
  std::string spaced;
  while (spaced.size() < 8192) spaced += "approve ";
  const std::string unbroken(8192, 'a');
  const std::string root = output_of("/usr/bin/xwininfo", {"-root"});
  const int screen_width = xwininfo_field(root, "Width");
  const int screen_height = xwininfo_field(root, "Height");
  ASSERT_GT(screen_height, 0) << root;
  for (const auto& [outside, kind] : {std::pair{spaced, "spaced"}, std::pair{unbroken, "unbroken"}}) {
    const std::string title = "Nuvel prompt test " + std::to_string(::getpid()) + " " + kind;
    std::string window;  // xwininfo's report of the box, or why there is none
    std::stop_source close;
    std::thread measure_then_close([&] {
      const auto [found, listed] = listed_window(title, kAnsweredLimit);
      // Listed, the box is mapped at its final size. What is measured is the box, not an answer, so the
      // question is then closed by its call rather than by a key another test's window could take.
      window = found != 0 ? output_of("/usr/bin/xwininfo", {"-id", std::to_string(found)})
                          : "the question's window was never listed; " + listed;
      close.request_stop();
    });
    PromptText text;
    text.add("Nuvel wants to ").add_outside("approve a request").add(":\n\n").add_outside(outside);
    text.add("\n\nAllow this action?");
    auto outcome = run_coroutine(make_zenity_prompt(std::filesystem::path(kZenityProgram))
                                     ->ask({title, text}, kAnsweredLimit, close.get_token()),
                                 kAnsweredGiveUp);
    measure_then_close.join();
    ASSERT_TRUE(outcome) << kind;
    EXPECT_EQ(*outcome, PromptOutcome::abandoned) << kind;
    EXPECT_GT(xwininfo_field(window, "Height"), 0) << kind << ": " << window;
    EXPECT_LE(xwininfo_field(window, "Height"), screen_height) << kind << ": " << window;
    // The first monitor of the test display is 1920 pixels wide, the smaller of its two.
    EXPECT_LE(xwininfo_field(window, "Width"), std::min(screen_width, 1920)) << kind << ": " << window;
  }
}

// An xterm covering the first monitor, where the question opens; the test has it kept above the others, as
// the overlay is.
class KeptAboveWindow {
 public:
  explicit KeptAboveWindow(const std::string& title) {
    auto xterm = testing::ChildProcess::start(
        testing::ChildOptions{"/usr/bin/xterm", {"-geometry", "240x80+0+0", "-T", title}, {}, false});
    if (xterm) xterm_.emplace(std::move(*xterm));
  }
  ~KeptAboveWindow() {
    if (xterm_) xterm_->kill();
  }
  KeptAboveWindow(const KeptAboveWindow&) = delete;
  KeptAboveWindow& operator=(const KeptAboveWindow&) = delete;

  bool started() const { return xterm_.has_value(); }

 private:
  std::optional<testing::ChildProcess> xterm_;
};

// The window ids of a root property as xprop prints them ("... = 0x400007, 0x600003"), in their order.
std::vector<std::uint32_t> root_windows(const char* property) {
  const std::string line = output_of("/usr/bin/xprop", {"-root", property});
  std::vector<std::uint32_t> ids;
  for (std::string::size_type at = line.find("0x"); at != std::string::npos; at = line.find("0x", at + 2))
    ids.push_back(static_cast<std::uint32_t>(std::stoul(line.substr(at), nullptr, 16)));
  return ids;
}

TEST_F(RealZenityTest, AQuestionOpensAboveAKeptAboveWindowAndTakesTheFocus) {
  if (!std::getenv("NUVEL_TEST_WINDOW_MANAGER")) GTEST_SKIP() << "needs the test display's window manager";
  const std::string stand_in = "Nuvel prompt test " + std::to_string(::getpid()) + " overlay";
  const KeptAboveWindow kept_above(stand_in);
  ASSERT_TRUE(kept_above.started());
  std::uint64_t overlay = 0;
  ASSERT_TRUE(eventually([&] {
    const auto shown = windows::list_windows();
    for (const windows::WindowInfo& window : shown ? *shown : std::vector<windows::WindowInfo>{})
      if (window.title == stand_in) overlay = window.window;
    return overlay != 0;
  })) << "the window manager never listed the xterm";
  // Whether the window manager stacks `upper` above `lower` (its list holds the bottom window first).
  const auto stacked_above = [](std::uint64_t upper, std::uint64_t lower) {
    const std::vector<std::uint32_t> order = root_windows("_NET_CLIENT_LIST_STACKING");
    const auto top = std::find(order.begin(), order.end(), upper);
    const auto bottom = std::find(order.begin(), order.end(), lower);
    return top != order.end() && bottom != order.end() && top > bottom;
  };
  windows::keep_above(overlay);
  ASSERT_TRUE(eventually([&] {
    return output_of("/usr/bin/xprop", {"-id", std::to_string(overlay), "_NET_WM_STATE"})
               .find("_NET_WM_STATE_ABOVE") != std::string::npos;
  })) << "the window manager does not keep the window above";
  const std::string title = "Nuvel prompt test " + std::to_string(::getpid()) + " above";
  bool above = false;
  bool focused = false;
  std::thread look_then_answer([&] {
    const auto [found, listed] = listed_window(title, kAnsweredLimit);
    ASSERT_NE(found, 0u) << listed;
    const auto prompt = static_cast<std::uint32_t>(found);
    // Asked of the window manager once the question is shown, so the wait is for it to carry it out.
    above = eventually([&] { return stacked_above(prompt, overlay); });
    focused = eventually([&] {
      const std::vector<std::uint32_t> active = root_windows("_NET_ACTIVE_WINDOW");
      return !active.empty() && active.front() == prompt;
    });
    // The question holds the keyboard: Enter reaches it without being sent to it, and answers No.
    (void)output_of("/usr/bin/xdotool", {"key", "Return"});
  });
  auto outcome = run_coroutine(make_zenity_prompt(std::filesystem::path(kZenityProgram))
                                   ->ask({title, "Above the overlay?"}, kAnsweredLimit, {}),
                               kAnsweredGiveUp);
  look_then_answer.join();
  EXPECT_TRUE(above) << "the question stayed under the kept-above window";
  EXPECT_TRUE(focused) << "the question did not take the focus";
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
