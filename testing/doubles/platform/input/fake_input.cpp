/*
 * Carries out injected input on a shared state instead of a real desktop: accepted events are
 * logged and update the sets of pressed keys and buttons, and the pointer is just a stored
 * position.
 */
#include "doubles/platform/input/fake_input.hpp"

namespace nuvel::platform::input {

std::size_t FakeInput::send(std::span<const InputEvent> events) {
  std::lock_guard lock(state_->mutex);
  std::size_t done = 0;
  for (const InputEvent& event : events) {
    if (state_->accept_remaining) {
      // With 2 remaining, a batch of five returns 2 and its rest is dropped. The count stays at 0
      // and refuses later batches as well, unless refuse_once lifts the limit here.
      if (*state_->accept_remaining == 0) {
        if (state_->refuse_once) state_->accept_remaining.reset();
        break;
      }
      --*state_->accept_remaining;
    }
    state_->events.push_back(event);
    if (event.kind == InputEvent::Kind::virtual_key) {
      if (event.up)
        state_->keys_down.erase(event.key);
      else
        state_->keys_down.insert(event.key);
    }
    if (event.kind == InputEvent::Kind::button) {
      if (event.up)
        state_->buttons_down.erase(event.button);
      else
        state_->buttons_down.insert(event.button);
    }
    ++done;
  }
  return done;
}

Result<void> FakeInput::set_cursor_pos(Point point) {
  std::lock_guard lock(state_->mutex);
  // Placing at (100, 50) with an error of (3, -2) stores (103, 48), which cursor_pos() then
  // reports.
  state_->cursor = Point{point.x + state_->placement_error.x, point.y + state_->placement_error.y};
  ++state_->placements;
  return {};
}

Result<Point> FakeInput::cursor_pos() {
  std::lock_guard lock(state_->mutex);
  return state_->cursor;
}

std::optional<CharacterKey> FakeInput::key_for_character(char32_t c) {
  std::lock_guard lock(state_->mutex);
  if (!state_->ascii_keyboard) return std::nullopt;
  // Both cases of a letter share one key: 'c' gives 0x43 without shift, 'C' gives 0x43 with it.
  if (c >= U'a' && c <= U'z') return CharacterKey{static_cast<std::uint16_t>(c - U'a' + 0x41), 0};
  if (c >= U'A' && c <= U'Z') return CharacterKey{static_cast<std::uint16_t>(c), kShiftStateShift};
  if ((c >= U'0' && c <= U'9') || c == U' ') return CharacterKey{static_cast<std::uint16_t>(c), 0};
  return std::nullopt;
}

}  // namespace nuvel::platform::input
