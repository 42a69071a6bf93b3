// The X11 keyboard state: a background thread listens for the X server's raw key events (XInput 2) and,
// whenever a Ctrl key goes down or up, reads the server's keymap once and keeps the Ctrl keys' state in
// atomics, so that the audio callback that asks never waits on the server and the thread sleeps while no key
// moves. The keymap, rather than the event itself, decides: it is the union of every keyboard, so one Ctrl
// released while another keyboard still holds its own reads as held, and it already shows a key held down
// before the thread connected.
//
// Raw events reach the root window whatever window has the focus and whatever grab is active; xcb has no
// binding of the input extension here, so its two requests are written out below from the protocol.
// Without a display, without the input extension, or after losing the connection, the keys read as not held
// and the thread tries to connect again now and then.
#include "platform/keyboard_state/x11_keyboard_state.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/keyboard_state/keyboard_state.hpp"

namespace nuvel::platform::keyboard_state {

namespace {

constexpr auto kReconnectInterval = std::chrono::seconds(1);
constexpr char kThreadName[] = "nuvel-keyboard";
static_assert(sizeof kThreadName <= 16, "a thread name holds at most 15 bytes");
constexpr xcb_keysym_t kControlLeft = 0xffe3;
constexpr xcb_keysym_t kControlRight = 0xffe4;

// The input extension's protocol, version 2.2 (the first that delivers raw events during grabs).
constexpr char kInputExtensionName[] = "XInputExtension";
constexpr std::uint8_t kXiSelectEvents = 46;
constexpr std::uint8_t kXiQueryVersion = 47;
constexpr std::uint16_t kXiMajorVersion = 2;
constexpr std::uint16_t kXiMinorVersion = 2;
constexpr std::uint16_t kXiAllMasterDevices = 1;
constexpr std::uint16_t kXiRawKeyPress = 13;
constexpr std::uint16_t kXiRawKeyRelease = 14;
constexpr std::uint8_t kGenericEvent = 35;

struct XiQueryVersionRequest {
  std::uint8_t major_opcode;
  std::uint8_t minor_opcode;
  std::uint16_t length;
  std::uint16_t major_version;
  std::uint16_t minor_version;
};
static_assert(sizeof(XiQueryVersionRequest) == 8);

struct XiQueryVersionReply {
  std::uint8_t response_type;
  std::uint8_t pad0;
  std::uint16_t sequence;
  std::uint32_t length;
  std::uint16_t major_version;
  std::uint16_t minor_version;
};

// One window, one device mask of one 4-byte unit.
struct XiSelectEventsRequest {
  std::uint8_t major_opcode;
  std::uint8_t minor_opcode;
  std::uint16_t length;
  std::uint32_t window;
  std::uint16_t mask_count;
  std::uint16_t pad0;
  std::uint16_t device_id;
  std::uint16_t mask_units;
  std::uint32_t mask;
};
static_assert(sizeof(XiSelectEventsRequest) == 20);

// The start of a raw key event; detail is the key code.
struct XiRawEventHead {
  std::uint8_t response_type;
  std::uint8_t extension;
  std::uint16_t sequence;
  std::uint32_t length;
  std::uint16_t event_type;
  std::uint16_t device_id;
  std::uint32_t time;
  std::uint32_t detail;
};
static_assert(sizeof(XiRawEventHead) <= sizeof(xcb_ge_generic_event_t));

// xcb looks the extension up by this record and caches its opcode in it; it must outlive every connection.
xcb_extension_t g_input_extension{kInputExtensionName, 0};

struct ControlKeycodes {
  std::vector<xcb_keycode_t> left;
  std::vector<xcb_keycode_t> right;

  bool contains(std::uint32_t code) const {
    for (auto known : left)
      if (known == code) return true;
    for (auto known : right)
      if (known == code) return true;
    return false;
  }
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

// Asks for raw key presses and releases of every master keyboard on the root window; false when the
// server has no input extension of version 2.2 or refuses the selection.
bool select_raw_key_events(xcb_connection_t* connection, std::uint8_t& input_opcode) {
  const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection, &g_input_extension);
  if (!extension || !extension->present) return false;
  input_opcode = extension->major_opcode;

  XiQueryVersionRequest version{0, 0, 0, kXiMajorVersion, kXiMinorVersion};
  std::array<iovec, 4> parts{};
  parts[2] = {&version, sizeof version};
  const xcb_protocol_request_t version_request{1, &g_input_extension, kXiQueryVersion, 0};
  const unsigned int sequence =
      xcb_send_request(connection, XCB_REQUEST_CHECKED, &parts[2], &version_request);
  if (sequence == 0) return false;
  auto* reply = static_cast<XiQueryVersionReply*>(xcb_wait_for_reply(connection, sequence, nullptr));
  if (!reply) return false;
  const bool recent = reply->major_version > kXiMajorVersion ||
                      (reply->major_version == kXiMajorVersion && reply->minor_version >= kXiMinorVersion);
  std::free(reply);
  if (!recent) return false;

  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
  if (!screen) return false;
  XiSelectEventsRequest select{
      0, 0, 0, screen->root, 1, 0, kXiAllMasterDevices, 1, (1u << kXiRawKeyPress) | (1u << kXiRawKeyRelease)};
  parts[2] = {&select, sizeof select};
  const xcb_protocol_request_t select_request{1, &g_input_extension, kXiSelectEvents, 1};
  const xcb_void_cookie_t cookie{
      xcb_send_request(connection, XCB_REQUEST_CHECKED, &parts[2], &select_request)};
  if (cookie.sequence == 0) return false;
  if (xcb_generic_error_t* error = xcb_request_check(connection, cookie)) {
    std::free(error);
    return false;
  }
  return true;
}

class X11KeyboardState : public KeyboardState {
 public:
  explicit X11KeyboardState(X11KeyboardOptions options)
      : options_(std::move(options)), stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    thread_ = std::thread([this] {
      ::pthread_setname_np(::pthread_self(), kThreadName);
      run();
    });
  }
  X11KeyboardState(const X11KeyboardState&) = delete;
  X11KeyboardState& operator=(const X11KeyboardState&) = delete;

  ~X11KeyboardState() override {
    stopping_.store(true);
    const std::uint64_t one = 1;
    if (stop_fd_ >= 0) (void)!::write(stop_fd_, &one, sizeof one);
    thread_.join();
    if (stop_fd_ >= 0) ::close(stop_fd_);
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
  void run() {
    while (!stopping_.load()) {
      const char* name = options_.display ? options_.display->c_str() : nullptr;
      xcb_connection_t* connection = xcb_connect(name, nullptr);
      if (connection && !xcb_connection_has_error(connection)) follow(connection);
      if (connection) xcb_disconnect(connection);
      publish(false, false);
      if (stop_requested_within(kReconnectInterval)) return;
    }
  }

  // Until the connection fails or a stop is asked for.
  void follow(xcb_connection_t* connection) {
    std::uint8_t input_opcode = 0;
    if (!select_raw_key_events(connection, input_opcode)) return;
    // Selected before the first reading, so that no change falls between the two.
    ControlKeycodes codes = find_control_keycodes(connection);
    if (!read_keymap(connection, codes)) return;
    const int fd = xcb_get_file_descriptor(connection);
    for (;;) {
      while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
        const std::uint8_t type = event->response_type & 0x7f;
        bool reread = false;
        if (type == kGenericEvent) {
          const auto* raw = reinterpret_cast<const XiRawEventHead*>(event);
          reread = raw->extension == input_opcode &&
                   (raw->event_type == kXiRawKeyPress || raw->event_type == kXiRawKeyRelease) &&
                   codes.contains(raw->detail);
        } else if (type == XCB_MAPPING_NOTIFY) {
          codes = find_control_keycodes(connection);
          reread = true;
        }
        std::free(event);
        if (reread && !read_keymap(connection, codes)) return;
      }
      if (xcb_connection_has_error(connection)) return;
      std::array<pollfd, 2> watched{pollfd{fd, POLLIN, 0}, pollfd{stop_fd_, POLLIN, 0}};
      if (::poll(watched.data(), watched.size(), -1) < 0 && errno != EINTR) return;
      if (watched[1].revents != 0 || stopping_.load()) return;
      // A server that went away: whatever it sent last no longer matters, the keys read as not held.
      if (watched[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
    }
  }

  bool read_keymap(xcb_connection_t* connection, const ControlKeycodes& codes) {
    xcb_query_keymap_reply_t* keymap =
        xcb_query_keymap_reply(connection, xcb_query_keymap(connection), nullptr);
    if (!keymap) return false;
    publish(any_down(*keymap, codes.left), any_down(*keymap, codes.right));
    std::free(keymap);
    return true;
  }

  void publish(bool left, bool right) {
    left_.store(left);
    right_.store(right);
    if (options_.on_update) options_.on_update();
  }

  bool stop_requested_within(std::chrono::milliseconds wait) {
    if (stop_fd_ < 0) {
      std::this_thread::sleep_for(wait);
      return stopping_.load();
    }
    pollfd watched{stop_fd_, POLLIN, 0};
    (void)::poll(&watched, 1, static_cast<int>(wait.count()));
    return stopping_.load();
  }

  const X11KeyboardOptions options_;
  const int stop_fd_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> left_{false};
  std::atomic<bool> right_{false};
  std::thread thread_;
};

}  // namespace

std::shared_ptr<KeyboardState> make_x11_keyboard_state(X11KeyboardOptions options) {
  return std::make_shared<X11KeyboardState>(std::move(options));
}

std::shared_ptr<KeyboardState> system_keyboard_state() {
  // Never destroyed: its thread runs for the life of the process, and static objects may still ask it
  // while others go away at exit.
  static auto* state = new std::shared_ptr<KeyboardState>(make_x11_keyboard_state({}));
  return *state;
}

}  // namespace nuvel::platform::keyboard_state
