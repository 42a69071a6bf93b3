// The X implementation of InputInjector: XTest fake input for keys, buttons and the wheel, WarpPointer and
// QueryPointer for the pointer. Virtual keys and characters become key symbols; a symbol the keyboard map
// lacks is put for the time being on a key code that has no symbols at all (the server's spare codes), the
// way X input tools type text the layout cannot, and those codes are emptied again when the injector goes.
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/input/input_injection.hpp"

namespace nuvel::platform::input {
namespace {

using KeySym = std::uint32_t;
constexpr KeySym kNoSymbol = 0;

// Clients look a key's symbols up when they read its event, which may be after the injector has sent it:
// the spare codes keep their symbols this long after the last event before they are emptied.
constexpr std::chrono::milliseconds kSpareCodeSettle{150};

// How long a warp may take to show in the pointer's position (see set_cursor_pos), and how often it is
// looked at meanwhile. A frozen pointer is let go within a few milliseconds of the press.
constexpr std::chrono::milliseconds kWarpSettle{500};
constexpr std::chrono::milliseconds kWarpPoll{1};

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;

KeySym keysym_for_virtual_key(VirtualKey key) {
  if (key >= 0x30 && key <= 0x39) return key;                    // '0'..'9'
  if (key >= 0x41 && key <= 0x5A) return key - 0x41 + 'a';       // letters
  if (key >= 0x70 && key <= 0x87) return 0xffbe + (key - 0x70);  // F1..F24
  switch (key) {
    case 0x08:
      return 0xff08;  // BackSpace
    case 0x09:
      return 0xff09;  // Tab
    case 0x0D:
      return 0xff0d;  // Return
    case 0x10:
      return 0xffe1;  // Shift_L
    case 0x11:
      return 0xffe3;  // Control_L
    case 0x12:
      return 0xffe9;  // Alt_L
    case 0x1B:
      return 0xff1b;  // Escape
    case 0x20:
      return 0x0020;  // space
    case 0x25:
      return 0xff51;  // Left
    case 0x26:
      return 0xff52;  // Up
    case 0x27:
      return 0xff53;  // Right
    case 0x28:
      return 0xff54;  // Down
    case 0x2E:
      return 0xffff;  // Delete
    case 0x5B:
      return 0xffeb;  // Super_L
    default:
      return kNoSymbol;
  }
}

// Latin-1 characters are their own symbols; the others have the Unicode symbols 0x01000000 + code point.
// Line breaks, tabs and backspace are the keys that type them; other control characters type nothing.
KeySym keysym_for_character(char32_t c) {
  switch (c) {
    case U'\n':
    case U'\r':
      return 0xff0d;
    case U'\t':
      return 0xff09;
    case U'\b':
      return 0xff08;
    case 0x1b:
      return 0xff1b;
    default:
      break;
  }
  if (c < 0x20 || (c >= 0x7f && c < 0xa0) || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return kNoSymbol;
  if (c <= 0xff) return c;
  return 0x01000000u | c;
}

class XTestInput final : public InputInjector {
 public:
  XTestInput(xcb_connection_t* connection, xcb_window_t root) : connection_(connection), root_(root) {
    load_keyboard_map();
  }

  ~XTestInput() override {
    if (!spare_in_use_.empty()) {
      std::this_thread::sleep_for(kSpareCodeSettle);
      for (const auto& [keysym, code] : spare_in_use_) {
        (void)keysym;
        set_symbols(code, kNoSymbol);
      }
      std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    }
    xcb_disconnect(connection_);
  }

  XTestInput(const XTestInput&) = delete;
  XTestInput& operator=(const XTestInput&) = delete;

  std::size_t send(std::span<const InputEvent> events) override {
    std::lock_guard lock(mutex_);
    std::size_t done = 0;
    for (const InputEvent& event : events) {
      if (!carry_out(event)) break;
      ++done;
    }
    return done;
  }

  Result<void> set_cursor_pos(Point point) override {
    std::lock_guard lock(mutex_);
    if (point.x < INT16_MIN || point.x > INT16_MAX || point.y < INT16_MIN || point.y > INT16_MAX)
      return fail("the point (" + std::to_string(point.x) + ", " + std::to_string(point.y) +
                  ") is outside the X coordinate range");
    Reply<xcb_generic_error_t> error(xcb_request_check(
        connection_,
        xcb_warp_pointer_checked(connection_, XCB_NONE, root_, 0, 0, 0, 0, static_cast<std::int16_t>(point.x),
                                 static_cast<std::int16_t>(point.y))));
    if (error)
      return fail("X WarpPointer request failed with error code " + std::to_string(error->error_code));
    if (xcb_connection_has_error(connection_)) return fail("the X connection was lost");
    // A pointer frozen by a synchronous grab (the window manager's click-to-focus grab, which openbox
    // takes on every press in a client window) carries the warp out only once the grabbing client lets
    // the frozen events go: a read-back right after the press still gives the press's position. Windows
    // places the cursor before SetCursorPos returns; here the move is awaited, within a bound, so that a
    // pointer moved elsewhere is still reported by the caller's read-back.
    const auto deadline = std::chrono::steady_clock::now() + kWarpSettle;
    for (;;) {
      Reply<xcb_query_pointer_reply_t> reply(
          xcb_query_pointer_reply(connection_, xcb_query_pointer(connection_, root_), nullptr));
      if (!reply) return fail("X QueryPointer request failed");
      if (reply->root_x == point.x && reply->root_y == point.y) return {};
      if (std::chrono::steady_clock::now() >= deadline) return {};
      std::this_thread::sleep_for(kWarpPoll);
    }
  }

  Result<Point> cursor_pos() override {
    std::lock_guard lock(mutex_);
    Reply<xcb_query_pointer_reply_t> reply(
        xcb_query_pointer_reply(connection_, xcb_query_pointer(connection_, root_), nullptr));
    if (!reply) return fail("X QueryPointer request failed");
    return Point{reply->root_x, reply->root_y};
  }

  std::optional<CharacterKey> key_for_character(char32_t character) override {
    std::lock_guard lock(mutex_);
    const KeySym keysym = keysym_for_character(character);
    if (keysym == kNoSymbol) return std::nullopt;
    for (int column : {0, 1}) {
      if (const auto code = find_code(keysym, column, column + 1))
        return CharacterKey{*code, static_cast<std::uint8_t>(column == 1 ? kShiftStateShift : 0)};
    }
    return std::nullopt;
  }

 private:
  void load_keyboard_map() {
    const xcb_setup_t* setup = xcb_get_setup(connection_);
    min_code_ = setup->min_keycode;
    const int count = setup->max_keycode - setup->min_keycode + 1;
    Reply<xcb_get_keyboard_mapping_reply_t> reply(xcb_get_keyboard_mapping_reply(
        connection_,
        xcb_get_keyboard_mapping(connection_, setup->min_keycode, static_cast<std::uint8_t>(count)),
        nullptr));
    if (!reply) return;
    per_code_ = reply->keysyms_per_keycode;
    const xcb_keysym_t* symbols = xcb_get_keyboard_mapping_keysyms(reply.get());
    const int length = xcb_get_keyboard_mapping_keysyms_length(reply.get());
    map_.assign(symbols, symbols + length);
    for (int i = 0; per_code_ > 0 && i < count; ++i) {
      const auto first = map_.begin() + static_cast<std::ptrdiff_t>(i) * per_code_;
      if (std::all_of(first, first + per_code_, [](KeySym s) { return s == kNoSymbol; }))
        spare_codes_.push_back(static_cast<std::uint16_t>(min_code_ + i));
    }
  }

  // A code whose symbols in columns [from, to) include the symbol.
  std::optional<std::uint16_t> find_code(KeySym keysym, int from, int to) const {
    if (per_code_ == 0) return std::nullopt;
    const std::size_t codes = map_.size() / per_code_;
    for (std::size_t i = 0; i < codes; ++i)
      for (int column = from; column < std::min<int>(to, per_code_); ++column)
        if (map_[i * per_code_ + static_cast<std::size_t>(column)] == keysym)
          return static_cast<std::uint16_t>(min_code_ + i);
    return std::nullopt;
  }

  bool set_symbols(std::uint16_t code, KeySym keysym) {
    std::vector<xcb_keysym_t> row(per_code_, kNoSymbol);
    if (keysym != kNoSymbol) row[0] = keysym;
    if (keysym != kNoSymbol && per_code_ > 1) row[1] = keysym;  // the same with Shift held
    Reply<xcb_generic_error_t> error(xcb_request_check(
        connection_, xcb_change_keyboard_mapping_checked(connection_, 1, static_cast<xcb_keycode_t>(code),
                                                         per_code_, row.data())));
    if (error) return false;
    std::copy(row.begin(), row.end(),
              map_.begin() + static_cast<std::ptrdiff_t>(code - min_code_) * per_code_);
    return true;
  }

  // The code of a symbol: one of the keyboard's own when it has the symbol unshifted (any column when
  // `any_column`), else a spare code given the symbol. Nothing when no code is left.
  std::optional<std::uint16_t> code_for(KeySym keysym, bool any_column) {
    if (const auto code = find_code(keysym, 0, any_column ? per_code_ : 1)) return code;
    if (const auto spare = spare_in_use_.find(keysym); spare != spare_in_use_.end()) return spare->second;
    if (spare_codes_.empty()) return std::nullopt;
    // The spare codes are taken in turn, so that a code is given a new symbol as late as possible after
    // its last key event; a code that is held down is never taken.
    for (std::size_t tries = 0; tries < spare_codes_.size(); ++tries) {
      const std::uint16_t code = spare_codes_[next_spare_++ % spare_codes_.size()];
      if (pressed_codes_.contains(code)) continue;
      for (auto it = spare_in_use_.begin(); it != spare_in_use_.end(); ++it)
        if (it->second == code) {
          spare_in_use_.erase(it);
          break;
        }
      if (!set_symbols(code, keysym)) return std::nullopt;
      spare_in_use_[keysym] = code;
      return code;
    }
    return std::nullopt;
  }

  bool fake(std::uint8_t type, std::uint8_t detail) {
    Reply<xcb_generic_error_t> error(xcb_request_check(
        connection_,
        xcb_test_fake_input_checked(connection_, type, detail, XCB_CURRENT_TIME, XCB_NONE, 0, 0, XCB_NONE)));
    return !error && !xcb_connection_has_error(connection_);
  }

  bool key(std::uint16_t code, bool up) {
    if (code < 8 || code > 255) return false;
    if (!fake(up ? XCB_KEY_RELEASE : XCB_KEY_PRESS, static_cast<std::uint8_t>(code))) return false;
    if (up)
      pressed_codes_.erase(code);
    else
      pressed_codes_.insert(code);
    return true;
  }

  bool carry_out(const InputEvent& event) {
    switch (event.kind) {
      case InputEvent::Kind::virtual_key: {
        const KeySym keysym = keysym_for_virtual_key(event.key);
        if (keysym == kNoSymbol) return false;
        const auto code = code_for(keysym, true);
        return code && key(*code, event.up);
      }
      case InputEvent::Kind::key_code:
        return key(event.key_code, event.up);
      case InputEvent::Kind::text: {
        if (event.up) {
          const auto held = text_codes_.find(event.character);
          if (held == text_codes_.end()) return false;
          const std::uint16_t code = held->second;
          text_codes_.erase(held);
          return key(code, true);
        }
        const KeySym keysym = keysym_for_character(event.character);
        if (keysym == kNoSymbol) return false;
        // Only an unshifted symbol of the keyboard's own is used as it is: the character must come out
        // whatever modifiers are down, which a spare code holding the symbol in both columns ensures.
        const auto code = code_for(keysym, false);
        if (!code || !key(*code, false)) return false;
        text_codes_[event.character] = *code;
        return true;
      }
      case InputEvent::Kind::button: {
        const std::uint8_t detail = event.button == Button::left ? 1 : 3;
        return fake(event.up ? XCB_BUTTON_RELEASE : XCB_BUTTON_PRESS, detail);
      }
      case InputEvent::Kind::wheel: {
        // X has no wheel amounts: each notch is a click of button 4 (away from the user) or 5.
        const std::int64_t amount = event.wheel;
        const std::int64_t magnitude = amount < 0 ? -amount : amount;
        const std::int64_t notches =
            std::min<std::int64_t>((magnitude + kWheelDelta - 1) / kWheelDelta, kMaxWheelNotches);
        const std::uint8_t detail = amount > 0 ? 4 : 5;
        for (std::int64_t i = 0; i < notches; ++i)
          if (!fake(XCB_BUTTON_PRESS, detail) || !fake(XCB_BUTTON_RELEASE, detail)) return false;
        return true;
      }
    }
    return false;
  }

  std::mutex mutex_;
  xcb_connection_t* connection_;
  xcb_window_t root_;
  std::uint16_t min_code_ = 8;
  std::uint8_t per_code_ = 0;
  std::vector<KeySym> map_;
  std::vector<std::uint16_t> spare_codes_;
  std::size_t next_spare_ = 0;
  std::map<KeySym, std::uint16_t> spare_in_use_;
  std::set<std::uint16_t> pressed_codes_;
  std::map<char32_t, std::uint16_t> text_codes_;
};

}  // namespace

Result<std::unique_ptr<InputInjector>> open_system_input() {
  const char* variable = std::getenv("DISPLAY");
  const std::string name = variable != nullptr ? variable : "";
  int screen_number = 0;
  xcb_connection_t* connection = xcb_connect(name.empty() ? nullptr : name.c_str(), &screen_number);
  if (xcb_connection_has_error(connection)) {
    xcb_disconnect(connection);
    return fail("could not connect to the X display " +
                (name.empty() ? std::string("(DISPLAY unset)") : name));
  }
  const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection, &xcb_test_id);
  if (extension == nullptr || !extension->present) {
    xcb_disconnect(connection);
    return fail("the X display has no XTest extension");
  }
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
  for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem == 0) {
    xcb_disconnect(connection);
    return fail("the X display " + name + " has no screen");
  }
  return std::unique_ptr<InputInjector>(std::make_unique<XTestInput>(connection, screens.data->root));
}

}  // namespace nuvel::platform::input
