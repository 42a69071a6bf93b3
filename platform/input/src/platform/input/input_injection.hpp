// Keyboard and pointer input sent to the desktop as if the user typed and clicked: on X11 through the XTest
// extension (keys, buttons and the wheel) with the pointer placed by WarpPointer and read back by
// QueryPointer; on Windows SendInput, SetCursorPos and GetCursorPos. Keys are named by Windows virtual-key
// codes, the product's own key names; the X implementation maps them to key symbols of the server's keyboard.
//
// Ownership and threading: an injector owns its display connection; one caller at a time (a tool call and
// the release guards it arms), on any thread. send() blocks for one round trip per event.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "support/result.hpp"

namespace nuvel::platform::input {

// A Windows virtual-key code (0x0D Enter, 0x11 Ctrl, 0x41 'A', ...).
using VirtualKey = std::uint16_t;

enum class Button : std::uint8_t { left, right };

// A key that produces a character on the current keyboard, as VkKeyScanW reports it: the keyboard's own
// code of the key, and the modifiers it needs (kShiftState... bits).
inline constexpr std::uint8_t kShiftStateShift = 0x01;
inline constexpr std::uint8_t kShiftStateControl = 0x02;
inline constexpr std::uint8_t kShiftStateAlt = 0x04;
struct CharacterKey {
  std::uint16_t key_code = 0;
  std::uint8_t shift_state = 0;
};

// One step of input. Wheel amounts are in Windows units: 120 a notch, positive away from the user.
struct InputEvent {
  enum class Kind : std::uint8_t {
    virtual_key,  // `key` down or up
    key_code,     // `key_code` (from key_for_character) down or up
    text,         // `character` down or up, whatever key (if any) the keyboard has for it
    button,       // `button` down or up at the pointer's position
    wheel,        // `wheel` at the pointer's position
  };
  Kind kind = Kind::virtual_key;
  bool up = false;
  VirtualKey key = 0;
  std::uint16_t key_code = 0;
  char32_t character = 0;
  Button button = Button::left;
  std::int32_t wheel = 0;

  static InputEvent virtual_key_event(VirtualKey key, bool up) {
    InputEvent e;
    e.kind = Kind::virtual_key;
    e.key = key;
    e.up = up;
    return e;
  }
  static InputEvent key_code_event(std::uint16_t code, bool up) {
    InputEvent e;
    e.kind = Kind::key_code;
    e.key_code = code;
    e.up = up;
    return e;
  }
  static InputEvent text_event(char32_t character, bool up) {
    InputEvent e;
    e.kind = Kind::text;
    e.character = character;
    e.up = up;
    return e;
  }
  static InputEvent button_event(Button button, bool up) {
    InputEvent e;
    e.kind = Kind::button;
    e.button = button;
    e.up = up;
    return e;
  }
  static InputEvent wheel_event(std::int32_t amount) {
    InputEvent e;
    e.kind = Kind::wheel;
    e.wheel = amount;
    return e;
  }
  friend bool operator==(const InputEvent&, const InputEvent&) = default;
};

struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// The most wheel notches one wheel event turns into where the platform has no wheel amounts (X: buttons 4
// and 5), so that a huge amount cannot flood the display.
inline constexpr std::int32_t kMaxWheelNotches = 100;
inline constexpr std::int32_t kWheelDelta = 120;

class InputInjector {
 public:
  virtual ~InputInjector() = default;

  // Sends the events in order and stops at the first one the system does not carry out; returns how many
  // were carried out. Keys and buttons pressed by that prefix stay pressed: the caller releases them.
  virtual std::size_t send(std::span<const InputEvent> events) = 0;

  // Places the pointer (in desktop pixels) and reads its position. set_cursor_pos returns once the
  // system reports the pointer at the point, as SetCursorPos does (X carries a warp out late while a
  // window manager's grab holds the pointer frozen, so it waits for that, at most half a second); where
  // the pointer then is, cursor_pos tells.
  virtual Result<void> set_cursor_pos(Point point) = 0;
  virtual Result<Point> cursor_pos() = 0;

  // The key that types the character on the current keyboard, or nothing when it has none.
  virtual std::optional<CharacterKey> key_for_character(char32_t character) = 0;
};

// The input of the desktop the program runs on (X: the display named by DISPLAY). Errors: "could not
// connect to the X display <name>", "the X display has no XTest extension".
Result<std::unique_ptr<InputInjector>> open_system_input();

}  // namespace nuvel::platform::input
