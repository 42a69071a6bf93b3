// The X11 keyboard state against real X servers: the private test display of scripts/services/xvfb.sh, where
// XTest presses and releases the Ctrl keys by key code (xdotool would press Control_L along with Control_R),
// and an Xvfb of the test's own that it stops to cut the connection. Each reading is awaited through the
// state's update hook, never by sleeping.
#include "platform/keyboard_state/keyboard_state.hpp"

#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/keyboard_state/x11_keyboard_state.hpp"
#include "testing/child_process.hpp"

namespace nuvel::platform::keyboard_state {
namespace {

using namespace std::chrono_literals;
using nuvel::testing::ChildProcess;

// Only for a reading that never comes: a reading takes a round trip to a local server.
constexpr auto kReadingLimit = 20s;

// Readings of one keyboard state as they are made, for waiting until one shows what a test expects.
class Readings {
 public:
  X11KeyboardOptions options(std::optional<std::string> display) {
    return X11KeyboardOptions{std::move(display), [this] {
                                std::lock_guard lock(mutex_);
                                ++count_;
                                changed_.notify_all();
                              }};
  }
  // Waits for a reading after the `after`-th one for which `shows` holds.
  bool wait_for(const std::function<bool()>& shows, unsigned after = 0) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kReadingLimit, [&] { return count_ > after && shows(); });
  }
  unsigned count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  unsigned count_ = 0;
};

// Key presses and releases sent through XTest, each carried out by the server before the call returns.
class FakeKeys {
 public:
  explicit FakeKeys(const std::string& display) : connection_(xcb_connect(display.c_str(), nullptr)) {}
  FakeKeys(const FakeKeys&) = delete;
  FakeKeys& operator=(const FakeKeys&) = delete;
  ~FakeKeys() { xcb_disconnect(connection_); }

  bool press(xcb_keysym_t keysym) { return send(XCB_KEY_PRESS, keysym); }
  bool release(xcb_keysym_t keysym) { return send(XCB_KEY_RELEASE, keysym); }

 private:
  bool send(std::uint8_t type, xcb_keysym_t keysym) {
    if (xcb_connection_has_error(connection_)) return false;
    const xcb_setup_t* setup = xcb_get_setup(connection_);
    const auto first = setup->min_keycode;
    const auto count = static_cast<std::uint8_t>(setup->max_keycode - first + 1);
    auto* mapping = xcb_get_keyboard_mapping_reply(
        connection_, xcb_get_keyboard_mapping(connection_, first, count), nullptr);
    if (!mapping) return false;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(mapping);
    const int per_code = mapping->keysyms_per_keycode;
    std::optional<xcb_keycode_t> code;
    for (int i = 0; per_code > 0 && i < xcb_get_keyboard_mapping_keysyms_length(mapping) && !code; ++i)
      if (syms[i] == keysym) code = static_cast<xcb_keycode_t>(first + i / per_code);
    std::free(mapping);
    if (!code) return false;
    const xcb_window_t root = xcb_setup_roots_iterator(setup).data->root;
    xcb_test_fake_input(connection_, type, *code, XCB_CURRENT_TIME, root, 0, 0, 0);
    // A round trip: the fake event has been processed when its reply arrives.
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    return !xcb_connection_has_error(connection_);
  }

  xcb_connection_t* connection_;
};

constexpr xcb_keysym_t kControlL = 0xffe3;
constexpr xcb_keysym_t kControlR = 0xffe4;

// The private test display, or why the test skips.
std::optional<std::string> test_display(std::string& why_not) {
  const char* display = std::getenv("DISPLAY");
  if (!std::getenv("NUVEL_TEST_XVFB") || !display || !*display) {
    why_not = "needs the private Xvfb display of scripts/services/xvfb.sh (run through scripts/test.sh)";
    return std::nullopt;
  }
  FakeKeys keys(display);
  if (!keys.release(kControlL) || !keys.release(kControlR)) {
    why_not = "XTest cannot reach the display";
    return std::nullopt;
  }
  return std::string(display);
}

bool none_held(const KeyboardState& keyboard) {
  return !keyboard.is_held(Key::control) && !keyboard.is_held(Key::left_control) &&
         !keyboard.is_held(Key::right_control);
}

TEST(KeyboardState, WithoutADisplayNoKeyIsHeld) {
  ::unsetenv("DISPLAY");
  auto keyboard = system_keyboard_state();
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(none_held(*keyboard));
    std::this_thread::sleep_for(5ms);
  }
}

TEST(KeyboardState, FollowsEachControlKeyPressedAndReleased) {
  std::string why_not;
  const auto display = test_display(why_not);
  if (!display) GTEST_SKIP() << why_not;
  Readings readings;
  auto keyboard = make_x11_keyboard_state(readings.options(display));
  ASSERT_TRUE(readings.wait_for([&] { return none_held(*keyboard); })) << "no first reading";

  FakeKeys keys(*display);
  struct Case {
    const char* name;
    xcb_keysym_t keysym;
    Key side;
    Key other_side;
  };
  for (const Case& key : {Case{"Control_L", kControlL, Key::left_control, Key::right_control},
                          Case{"Control_R", kControlR, Key::right_control, Key::left_control}}) {
    SCOPED_TRACE(key.name);
    ASSERT_TRUE(keys.press(key.keysym));
    EXPECT_TRUE(readings.wait_for([&] { return keyboard->is_held(key.side); }));
    EXPECT_TRUE(keyboard->is_held(Key::control));
    EXPECT_FALSE(keyboard->is_held(key.other_side));
    ASSERT_TRUE(keys.release(key.keysym));
    EXPECT_TRUE(readings.wait_for([&] { return none_held(*keyboard); }));
  }
}

TEST(KeyboardState, AKeyHeldBeforeTheStartReadsAsHeld) {
  std::string why_not;
  const auto display = test_display(why_not);
  if (!display) GTEST_SKIP() << why_not;
  FakeKeys keys(*display);
  ASSERT_TRUE(keys.press(kControlL));
  Readings readings;
  auto keyboard = make_x11_keyboard_state(readings.options(display));
  EXPECT_TRUE(readings.wait_for([&] { return keyboard->is_held(Key::left_control); }))
      << "the key went down before any event could be seen";
  ASSERT_TRUE(keys.release(kControlL));
  EXPECT_TRUE(readings.wait_for([&] { return none_held(*keyboard); }));
}

// An Xvfb of the test's own, so that stopping it disturbs no other test.
class OwnDisplay {
 public:
  // Starts a server on a free display number, or on `number` when given.
  bool start(std::optional<std::string> number = std::nullopt) {
    nuvel::testing::ChildOptions options;
    options.program = "/usr/bin/Xvfb";
    if (number) options.arguments.push_back(":" + *number);
    for (const char* argument : {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "640x480x24"})
      options.arguments.emplace_back(argument);
    auto started = ChildProcess::start(options);
    if (!started) return false;
    server_.emplace(std::move(*started));
    const auto announced = server_->read_line(kReadingLimit);
    if (!announced || announced->empty()) return false;
    number_ = *announced;
    return true;
  }
  void stop() {
    server_->send_signal(SIGTERM);
    (void)server_->wait_exit(std::chrono::duration_cast<std::chrono::milliseconds>(kReadingLimit));
    server_.reset();
  }
  std::string number() const { return number_; }
  std::string display() const { return ":" + number_; }

 private:
  std::optional<ChildProcess> server_;
  std::string number_;
};

TEST(KeyboardState, ALostConnectionReleasesTheKeysAndTheNextServerIsFollowed) {
  std::string why_not;
  if (!test_display(why_not)) GTEST_SKIP() << why_not;
  OwnDisplay server;
  ASSERT_TRUE(server.start()) << "Xvfb did not start";
  Readings readings;
  auto keyboard = make_x11_keyboard_state(readings.options(server.display()));
  ASSERT_TRUE(readings.wait_for([&] { return none_held(*keyboard); }));
  auto keys = std::make_unique<FakeKeys>(server.display());
  ASSERT_TRUE(keys->press(kControlR));
  ASSERT_TRUE(readings.wait_for([&] { return keyboard->is_held(Key::right_control); }));

  const unsigned before_loss = readings.count();
  server.stop();
  keys.reset();
  EXPECT_TRUE(readings.wait_for([&] { return none_held(*keyboard); }, before_loss))
      << "a key held on a server that went away still reads as held";

  // A server on the same display again: the state connects to it and follows its keys.
  ASSERT_TRUE(server.start(server.number())) << "Xvfb did not start again";
  keys = std::make_unique<FakeKeys>(server.display());
  ASSERT_TRUE(keys->press(kControlL));
  EXPECT_TRUE(readings.wait_for([&] { return keyboard->is_held(Key::left_control); }));
  EXPECT_FALSE(keyboard->is_held(Key::right_control));
  server.stop();
}

}  // namespace
}  // namespace nuvel::platform::keyboard_state
