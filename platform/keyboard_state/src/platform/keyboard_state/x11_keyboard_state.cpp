// The X11 keyboard state: a background thread asks the X server for its keymap every few milliseconds and
// keeps the Ctrl keys' state in atomics, so that the audio callback that asks never waits on the server.
// Without a display (or after losing it) the keys read as not held and the thread tries to connect again
// now and then.
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/keyboard_state/keyboard_state.hpp"

namespace nuvel::platform::keyboard_state {

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(10);
constexpr auto kReconnectInterval = std::chrono::seconds(1);
constexpr xcb_keysym_t kControlLeft = 0xffe3;
constexpr xcb_keysym_t kControlRight = 0xffe4;

struct ControlKeycodes {
  std::vector<xcb_keycode_t> left;
  std::vector<xcb_keycode_t> right;
};

ControlKeycodes find_control_keycodes(xcb_connection_t* connection) {
  ControlKeycodes codes;
  const xcb_setup_t* setup = xcb_get_setup(connection);
  const auto first = setup->min_keycode;
  const auto count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
  auto cookie = xcb_get_keyboard_mapping(connection, first, count);
  xcb_get_keyboard_mapping_reply_t* reply = xcb_get_keyboard_mapping_reply(connection, cookie, nullptr);
  if (!reply) return codes;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
  const int per_code = reply->keysyms_per_keycode;
  const int total = xcb_get_keyboard_mapping_keysyms_length(reply);
  for (int i = 0; per_code > 0 && i < total; ++i) {
    const auto code = static_cast<xcb_keycode_t>(first + i / per_code);
    if (syms[i] == kControlLeft) codes.left.push_back(code);
    if (syms[i] == kControlRight) codes.right.push_back(code);
  }
  std::free(reply);
  return codes;
}

bool any_down(const xcb_query_keymap_reply_t& keymap, const std::vector<xcb_keycode_t>& codes) {
  for (auto code : codes)
    if (keymap.keys[code / 8] & (1u << (code % 8))) return true;
  return false;
}

class X11KeyboardState : public KeyboardState {
 public:
  X11KeyboardState() {
    std::thread([this] { poll_forever(); }).detach();
  }

  bool is_held(Key key) const override {
    switch (key) {
      case Key::control:
        return left_.load() || right_.load();
      case Key::left_control:
        return left_.load();
      case Key::right_control:
        return right_.load();
    }
    return false;
  }

 private:
  void poll_forever() {
    for (;;) {
      xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
      if (connection && !xcb_connection_has_error(connection)) poll_connection(connection);
      if (connection) xcb_disconnect(connection);
      left_.store(false);
      right_.store(false);
      std::this_thread::sleep_for(kReconnectInterval);
    }
  }

  void poll_connection(xcb_connection_t* connection) {
    const ControlKeycodes codes = find_control_keycodes(connection);
    while (!xcb_connection_has_error(connection)) {
      xcb_query_keymap_reply_t* keymap =
          xcb_query_keymap_reply(connection, xcb_query_keymap(connection), nullptr);
      if (!keymap) return;
      left_.store(any_down(*keymap, codes.left));
      right_.store(any_down(*keymap, codes.right));
      std::free(keymap);
      std::this_thread::sleep_for(kPollInterval);
    }
  }

  std::atomic<bool> left_{false};
  std::atomic<bool> right_{false};
};

}  // namespace

std::shared_ptr<KeyboardState> system_keyboard_state() {
  // Never destroyed: its polling thread runs for the life of the process.
  static auto* state = new std::shared_ptr<KeyboardState>(std::make_shared<X11KeyboardState>());
  return *state;
}

}  // namespace nuvel::platform::keyboard_state
