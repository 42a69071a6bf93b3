#include "platform/keyboard_state/keyboard_state.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "child_process.hpp"

namespace nuvel::platform::keyboard_state {
namespace {

using namespace std::chrono_literals;

template <class Predicate>
bool eventually(Predicate predicate) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return predicate();
}

bool xdotool(const std::string& action) {
  auto child = nuvel::testing::ChildProcess::start({"/usr/bin/xdotool", {action, "Control_L"}, {}, false});
  if (!child) return false;
  auto status = child->wait_exit(10s);
  return status && *status == nuvel::testing::ExitStatus::exited(0);
}

TEST(KeyboardState, WithoutADisplayNoKeyIsHeld) {
  ::unsetenv("DISPLAY");
  auto keyboard = system_keyboard_state();
  for (int i = 0; i < 20; ++i) {
    EXPECT_FALSE(keyboard->is_held(Key::control));
    EXPECT_FALSE(keyboard->is_held(Key::left_control));
    EXPECT_FALSE(keyboard->is_held(Key::right_control));
    std::this_thread::sleep_for(5ms);
  }
}

TEST(KeyboardState, FollowsTheControlKeyOnTheDisplay) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) GTEST_SKIP() << "DISPLAY is not set: no X server to press keys on";
  if (!xdotool("keyup")) GTEST_SKIP() << "xdotool cannot reach the display";
  auto keyboard = system_keyboard_state();
  ASSERT_TRUE(xdotool("keydown"));
  EXPECT_TRUE(eventually([&] { return keyboard->is_held(Key::left_control); }));
  EXPECT_TRUE(keyboard->is_held(Key::control));
  EXPECT_FALSE(keyboard->is_held(Key::right_control));
  ASSERT_TRUE(xdotool("keyup"));
  EXPECT_TRUE(eventually([&] { return !keyboard->is_held(Key::control); }));
}

}  // namespace
}  // namespace nuvel::platform::keyboard_state
