// The vision state shared by the controller and the agent: whether the user shares the screen or the camera,
// with a generation that grows on every change so the session can tell when to reopen its capture source;
// and the session's clock of the last vision use, after which sharing switches itself off.
// Any thread; one lock each, held only for a copy or a store. A lock that a holder left by an exception is
// taken over and logged. Every change tells the watchers (the controller publishes the sharing state).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "runtime_protocol/runtime_control.hpp"
#include "support/channel.hpp"
#include "support/poison_mutex.hpp"

namespace nuvel::runtime::vision_control {

using runtime_control::VisionSource;

// The words of the two sources wherever JSON and log lines carry them: "screen" and "camera".
std::string_view source_word(VisionSource source);

inline constexpr std::string_view kStandalonePersistVariable = "NUVEL_OVERLAY_STANDALONE_VISION_PERSIST";

struct VisionState {
  std::uint64_t generation = 0;
  bool enabled = false;
  VisionSource source = VisionSource::screen;
};

class VisionControl {
 public:
  explicit VisionControl(VisionState initial = {}) : state_(initial) {}

  VisionState snapshot();
  // Both count as a change, also when the value is the same; both run check_standalone_persist after the
  // lock is released.
  void set_enabled(bool enabled);
  void set_source(VisionSource source);

  // Tells `waker` of every later change, for as long as it lives.
  void watch(const std::shared_ptr<util::ChannelWaker>& waker) const { watchers_.watch(waker); }

 private:
  util::PoisonMutex mutex_;
  VisionState state_;
  util::WakerSet watchers_;
};

// The vision state is never written anywhere: a switch asking to persist it is only reported ("Ignoring
// NUVEL_OVERLAY_STANDALONE_VISION_PERSIST in release build", warning) when it is on.
void check_standalone_persist();

// The initial vision state (generation 0) from the handoff's vision flag and source text, narrowed by the
// "vision" block of the legacy settings.json in the roaming application folder when that file reads
// cleanly. Never fails: a missing folder or file, or one that does not parse, leaves the handoff's values.
VisionState load_stored_vision_mode(bool vision_default_on, const std::string& vision_source);

// The same decision on values already read: `settings_json` is the legacy file's bytes when it could be
// read. Sharing starts on only when the handoff turns it on and its source text, trimmed and lower-cased,
// is neither "off" nor "none"; the source is the camera when that text is "camera". A readable legacy file
// then decides the source and may switch sharing off, but never on: the file is older than the user's
// current choice in the launcher, which the handoff carries.
VisionState stored_vision_mode(bool vision_default_on, const std::string& vision_source,
                               const std::optional<std::string>& settings_json);

// When vision was last used in this voice session; sharing lapses after five idle minutes.
class VisionActivity {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kIdleLimit{300};

  // Starts at the clock's current time. Tests pass their own clock.
  explicit VisionActivity(Clock clock = [] { return std::chrono::steady_clock::now(); });

  void touch();
  // True when more than kIdleLimit has passed since the last touch (exactly the limit is not expired).
  bool idle_expired();

 private:
  Clock clock_;
  util::PoisonMutex mutex_;
  std::chrono::steady_clock::time_point last_activity_;
};

}  // namespace nuvel::runtime::vision_control
