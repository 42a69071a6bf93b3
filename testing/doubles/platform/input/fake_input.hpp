// An InputInjector for tests: it records the events it carries out, keeps the keys and buttons they left
// pressed, and can be told to refuse events or to misplace the pointer. Shared with the test through a
// shared_ptr to its state, so that the test still sees it after the code under test dropped the injector.
//
// Threading: the state is guarded by its own mutex; any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "platform/input/input_injection.hpp"

namespace nuvel::platform::input {

struct FakeInputState {
  std::mutex mutex;
  std::vector<InputEvent> events;  // what was carried out, in order
  std::set<VirtualKey> keys_down;
  std::set<Button> buttons_down;
  // How many more events are carried out before every further one is refused; nothing: no limit.
  std::optional<std::size_t> accept_remaining;
  // The refusal is for one batch only: the next batch is carried out whole.
  bool refuse_once = false;
  Point cursor;
  // Added to every placement of the pointer, as a scaled display would.
  Point placement_error;
  std::size_t placements = 0;
  // Characters other than ASCII letters, digits and the blank have no key.
  bool ascii_keyboard = true;
};

class FakeInput final : public InputInjector {
 public:
  explicit FakeInput(std::shared_ptr<FakeInputState> state) : state_(std::move(state)) {}
  std::size_t send(std::span<const InputEvent> events) override;
  Result<void> set_cursor_pos(Point point) override;
  Result<Point> cursor_pos() override;
  std::optional<CharacterKey> key_for_character(char32_t character) override;

 private:
  std::shared_ptr<FakeInputState> state_;
};

}  // namespace nuvel::platform::input
