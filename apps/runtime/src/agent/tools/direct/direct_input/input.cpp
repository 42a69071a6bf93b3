/*
 * Turns the JSON arguments of the pointer and keyboard tools into input events and sends them
 * while an expected window is in front. execute_input_tool is the way in: plan_call checks the
 * arguments before anything acts, checked_target settles the window, and act runs the steps
 * through an injector that notes whether any event went out. InputScope is asked before keys,
 * buttons and wheel turns, and InputRelease lets go of what is still held when a step fails or the
 * coroutine is dropped. Calls share the confirmation interlock, the recorded input target and the
 * latest screenshot observation.
 */
#include "agent/tools/direct/direct_input/input.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <limits>
#include <string>
#include <utility>

#include "agent/tools/confirmation/input_interlock.hpp"
#include "agent/tools/direct/direct_tools/direct_tools.hpp"
#include "agent/tools/direct/direct_window/window.hpp"
#include "asio/coroutine_frames.hpp"
#include "capabilities/blocking_work.hpp"
#include "platform/windows/desktop_windows.hpp"
#include "support/log.hpp"
#include "support/system_words.hpp"
#include "support/unicode_case.hpp"
#include "support/utf8.hpp"

namespace nuvel::runtime::direct_input {
namespace {

// Names must be in lower case, as parse_key_name lowers its input before comparing, and several
// names may share a key. The count is part of the type, so it has to grow with a new entry.
constexpr std::array<std::pair<std::string_view, VirtualKey>, 23> kNamedKeys = {{
    {"enter", kVkReturn},    {"return", kVkReturn},       {"tab", kVkTab},
    {"esc", kVkEscape},      {"escape", kVkEscape},       {"space", kVkSpace},
    {"backspace", kVkBack},  {"del", kVkDelete},          {"delete", kVkDelete},
    {"up", kVkUp},           {"arrowup", kVkUp},          {"down", kVkDown},
    {"arrowdown", kVkDown},  {"left", kVkLeft},           {"arrowleft", kVkLeft},
    {"right", kVkRight},     {"arrowright", kVkRight},    {"shift", kVkShift},
    {"ctrl", kVkControl},    {"control", kVkControl},     {"alt", kVkMenu},
    {"win", kVkLeftWindows}, {"windows", kVkLeftWindows},
}};
// The highest number parse_key_name takes: "f24" parses, "f25" does not.
constexpr std::uint32_t kFunctionKeys = 24;

}  // namespace

// Tries the named keys, then a single letter or digit, then the function keys; an empty result
// means the name is unsupported, which the callers turn into an error. Letter case and surrounding
// whitespace do not matter, so " Ctrl " gives the control key.
std::optional<VirtualKey> parse_key_name(std::string_view name) {
  const std::string key = util::to_lower_ascii(util::trim_unicode_whitespace(name));
  if (key.empty()) return std::nullopt;
  if (key == "meta") return kVkLeftWindows;
  for (const auto& [known, virtual_key] : kNamedKeys)
    if (key == known) return virtual_key;
  if (key.size() == 1) {
    const char c = key[0];
    // The virtual-key codes of letters and digits equal the ASCII codes of the capital letter or
    // the digit, so "c" gives 0x43 and "7" gives 0x37. Other single characters, such as
    // punctuation, are refused.
    if (c >= 'a' && c <= 'z') return static_cast<VirtualKey>(c - 'a' + 'A');
    if (c >= '0' && c <= '9') return static_cast<VirtualKey>(c);
    return std::nullopt;
  }
  // A lone "f" has already been returned as a letter, so at least one character follows here.
  if (key[0] == 'f') {
    std::uint32_t number = 0;
    const char* first = key.data() + 1;
    const char* last = key.data() + key.size();
    const auto [end, error] = std::from_chars(first, last, number);
    // The whole rest must be a number in range: "f5x" stops before `last` and "f0" is too small.
    // The codes run on from F1, so "f5" gives kVkF1 + 4.
    if (error == std::errc() && end == last && number >= 1 && number <= kFunctionKeys)
      return static_cast<VirtualKey>(kVkF1 - 1 + number);
  }
  return std::nullopt;
}

// All or nothing: one unknown name or non-string entry fails the whole list, so a hotkey is not
// sent with a key missing. Order is kept, because act presses the keys in it.
Result<std::vector<VirtualKey>> parse_hotkey_keys(const json::Array& keys) {
  std::vector<VirtualKey> parsed;
  for (const json::Value& key : keys) {
    const std::optional<VirtualKey> virtual_key =
        key.is_string() ? parse_key_name(key.as_string()) : std::nullopt;
    if (!virtual_key) return fail("keyboard_hotkey contains an unsupported key name");
    parsed.push_back(*virtual_key);
  }
  return parsed;
}

}  // namespace nuvel::runtime::direct_input

// ---------------------------------------------------------------------------------------------------------
// Sending, the pointer and the release guards
// ---------------------------------------------------------------------------------------------------------

namespace nuvel::runtime::direct_input {
namespace {

namespace asio = boost::asio;
using platform::input::Button;
using screenshot::ScreenPoint;

constexpr std::string_view kLogTarget = "nuvel_runtime::agent::direct_tools";
// The names plan_call and act branch on. act treats a name it has no branch for as a left click,
// so it is the test against this list in execute_input_tool that keeps unknown names out; a new
// tool must be added here too.
constexpr std::array<std::string_view, 10> kInputTools = {
    "pointer_move", "pointer_click", "pointer_double_click", "pointer_right_click", "pointer_scroll",
    "pointer_drag", "keyboard_key",  "keyboard_type",        "keyboard_hotkey",     "text_entry"};

std::string accepted_text(std::size_t accepted, std::size_t given) {
  return NUVEL_SYSTEM_NAME " accepted " + std::to_string(accepted) + " of " + std::to_string(given) +
         " input events";
}

// Leaves out `up`, so that a press and its release compare equal; send_inputs pairs them this way.
bool same_input(const InputEvent& a, const InputEvent& b) {
  return a.kind == b.kind && a.key == b.key && a.key_code == b.key_code && a.character == b.character &&
         a.button == b.button;
}

InputEvent released(const InputEvent& pressed) {
  InputEvent up = pressed;
  up.up = true;
  return up;
}

// Waits on a timer and so leaves the thread free. An interrupted wait throws, which unwinds the
// caller and lets its InputRelease guard send what is still pending.
asio::awaitable<void> pause(std::chrono::milliseconds how_long) {
  asio::steady_timer timer(co_await asio::this_coro::executor, how_long);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

// The source must end with nothing pending, or its destructor would send the releases that this
// guard now owns.
InputRelease::InputRelease(InputRelease&& other) noexcept
    : injector_(std::move(other.injector_)), pending_(std::move(other.pending_)) {
  other.pending_.clear();
}

// Covers the paths that leave without a successful release(), such as an interrupted pause. A
// destructor cannot return an error, so a refusal is only logged.
InputRelease::~InputRelease() {
  if (pending_.empty() || !injector_) return;
  // Read before release(), which erases the accepted events and could leave nothing to tell mouse
  // from keyboard.
  const bool mouse = std::any_of(pending_.begin(), pending_.end(),
                                 [](const InputEvent& e) { return e.kind == InputEvent::Kind::button; });
  const Result<void> released_now = release();
  if (!released_now)
    logging::log_warn(kLogTarget, std::string(mouse ? "Could not release cancelled mouse input: "
                                                    : "Could not release cancelled keyboard input: ") +
                                      released_now.error().message);
}

// Meant for a press the system has accepted; what is stored is its up event. Arming control, then
// alt, then shift leaves shift, alt, control to be sent.
void InputRelease::arm(const InputEvent& pressed) {
  // What was pressed last is released first.
  pending_.insert(pending_.begin(), released(pressed));
}

// Drops only what the injector accepted, so a later call or the destructor tries the rest again:
// with three pending and two accepted, one stays. With nothing pending it succeeds and sends
// nothing.
Result<void> InputRelease::release() {
  if (pending_.empty() || !injector_) return {};
  const std::size_t given = pending_.size();
  const std::size_t done = injector_->send(pending_);
  // The smaller count keeps the erase inside the vector should the injector report more events
  // than it was given.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(std::min(done, given)));
  if (pending_.empty()) return {};
  return fail(accepted_text(done, given));
}

// A short count means only the first `done` events went out, so something pressed among them may
// still be down; it is let go before the error returns. For control down, A down, A up, control up
// with two accepted, A is released first and then control. The injector must not be null.
Result<void> send_inputs(const std::shared_ptr<InputInjector>& injector, std::span<const InputEvent> events) {
  const std::size_t done = injector->send(events);
  if (done >= events.size()) return {};
  std::vector<InputEvent> held;
  for (std::size_t i = 0; i < done; ++i) {
    const InputEvent& event = events[i];
    // A wheel turn has no up event, so it leaves nothing held.
    if (event.kind == InputEvent::Kind::wheel) continue;
    if (!event.up) {
      held.push_back(event);
      continue;
    }
    // Searches from the latest press backwards, so a release cancels the nearest earlier press of
    // the same key or button.
    const auto match = std::find_if(held.rbegin(), held.rend(),
                                    [&](const InputEvent& down) { return same_input(down, event); });
    // base() of a reverse iterator points one past its element, so stepping on by one first gives
    // the forward iterator of the matched press itself.
    if (match != held.rend()) held.erase(std::next(match).base());
  }
  {
    InputRelease left(injector);
    for (const InputEvent& down : held) left.arm(down);
    (void)left.release();  // a refusal is tried once more, and logged, as the guard goes
  }
  return fail(accepted_text(done, events.size()));
}

// The duration is clamped before the steps are derived from it. act divides by the step count, so
// kMinDragMs must not fall below kDragStepMs, or a short drag could get zero steps.
DragPlan drag_plan(const json::Value& arguments) {
  const std::uint64_t duration = std::clamp(
      direct_tools::unsigned_argument(arguments, "duration_ms", kDefaultDragMs), kMinDragMs, kMaxDragMs);
  return DragPlan{duration, std::min(duration / kDragStepMs, kMaxDragSteps)};
}

// Ties the tools to the real desktop. The steps below take their window checks, the foreground
// window and the injector from this set, so they do not call the platform functions for these
// themselves.
InputServices system_input_services() {
  InputServices services;
  services.open_input = []() -> Result<std::shared_ptr<InputInjector>> {
    Result<std::unique_ptr<InputInjector>> opened = platform::input::open_system_input();
    if (!opened) return opened.error();
    return std::shared_ptr<InputInjector>(std::move(*opened));
  };
  services.check_input_target = []() -> Result<direct_tools::WindowHandle> {
    if (Result<void> checked = direct_window::check_input_target(); !checked) return checked.error();
    // The check passed with the recorded target in front (bringing it there records it again).
    const direct_tools::InputTargetReading target = direct_tools::input_target().read();
    // State that cannot be read and state with no window recorded get different errors, as only
    // the second is cured by focusing a window.
    if (!target.available) return fail("desktop input target state is unavailable");
    if (!target.window) return fail("Focus and observe the intended window before keyboard input.");
    return *target.window;
  };
  // Judges the window now lying under the point, which need not be the recorded input target, and
  // returns it so that a click can add it to the scope.
  services.check_point = [](ScreenPoint point) -> Result<direct_tools::WindowHandle> {
    const direct_tools::WindowHandle window = platform::windows::window_at(point.x, point.y);
    if (Result<void> allowed = direct_window::ensure_controllable_window(window); !allowed)
      return allowed.error();
    return window;
  };
  services.foreground_window = [] { return platform::windows::active_window(); };
  return services;
}

// Asks about the window under the point before moving, then reads the position back, as the system
// may put the pointer elsewhere, for instance at a screen edge. The result is the position read,
// within kPointerTolerancePixels of the target on each axis. `window_under` may be null; otherwise
// it is set once the check passes, even if the move then fails.
Result<ScreenPoint> move_pointer_verified(const InputServices& services, InputInjector& injector,
                                          ScreenPoint target, direct_tools::WindowHandle* window_under) {
  Result<direct_tools::WindowHandle> allowed = services.check_point(target);
  if (!allowed) return allowed.error();
  if (window_under != nullptr) *window_under = *allowed;
  Result<void> placed = injector.set_cursor_pos(platform::input::Point{target.x, target.y});
  if (!placed) return placed.error();
  Result<platform::input::Point> actual = injector.cursor_pos();
  if (!actual) return actual.error();
  // Taken in 64 bits, so that two coordinates far apart cannot overflow the difference.
  const std::int64_t dx = std::int64_t{actual->x} - target.x;
  const std::int64_t dy = std::int64_t{actual->y} - target.y;
  if (dx >= -kPointerTolerancePixels && dx <= kPointerTolerancePixels && dy >= -kPointerTolerancePixels &&
      dy <= kPointerTolerancePixels)
    return ScreenPoint{actual->x, actual->y};
  return fail(NUVEL_SYSTEM_NAME " moved the pointer to (" + std::to_string(actual->x) + ", " +
              std::to_string(actual->y) + ") instead of the requested (" + std::to_string(target.x) + ", " +
              std::to_string(target.y) + ")");
}

// Adds a full stop only where the error has none, so "send failed" and "send failed." give the
// same text.
std::string after_input(std::string_view error) {
  std::string text(error);
  text += text.ends_with('.') ? " " : ". ";
  return text + "Input may have occurred; observe the screen again before continuing.";
}

bool is_input_tool(std::string_view name) {
  return std::find(kInputTools.begin(), kInputTools.end(), name) != kInputTools.end();
}

// ---------------------------------------------------------------------------------------------------------
// The tools
// ---------------------------------------------------------------------------------------------------------

namespace {

// `unicode` sends each character as a text event, whatever key would make it; `virtual_keys`
// presses the keys that type it and fails for a character that has none.
enum class Method { unicode, virtual_keys };

std::string_view method_name(Method method) { return method == Method::unicode ? "unicode" : "virtual_keys"; }

// A missing or non-string value means unicode; only a string that names neither method is an
// error.
Result<Method> input_method(const json::Value& arguments, std::string_view tool) {
  const json::Value* value = arguments.find("input_method");
  if (value == nullptr || !value->is_string() || value->as_string() == "unicode") return Method::unicode;
  if (value->as_string() == "virtual_keys") return Method::virtual_keys;
  return fail(std::string(tool) + " input_method must be unicode or virtual_keys");
}

// The coordinates are normalized and mean something only against the screenshot named by
// `observation_id`, which the mapping needs to turn them into screen pixels. `prefix` only words
// the error: "text_entry " with "x" gives "text_entry x is required".
Result<ScreenPoint> point_argument(const json::Value& arguments, std::string_view prefix,
                                   std::string_view x_name, std::string_view y_name,
                                   std::string_view observation_id) {
  const std::optional<double> x = direct_tools::number_argument(arguments, x_name);
  if (!x) return fail(std::string(prefix) + std::string(x_name) + " is required");
  const std::optional<double> y = direct_tools::number_argument(arguments, y_name);
  if (!y) return fail(std::string(prefix) + std::string(y_name) + " is required");
  return screenshot::map_normalized_point(observation_id, *x, *y);
}

void put_point(json::Value& data, std::string_view prefix, ScreenPoint point) {
  data.set(std::string(prefix) + "_x", point.x);
  data.set(std::string(prefix) + "_y", point.y);
}

InputEvent key_event(VirtualKey key, bool up) { return InputEvent::virtual_key_event(key, up); }

// Everything a call has checked before it acts.
struct InputPlan {
  std::string name;
  // Where the pointer goes for the pointer tools and text_entry; a drag starts here.
  ScreenPoint point;
  // Set for a drag only.
  ScreenPoint end;
  std::int32_t delta = 0;
  DragPlan drag;
  // One key for keyboard_key, two to five for keyboard_hotkey, in the order they go down.
  std::vector<VirtualKey> keys;
  std::string text;
  Method method = Method::unicode;
  // act reads this for text_entry only, where it selects the old content before typing.
  bool replace_existing = false;
  bool submit = false;
};

// Reads and checks the arguments first, so a bad call fails before the interlock is taken, a
// window is brought forward or any input is sent. The branches are not exclusive: text_entry
// passes through both the point branch and the text branch.
Result<InputPlan> plan_call(std::string_view name, const json::Value& arguments) {
  InputPlan plan;
  plan.name = std::string(name);
  const bool pointer = name.starts_with("pointer_");
  if (pointer || name == "text_entry") {
    Result<std::string> observation_id =
        direct_tools::require_bounded_string(arguments, "observation_id", kMaxObservationIdChars);
    if (!observation_id) return observation_id.error();
    const bool drag = name == "pointer_drag";
    Result<ScreenPoint> point =
        point_argument(arguments, name == "text_entry" ? "text_entry " : "", drag ? "start_x" : "x",
                       drag ? "start_y" : "y", *observation_id);
    if (!point) return point.error();
    plan.point = *point;
    if (drag) {
      // Mapped through the same observation as the start, so both ends refer to one picture of the
      // screen.
      Result<ScreenPoint> end = point_argument(arguments, "", "end_x", "end_y", *observation_id);
      if (!end) return end.error();
      plan.end = *end;
      plan.drag = drag_plan(arguments);
    }
  }
  if (name == "pointer_scroll") {
    const std::optional<std::int64_t> delta = direct_tools::signed_integer_argument(arguments, "delta");
    if (!delta) return fail("pointer_scroll delta is required");
    // Tested before the cast: 3000000000 fits the 64-bit argument but not the event's 32-bit
    // delta, and would change its value.
    if (*delta < std::numeric_limits<std::int32_t>::min() ||
        *delta > std::numeric_limits<std::int32_t>::max())
      return fail("pointer_scroll delta is outside the signed 32-bit range");
    plan.delta = static_cast<std::int32_t>(*delta);
  }
  if (name == "keyboard_key") {
    Result<std::string> key = direct_tools::require_bounded_string(arguments, "key", kMaxKeyNameChars);
    if (!key) return key.error();
    const std::optional<VirtualKey> virtual_key = parse_key_name(*key);
    if (!virtual_key) return fail("keyboard_key received an unsupported key name");
    plan.keys = {*virtual_key};
  }
  if (name == "keyboard_hotkey") {
    const json::Value* keys = arguments.find("keys");
    if (keys == nullptr || !keys->is_array()) return fail("keyboard_hotkey keys must be an array");
    // The count is tested before any name is parsed; a single key is the work of keyboard_key.
    if (keys->as_array().size() < 2 || keys->as_array().size() > 5)
      return fail("keyboard_hotkey requires 2 to 5 keys");
    Result<std::vector<VirtualKey>> parsed = parse_hotkey_keys(keys->as_array());
    if (!parsed) return parsed.error();
    plan.keys = std::move(*parsed);
  }
  if (name == "keyboard_type" || name == "text_entry") {
    Result<std::string> text = direct_tools::require_bounded_text(arguments, "text", kMaxTypedTextChars);
    if (!text) return text.error();
    plan.text = std::move(*text);
    Result<Method> method = input_method(arguments, name);
    if (!method) return method.error();
    plan.method = *method;
    plan.replace_existing = arguments.bool_or("replace_existing", false);
    plan.submit = arguments.bool_or("submit", false);
  }
  return plan;
}

constexpr std::string_view kForegroundChanged =
    "the foreground window changed before input; focus and observe the intended window again";

// The system's input, noting whether any of a call's events were carried out.
class WatchedInput final : public InputInjector {
 public:
  explicit WatchedInput(std::shared_ptr<InputInjector> inner) : inner_(std::move(inner)) {}
  std::size_t send(std::span<const InputEvent> events) override {
    const std::size_t done = inner_->send(events);
    // Once set it stays set, so execute_input_tool can tell a call that failed before acting from
    // one that may have acted in part. Pointer placement does not set it.
    if (done > 0) sent_ = true;
    return done;
  }
  Result<void> set_cursor_pos(platform::input::Point point) override { return inner_->set_cursor_pos(point); }
  Result<platform::input::Point> cursor_pos() override { return inner_->cursor_pos(); }
  std::optional<platform::input::CharacterKey> key_for_character(char32_t character) override {
    return inner_->key_for_character(character);
  }
  bool sent() const { return sent_; }

 private:
  std::shared_ptr<InputInjector> inner_;
  std::atomic<bool> sent_ = false;
};

// What may receive the call's input: the window its input target check put in front, and the windows
// the call itself clicked (a click brings its window to the front), while no confirmation waits to open.
class InputScope {
 public:
  // Keeps a reference, so `services` must outlive the scope. The list starts empty, so
  // may_continue refuses until checked() has named a window.
  explicit InputScope(const InputServices& services) : services_(services) {}
  // Replaces the list, so a new check also drops the windows clicked before it.
  void checked(direct_tools::WindowHandle in_front) { allowed_ = {in_front}; }
  void clicked(direct_tools::WindowHandle window) {
    // A handle of 0 is left out, or a foreground reading of 0 would pass as an allowed window.
    if (window != 0) allowed_.push_back(window);
  }
  // Before every key, button, wheel and drag step.
  Result<void> may_continue() const {
    // Asked first, so a waiting confirmation stops the call even with the right window in front.
    if (confirmation::input_interlock().confirmation_waiting())
      return fail(std::string(confirmation::kStoppedForConfirmation));
    // Read anew each time, as the focus can move between two steps of the same call.
    const direct_tools::WindowHandle foreground = services_.foreground_window();
    if (std::find(allowed_.begin(), allowed_.end(), foreground) == allowed_.end())
      return fail(std::string(kForegroundChanged));
    return {};
  }

 private:
  const InputServices& services_;
  std::vector<direct_tools::WindowHandle> allowed_;
};

asio::awaitable<Result<void>> checked_target(const InputServices& services, InputScope& scope) {
  auto check = [&services] { return services.check_input_target(); };
  // Runs on the blocking workers, with this coroutine waiting. Only a check that passes replaces
  // the scope's windows; a failed one leaves them and ends the step.
  Result<direct_tools::WindowHandle> in_front = co_await blocking::run_to_end(check);
  if (!in_front) co_return in_front.error();
  scope.checked(*in_front);
  // A confirmation that asked to open during the check comes first.
  co_return scope.may_continue();
}

// Press and release are separate sends with a hold between them. The guard is armed once the press
// is accepted, so an interrupted hold still lets the button up. The scope is not asked again
// before the release, which has to go out whatever window is in front by then.
asio::awaitable<Result<void>> click(const std::shared_ptr<InputInjector>& injector, const InputScope& scope,
                                    Button button) {
  if (Result<void> allowed = scope.may_continue(); !allowed) co_return allowed;
  const InputEvent down = InputEvent::button_event(button, false);
  Result<void> pressed = send_inputs(injector, std::span<const InputEvent>(&down, 1));
  if (!pressed) co_return pressed;
  InputRelease release(injector);
  release.arm(down);
  co_await pause(kButtonHold);
  co_return release.release();
}

// Sends one character at a time and asks the scope before each, so losing the foreground stops the
// text between two characters.
asio::awaitable<Result<void>> type_unicode(const std::shared_ptr<InputInjector>& injector,
                                           const InputScope& scope, std::string_view text) {
  const std::array<InputEvent, 2> tap = {key_event(kVkShift, false), key_event(kVkShift, true)};
  if (Result<void> allowed = scope.may_continue(); !allowed) co_return allowed;
  Result<void> tapped = send_inputs(injector, tap);
  if (!tapped) co_return tapped;
  co_await pause(kAfterShiftTap);
  for (std::size_t pos = 0; pos < text.size();) {
    const util::Utf8Decoded decoded = util::decode_utf8_at(text, pos);
    // The decoded length must be at least 1 even for invalid bytes, or the loop would not end.
    pos += decoded.length;
    // Bytes that do not decode are typed as U+FFFD and the text goes on; type_virtual_keys fails
    // at such bytes.
    const char32_t character = decoded.code_point.value_or(U'\uFFFD');
    const std::array<InputEvent, 2> events = {InputEvent::text_event(character, false),
                                              InputEvent::text_event(character, true)};
    if (Result<void> allowed = scope.may_continue(); !allowed) co_return allowed;
    Result<void> sent = send_inputs(injector, events);
    if (!sent) co_return sent;
    // Paced per UTF-16 unit, as the system types a character above U+FFFF as two.
    co_await pause(kPerUnicodeUnit * (character > 0xFFFF ? 2 : 1));
  }
  co_return Result<void>();
}

// Looks up the key of each character just before typing it, so a character without one ends the
// call after those ahead of it were sent. The error then carries the warning that after_input
// adds.
asio::awaitable<Result<void>> type_virtual_keys(const std::shared_ptr<InputInjector>& injector,
                                                const InputScope& scope, std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const util::Utf8Decoded decoded = util::decode_utf8_at(text, pos);
    pos += decoded.length;
    const std::optional<platform::input::CharacterKey> key =
        decoded.code_point ? injector->key_for_character(*decoded.code_point) : std::nullopt;
    if (!key)
      co_return fail(
          "virtual-key text input cannot represent one or more requested characters; use unicode input");
    std::vector<InputEvent> batch;
    // Separate bits, so one character may need two or all three of the modifiers.
    const bool control = (key->shift_state & platform::input::kShiftStateControl) != 0;
    const bool alt = (key->shift_state & platform::input::kShiftStateAlt) != 0;
    const bool shift = (key->shift_state & platform::input::kShiftStateShift) != 0;
    // Modifiers come up in the reverse of the order they went down. With control and shift the
    // batch is control down, shift down, key down, key up, shift up, control up. As it goes in one
    // send, a partly accepted batch is undone by send_inputs.
    if (control) batch.push_back(key_event(kVkControl, false));
    if (alt) batch.push_back(key_event(kVkMenu, false));
    if (shift) batch.push_back(key_event(kVkShift, false));
    batch.push_back(InputEvent::key_code_event(key->key_code, false));
    batch.push_back(InputEvent::key_code_event(key->key_code, true));
    if (shift) batch.push_back(key_event(kVkShift, true));
    if (alt) batch.push_back(key_event(kVkMenu, true));
    if (control) batch.push_back(key_event(kVkControl, true));
    if (Result<void> allowed = scope.may_continue(); !allowed) co_return allowed;
    Result<void> sent = send_inputs(injector, batch);
    if (!sent) co_return sent;
    co_await pause(kPerVirtualKeyChar);
  }
  co_return Result<void>();
}

asio::awaitable<Result<void>> type_text(const std::shared_ptr<InputInjector>& injector,
                                        const InputScope& scope, const InputPlan& plan) {
  if (plan.method == Method::unicode) co_return co_await type_unicode(injector, scope, plan.text);
  co_return co_await type_virtual_keys(injector, scope, plan.text);
}

// One batch, sent while the call may go on.
Result<void> send_in_scope(const std::shared_ptr<InputInjector>& injector, const InputScope& scope,
                           std::span<const InputEvent> events) {
  // No co_await lies between the check and the send, so no other coroutine on this thread can run
  // in between.
  if (Result<void> allowed = scope.may_continue(); !allowed) return allowed;
  return send_inputs(injector, events);
}

// The steps of a checked call, with the data its result carries.
asio::awaitable<Result<void>> act(const InputServices& services,
                                  const std::shared_ptr<InputInjector>& injector, InputScope& scope,
                                  const InputPlan& plan, json::Value& data) {
  const std::string& name = plan.name;
  // The window under the latest placement, which a click there may bring to the front.
  direct_tools::WindowHandle under = 0;
  // Puts the position that was read back, not the requested one, into the data. A failed placement
  // adds no position, though `under` may have changed by then.
  const auto place = [&](ScreenPoint target) -> Result<void> {
    Result<ScreenPoint> actual = move_pointer_verified(services, *injector, target, &under);
    if (!actual) return actual.error();
    put_point(data, "actual", *actual);
    return {};
  };
  if (name == "keyboard_key" || name == "keyboard_hotkey") {
    // Keys go down in order and up in reverse, all in one batch: control, shift, S ends with S up,
    // shift up, control up.
    std::vector<InputEvent> batch;
    for (VirtualKey key : plan.keys) batch.push_back(key_event(key, false));
    for (auto key = plan.keys.rbegin(); key != plan.keys.rend(); ++key)
      batch.push_back(key_event(*key, true));
    co_return send_in_scope(injector, scope, batch);
  }
  if (name == "keyboard_type") {
    data.set("input_method", std::string(method_name(plan.method)));
    co_return co_await type_text(injector, scope, plan);
  }
  if (name == "pointer_drag") {
    if (Result<void> placed = place(plan.point); !placed) co_return placed;
    data = json::Object{};  // a drag reports no positions
    const InputEvent down = InputEvent::button_event(Button::left, false);
    Result<void> pressed = send_in_scope(injector, scope, std::span<const InputEvent>(&down, 1));
    if (!pressed) co_return pressed;
    // From here on the early returns and an interrupted pause let the button up through this
    // guard, which is armed only once the press was accepted.
    InputRelease held(injector);
    held.arm(down);
    // The press may have brought the window under the start point to the front, so it has to be
    // allowed before the first step asks the scope.
    scope.clicked(under);
    // Whole-number division: 500 ms over 30 steps would pause 16 ms each, 480 ms in all.
    const std::chrono::milliseconds step_pause(plan.drag.duration_ms / plan.drag.steps);
    for (std::uint64_t i = 1; i <= plan.drag.steps; ++i) {
      // Runs from 1/steps up to exactly 1, so the last step lands on the end point: from x 100 to
      // x 300 in four steps the pointer goes to 150, 200, 250 and 300.
      const double t = static_cast<double>(i) / static_cast<double>(plan.drag.steps);
      const ScreenPoint step{
          screenshot::to_pixel(plan.point.x + (static_cast<double>(plan.end.x) - plan.point.x) * t),
          screenshot::to_pixel(plan.point.y + (static_cast<double>(plan.end.y) - plan.point.y) * t)};
      if (Result<void> allowed = scope.may_continue(); !allowed) co_return allowed;
      // The window under each step is checked as well, so a drag that reaches a window that may
      // not be controlled ends there, and the guard releases the button.
      Result<ScreenPoint> moved = move_pointer_verified(services, *injector, step);
      if (!moved) co_return moved.error();
      co_await pause(step_pause);
    }
    // Released by hand so that a refusal reaches the caller; the destructor could only log it.
    co_return held.release();
  }

  // The tools that place the pointer at one point first.
  put_point(data, "requested", plan.point);
  if (Result<void> placed = place(plan.point); !placed) co_return placed;
  // A bare move sends no key, button or wheel event, so it ends without asking the scope.
  if (name == "pointer_move") co_return Result<void>();
  if (name == "pointer_scroll") {
    const InputEvent wheel = InputEvent::wheel_event(plan.delta);
    co_return send_in_scope(injector, scope, std::span<const InputEvent>(&wheel, 1));
  }
  // A click: the pointer placed again right before it, should the target have moved meanwhile.
  co_await pause(kClickSettle);
  // Comes before the second placement because bringing the target forward can change which window
  // lies under the point; the placement then looks that window up again.
  if (Result<void> checked = co_await checked_target(services, scope); !checked) co_return checked;
  if (Result<void> placed = place(plan.point); !placed) co_return placed;
  const Button button = name == "pointer_right_click" ? Button::right : Button::left;
  if (Result<void> clicked = co_await click(injector, scope, button); !clicked) co_return clicked;
  // The click may have brought this window to the front. Unless it is allowed now, the second
  // click of a double click would be refused for a changed foreground.
  scope.clicked(under);
  if (name == "pointer_double_click") {
    co_await pause(kClickSettle);
    co_return co_await click(injector, scope, button);
  }
  if (name != "text_entry") co_return Result<void>();

  co_await pause(kAfterEntryClick);
  // Typed text goes to whatever has the focus, so the target is checked again after the click, and
  // the scope now holds only the window found in front.
  if (Result<void> checked = co_await checked_target(services, scope); !checked) co_return checked;
  if (plan.replace_existing) {
    // 0x41 is the virtual key of A: Ctrl+A selects the existing content, so that the text typed
    // next takes its place.
    const std::array<InputEvent, 4> select_all = {key_event(kVkControl, false), key_event(0x41, false),
                                                  key_event(0x41, true), key_event(kVkControl, true)};
    if (Result<void> selected = send_in_scope(injector, scope, select_all); !selected) co_return selected;
    co_await pause(kAfterSelectAll);
  }
  data.set("input_method", std::string(method_name(plan.method)));
  if (Result<void> typed = co_await type_text(injector, scope, plan); !typed) co_return typed;
  // Reached only when all the text went out, so an entry that failed halfway is not submitted.
  if (plan.submit) {
    const std::array<InputEvent, 2> enter = {key_event(kVkReturn, false), key_event(kVkReturn, true)};
    co_return send_in_scope(injector, scope, enter);
  }
  co_return Result<void>();
}

}  // namespace

// The order is fixed: arguments, interlock turn, window check, then the injector, so a failure in
// any of these returns before an event is sent. `services` is held by reference across the waits
// and must live until the coroutine ends.
asio::awaitable<tools::ToolOutcome> execute_input_tool(const InputServices& services, std::string name,
                                                       json::Value arguments) {
  if (!is_input_tool(name)) co_return fail("unknown direct " NUVEL_SYSTEM_NAME " tool: " + name);
  NUVEL_CO_TRY(plan, plan_call(name, arguments));
  // Held until the call's last release has gone out: the injector and its guards are dropped before it.
  std::optional<confirmation::InputInterlock::InputTurn> turn = confirmation::input_interlock().begin_input();
  // No turn is given while a confirmation is open, since input sent then could answer it in the
  // user's place.
  if (!turn) co_return fail(std::string(confirmation::kConfirmationOpen));
  InputScope scope(services);
  if (Result<void> checked = co_await checked_target(services, scope); !checked) co_return checked.error();
  NUVEL_CO_TRY(opened, services.open_input());
  // The release guards share this wrapper, so the events they send are noted as well.
  const auto injector = std::make_shared<WatchedInput>(std::move(opened));
  json::Value data = json::Object{};
  Result<void> done = co_await act(services, injector, scope, plan, data);
  // Once an event has gone out the screen may have changed, so the error tells the caller to look
  // again; otherwise it is passed on unchanged.
  if (!done) co_return injector->sent() ? fail(after_input(done.error().message)) : done.error();
  (void)direct_tools::remember_input_target(services.foreground_window());
  // The latest screenshot does not show what this input changed, so it is dropped.
  screenshot::clear_latest_observation();
  co_return direct_tools::success_result(name + " input was dispatched.", "accepted_unverified", "dispatched",
                                         std::move(data));
}

}  // namespace nuvel::runtime::direct_input
