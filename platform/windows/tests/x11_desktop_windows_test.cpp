// Responsiveness and cloaking of a real window on the private test display with its window manager: the
// accessible test window (a Qt program, which takes part in _NET_WM_PING) answers the ping, stops
// answering while the process is stopped, and counts as cloaked once minimised.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/windows/desktop_windows.hpp"
#include "testing/build_paths.hpp"
#include "testing/child_process.hpp"

namespace nuvel::platform::windows {
namespace {

using namespace std::chrono_literals;

template <class Predicate>
bool eventually(Predicate predicate) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return predicate();
}

TEST(X11DesktopWindowsTest, AStoppedClientMissesThePingAndAMinimisedWindowIsCloaked) {
  if (!std::getenv("NUVEL_TEST_XVFB") || !std::getenv("NUVEL_TEST_WINDOW_MANAGER"))
    GTEST_SKIP() << "needs the private Xvfb display with its window manager (scripts/with-test-services.sh)";
  auto form = testing::ChildProcess::start(testing::ChildOptions{
      testing::build_paths::kAccessibleFormProgram, {}, {{"QT_QPA_PLATFORM", "xcb"}}, false});
  ASSERT_TRUE(form) << form.error().message;
  const std::optional<std::string> line = form->read_line(10s);
  ASSERT_TRUE(line && line->starts_with("window 0x")) << line.value_or("no window line");
  const std::uint64_t window = std::stoull(line->substr(7), nullptr, 16);
  ASSERT_TRUE(eventually([&] { return !is_cloaked(window); })) << "the shown window is not cloaked";

  EXPECT_TRUE(answers_ping(window, 1s));
  form->send_signal(SIGSTOP);
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_FALSE(answers_ping(window, 250ms)) << "a stopped client cannot answer";
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s) << "the wait keeps to its limit";
  form->send_signal(SIGCONT);
  EXPECT_TRUE(answers_ping(window, 2s));

  show_window(window, ShowCommand::minimize);
  EXPECT_TRUE(eventually([&] { return is_cloaked(window); })) << "minimised";
  EXPECT_FALSE(answers_ping(0, 250ms)) << "no window";
  EXPECT_TRUE(is_cloaked(0));
  form->kill();
}

}  // namespace
}  // namespace nuvel::platform::windows
