// The vision state shared by the controller and the agent: whether the user shares the screen or the camera,
// with a generation that grows on every change so the session can tell when to reopen its capture source.
// Any thread; one lock, held only for a copy or a store.
#pragma once

#include "runtime_control.hpp"
#include "support/poison_mutex.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace nuvel::runtime::vision {

using runtime_control::VisionSource;

struct VisionState {
  std::uint64_t generation = 0;
  bool enabled = false;
  VisionSource source = VisionSource::screen;
};

class VisionControl {
 public:
  explicit VisionControl(VisionState initial = {}) : state_(initial) {}

  VisionState snapshot();
  // Both count as a change, also when the value is the same.
  void set_enabled(bool enabled);
  void set_source(VisionSource source);

 private:
  util::PoisonMutex mutex_;
  VisionState state_;
};

// The initial vision state (generation 0): from the agent settings' vision flag and source text (the
// handoff configuration's), replaced by the "vision" block of the legacy settings.json in the roaming
// application folder when that file reads cleanly.
VisionState load_stored_vision_mode(bool vision_default_on, const std::string& vision_source);

// The same decision on values already read: `settings_json` is the legacy file's bytes when it could be read.
VisionState stored_vision_mode(bool vision_default_on, const std::string& vision_source,
                               const std::optional<std::string>& settings_json);

// When vision was last used; capture sources close after five idle minutes.
class VisionActivity {
 public:
  static constexpr std::chrono::seconds kIdleLimit{300};

  void touch();
  bool idle_expired();

 private:
  util::PoisonMutex mutex_;
  std::chrono::steady_clock::time_point last_use_ = std::chrono::steady_clock::now();
};

}  // namespace nuvel::runtime::vision
