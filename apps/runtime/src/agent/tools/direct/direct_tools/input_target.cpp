/*
 * Keeps one remembered window handle behind a lock; the free functions forward to a single static
 * store, so every caller shares the same record.
 */
#include "agent/tools/direct/direct_tools/input_target.hpp"

#include <cstdio>

namespace nuvel::runtime::direct_tools {

std::string window_id_text(WindowHandle window) {
  // Room for "0x", the 16 digits of the largest 64-bit handle and the terminating zero.
  char text[2 + 16 + 1];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(window));
  return text;
}

std::optional<std::string> InputTargetStore::remember(WindowHandle window) {
  if (window == 0) return std::nullopt;
  {
    auto guard = mutex_.lock();
    if (!guard.was_poisoned()) window_ = window;
  }
  return window_id_text(window);
}

void InputTargetStore::clear() {
  auto guard = mutex_.lock();
  if (!guard.was_poisoned()) window_.reset();
}

InputTargetReading InputTargetStore::read() {
  auto guard = mutex_.lock();
  // The default reading has available false, which keeps a poisoned lock apart from a record
  // holding no window.
  if (guard.was_poisoned()) return {};
  return InputTargetReading{true, window_};
}

InputTargetStore& input_target() {
  static InputTargetStore store;
  return store;
}

std::optional<std::string> remember_input_target(WindowHandle window) {
  return input_target().remember(window);
}

void clear_input_target() { input_target().clear(); }

}  // namespace nuvel::runtime::direct_tools
