/*
 * Holds the shared vision state, announces its changes, derives its starting value and measures
 * idle time. A setter updates the value and generation under the lock, releases it, and only then
 * wakes the watchers, which can read the new state through snapshot. The starting state combines
 * the handoff values with the stored settings, where sharing needs the consent of both.
 */
#include "agent/vision/vision_control/vision_control.hpp"

#include <cstdlib>

#include "application/runtime_config/runtime_config.hpp"
#include "support/app_dirs.hpp"
#include "support/env.hpp"
#include "support/file_read.hpp"
#include "support/log.hpp"
#include "support/unicode_case.hpp"
#include "support/utf8.hpp"

namespace nuvel::runtime::vision_control {

namespace {
constexpr std::string_view kLogTarget = "nuvel_runtime::agent::vision";
}

std::string_view source_word(VisionSource source) {
  return source == VisionSource::camera ? "camera" : "screen";
}

VisionState VisionControl::snapshot() {
  auto guard = mutex_.lock();
  if (guard.was_poisoned()) logging::log_error(kLogTarget, "VisionControl mutex poisoned; recovering");
  return state_;
}

void VisionControl::set_enabled(bool enabled) {
  {
    // This block ends before the notification so that a watcher reacting with a call to snapshot
    // does not meet a lock held by its own thread.
    auto guard = mutex_.lock();
    if (guard.was_poisoned())
      logging::log_error(kLogTarget, "VisionControl mutex poisoned while updating; recovering");
    state_.enabled = enabled;
    ++state_.generation;
  }
  watchers_.notify();
  check_standalone_persist();
}

void VisionControl::set_source(VisionSource source) {
  {
    auto guard = mutex_.lock();
    if (guard.was_poisoned())
      logging::log_error(kLogTarget, "VisionControl mutex poisoned while updating; recovering");
    state_.source = source;
    // Counted even when the source stays the same, so a repeated choice also looks like a change
    // to whoever compares generations.
    ++state_.generation;
  }
  watchers_.notify();
  check_standalone_persist();
}

void check_standalone_persist() {
  // Copied into a string because getenv needs a terminated name, which a string_view does not
  // promise.
  const std::string name(kStandalonePersistVariable);
  const char* value = std::getenv(name.c_str());
  if (value && util::env_flag_enabled(value)) {
    logging::log_warn(kLogTarget, "Ignoring " + name + " in release build");
  }
}

VisionState stored_vision_mode(bool vision_default_on, const std::string& vision_source,
                               const std::optional<std::string>& settings_json) {
  // One rule for both readings of the source text, so that " Off " can never switch sharing on.
  const std::string word = util::to_lower_unicode(util::trim_unicode_whitespace(vision_source));
  const bool handoff_enabled = vision_default_on && word != "off" && word != "none";
  VisionState state;
  state.enabled = handoff_enabled;
  state.source = word == "camera" ? VisionSource::camera : VisionSource::screen;
  if (settings_json) {
    if (auto stored = runtime_config::parse_stored_desktop_settings(*settings_json)) {
      // Only the on/off flag is combined; the source is taken over as stored. With the handoff on
      // and the file off, sharing is off; with the handoff off and the file on, it is off as well.
      state.enabled = handoff_enabled && stored->vision.enabled;
      state.source = stored->vision.source;
    }
  }
  return state;
}

VisionState load_stored_vision_mode(bool vision_default_on, const std::string& vision_source) {
  std::optional<std::string> settings;
  if (auto folder = util::roaming_data_dir()) {
    if (auto bytes = util::read_file_capped(*folder / "settings.json", runtime_config::kMaxConfigFileBytes))
      settings = std::move(*bytes);
  }
  return stored_vision_mode(vision_default_on, vision_source, settings);
}

// The first reading goes through the member because the parameter has been moved from. This relies
// on clock_ being declared before last_activity_, since members are initialised in declaration
// order.
VisionActivity::VisionActivity(Clock clock) : clock_(std::move(clock)), last_activity_(clock_()) {}

void VisionActivity::touch() {
  // The clock is called before locking, so a supplied clock function never runs while the mutex is
  // held.
  const auto now = clock_();
  auto guard = mutex_.lock();
  if (guard.was_poisoned()) logging::log_error(kLogTarget, "Vision activity mutex poisoned; recovering");
  last_activity_ = now;
}

bool VisionActivity::idle_expired() {
  const auto now = clock_();
  auto guard = mutex_.lock();
  if (guard.was_poisoned())
    logging::log_error(kLogTarget, "Vision activity mutex poisoned while reading; recovering");
  // If a touch slips in between the clock reading and the lock, the difference is negative and
  // counts as not expired.
  return now - last_activity_ > kIdleLimit;
}

}  // namespace nuvel::runtime::vision_control
