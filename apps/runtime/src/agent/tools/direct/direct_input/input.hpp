// The pointer and keyboard input tools (pointer_move, pointer_click, pointer_double_click,
// pointer_right_click, pointer_scroll, pointer_drag, keyboard_key, keyboard_type, keyboard_hotkey,
// text_entry) and their building blocks: the one table that turns the assistant's key names into virtual
// keys (the Windows codes, which the platform's input layer maps to its own key symbols), the sending of a
// batch with its completeness check, the verified pointer move, and the release guards.
//
// Three rules keep input from landing in the wrong place: pointer coordinates are fractions of the display
// of a named, still-current screen observation; every call needs the recorded keyboard input target in
// front (check_input_target), and that window stays in front for every key, button, wheel and drag step
// of the call (a window the call itself clicks may come to the front after its click): a change of the
// foreground stops the call, with "the foreground window changed before input; focus and observe the
// intended window again"; and no input runs while a confirmation of ours is open or about to open (the
// interlock of confirmation/input_interlock.hpp: a call is refused before it starts, or stops before its
// next step). Every argument of a call is checked before any of its input is sent. A call that fails
// after some of its input was sent says so: its error ends with "Input may have occurred; observe the
// screen again before continuing."
//
// Nothing stays pressed: a batch the system carries out only in part has the keys and buttons of its
// accepted part released at once, and a button held across a wait (a click, a drag) is released by its
// guard when the call ends early: an error, its deadline or its cancellation.
//
// Threading: the key-name functions are pure. execute_input_tool runs on the agent thread's io_context; its
// waits are asynchronous, and its blocking steps (the input target check, which may focus a window) run on
// the blocking pool; the look at the foreground before each step is one short request to the display, as
// the sending of a batch is, and runs on the agent thread. The guards belong to one call and may be dropped
// on whichever thread abandons it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tools/direct/direct_tools/input_target.hpp"
#include "agent/tools/tool_layer.hpp"
#include "agent/vision/screenshot/screenshot.hpp"
#include "platform/input/input_injection.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace nuvel::runtime::direct_input {

using VirtualKey = std::uint16_t;

inline constexpr VirtualKey kVkBack = 0x08;
inline constexpr VirtualKey kVkTab = 0x09;
inline constexpr VirtualKey kVkReturn = 0x0D;
inline constexpr VirtualKey kVkShift = 0x10;
inline constexpr VirtualKey kVkControl = 0x11;
inline constexpr VirtualKey kVkMenu = 0x12;
inline constexpr VirtualKey kVkEscape = 0x1B;
inline constexpr VirtualKey kVkSpace = 0x20;
inline constexpr VirtualKey kVkLeft = 0x25;
inline constexpr VirtualKey kVkUp = 0x26;
inline constexpr VirtualKey kVkRight = 0x27;
inline constexpr VirtualKey kVkDown = 0x28;
inline constexpr VirtualKey kVkDelete = 0x2E;
inline constexpr VirtualKey kVkLeftWindows = 0x5B;
inline constexpr VirtualKey kVkF1 = 0x70;

// The virtual key of a key name (surrounding white space and ASCII case ignored); nothing when the name
// is not in the table.
std::optional<VirtualKey> parse_key_name(std::string_view name);

// One virtual key per element of a hotkey's `keys`, in order. Error "keyboard_hotkey contains an
// unsupported key name" for the first element that is no string or no supported name.
Result<std::vector<VirtualKey>> parse_hotkey_keys(const json::Array& keys);

using platform::input::InputEvent;
using platform::input::InputInjector;

inline constexpr std::size_t kMaxObservationIdChars = 128;
inline constexpr std::size_t kMaxKeyNameChars = 64;
inline constexpr std::size_t kMaxTypedTextChars = 8000;
inline constexpr std::int32_t kPointerTolerancePixels = 2;
inline constexpr std::chrono::milliseconds kButtonHold{40};
inline constexpr std::chrono::milliseconds kClickSettle{60};
inline constexpr std::chrono::milliseconds kAfterEntryClick{100};
inline constexpr std::chrono::milliseconds kAfterSelectAll{50};
inline constexpr std::chrono::milliseconds kAfterShiftTap{75};
inline constexpr std::chrono::milliseconds kPerUnicodeUnit{10};
inline constexpr std::chrono::milliseconds kPerVirtualKeyChar{12};
inline constexpr std::uint64_t kDefaultDragMs = 400;
inline constexpr std::uint64_t kMinDragMs = 50;
inline constexpr std::uint64_t kMaxDragMs = 10'000;
inline constexpr std::uint64_t kDragStepMs = 16;
inline constexpr std::uint64_t kMaxDragSteps = 120;

// The drag's duration and number of steps for its "duration_ms" (default 400, held to 50..10000 ms; one
// step per 16 ms, at most 120).
struct DragPlan {
  std::uint64_t duration_ms = 0;
  std::uint64_t steps = 0;
};
DragPlan drag_plan(const json::Value& arguments);

// Keys and buttons to release, armed while they are held. release() sends them; when the system refuses
// part of it the rest stays armed and the error is returned. Dropping an armed guard sends what is left
// once more and logs a warning when that fails too ("Could not release cancelled mouse input: " or
// "Could not release cancelled keyboard input: " and the error, under nuvel_runtime::agent::direct_tools).
class InputRelease {
 public:
  InputRelease() = default;
  explicit InputRelease(std::shared_ptr<InputInjector> injector) : injector_(std::move(injector)) {}
  InputRelease(InputRelease&& other) noexcept;
  InputRelease& operator=(InputRelease&&) = delete;
  ~InputRelease();

  // Adds the release of a pressed event (the same key or button, up).
  void arm(const InputEvent& pressed);
  bool armed() const { return !pending_.empty(); }
  Result<void> release();
  void disarm() { pending_.clear(); }

 private:
  std::shared_ptr<InputInjector> injector_;
  std::vector<InputEvent> pending_;  // in the order they are to be sent
};

// One batch, which the system must carry out whole. Error "<system> accepted <n> of <m> input events"; the
// keys and buttons that the accepted part pressed without releasing are released before it returns.
Result<void> send_inputs(const std::shared_ptr<InputInjector>& injector, std::span<const InputEvent> events);

// What the input tools need of the desktop besides the observation records: the input itself, the
// window-side checks, and the foreground window. The system's by default; tests give fakes.
struct InputServices {
  std::function<Result<std::shared_ptr<InputInjector>>()> open_input;
  // The keyboard input target check (direct_tools::check_input_target); gives the window it found or
  // brought to the front. Blocks.
  std::function<Result<direct_tools::WindowHandle>()> check_input_target;
  // The window under a screen point, when it may be acted on (refused over no window).
  std::function<Result<direct_tools::WindowHandle>(screenshot::ScreenPoint)> check_point;
  std::function<direct_tools::WindowHandle()> foreground_window;
};
InputServices system_input_services();

// Places the pointer and reads it back: the window under the point must be controllable (given in
// `window_under` when asked for), and the pointer must land within 2 pixels. Errors: the refusal, the
// system's, and "<system> moved the pointer to (<x>, <y>) instead of the requested (<x>, <y>)".
Result<screenshot::ScreenPoint> move_pointer_verified(const InputServices& services, InputInjector& injector,
                                                      screenshot::ScreenPoint target,
                                                      direct_tools::WindowHandle* window_under = nullptr);

// The error of a call that fails after some of its input was sent: the text, then "Input may have
// occurred; observe the screen again before continuing."
std::string after_input(std::string_view error);

bool is_input_tool(std::string_view name);
// One input tool: its result object or an error text.
boost::asio::awaitable<tools::ToolOutcome> execute_input_tool(const InputServices& services, std::string name,
                                                              json::Value arguments);

}  // namespace nuvel::runtime::direct_input
