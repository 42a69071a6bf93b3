/*
 * Keeps one process-wide record of the allocator and the options, and passes file requests to the
 * loader in it. start_up comes first, then initialize, which does nothing before it. dispose
 * undoes only initialize, while clean_up clears the whole record so that start_up is accepted
 * again.
 */
#include "puppet/framework.hpp"

namespace nuvel::cubism::puppet::framework {
namespace {

struct State {
  Allocator* allocator = nullptr;
  FrameworkOptions options;
  bool started = false;
  bool initialized = false;
};

State& state() {
  static State instance;
  return instance;
}

}  // namespace

bool start_up(Allocator* allocator, const FrameworkOptions* options) {
  auto& s = state();
  if (s.started || allocator == nullptr || options == nullptr || options->load_file == nullptr ||
      options->release_bytes == nullptr) {
    return false;
  }
  // The options are copied, but the allocator is kept by pointer and must live until clean_up.
  s.allocator = allocator;
  s.options = *options;
  s.started = true;
  return true;
}

void initialize() {
  auto& s = state();
  if (s.started) s.initialized = true;
}

void dispose() { state().initialized = false; }

void clean_up() {
  auto& s = state();
  s.initialized = false;
  s.started = false;
  s.allocator = nullptr;
  s.options = {};
}

bool is_started() { return state().started; }
bool is_initialized() { return state().initialized; }

std::optional<std::string> load_file(std::string_view path) {
  const auto& s = state();
  if (!s.started) return std::nullopt;
  std::uint32_t size = 0;
  std::uint8_t* bytes = s.options.load_file(path.data(), path.size(), &size);
  if (bytes == nullptr) return std::nullopt;
  // Copied by size, so zero bytes survive, and before the loader's buffer is released.
  std::string text(reinterpret_cast<const char*>(bytes), size);
  s.options.release_bytes(bytes);
  return text;
}

}  // namespace nuvel::cubism::puppet::framework
