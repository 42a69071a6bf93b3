/*
 * Holds the shared on/off and source choice for vision, works out its starting value from
 * configuration and a stored settings file, and tracks how long vision has been idle. Readers take
 * a whole copy of the state, and writers raise its generation under the same lock as the value, so
 * a reader can detect a change by comparing generations.
 */
#include "agent/vision/vision_control.hpp"

#include "application/runtime_config.hpp"
#include "support/app_dirs.hpp"
#include "support/file_read.hpp"
#include "support/log.hpp"
#include "support/unicode_case.hpp"
#include "support/utf8.hpp"

namespace nuvel::runtime::vision {

namespace {
constexpr std::string_view kLogTarget = "nuvel_runtime::agent::vision";
}

VisionState VisionControl::snapshot() {
  auto guard = mutex_.lock();
  // A poisoned lock is only logged: the state is still returned, so a failure in an earlier holder
  // does not stop vision control.
  if (guard.was_poisoned()) logging::log_error(kLogTarget, "VisionControl mutex poisoned; recovering");
  return state_;
}

void VisionControl::set_enabled(bool enabled) {
  auto guard = mutex_.lock();
  if (guard.was_poisoned()) logging::log_error(kLogTarget, "VisionControl mutex poisoned while updating; recovering");
  state_.enabled = enabled;
  // Raised before the lock is released, so no snapshot pairs the new value with the old
  // generation.
  ++state_.generation;
}

void VisionControl::set_source(VisionSource source) {
  auto guard = mutex_.lock();
  if (guard.was_poisoned()) logging::log_error(kLogTarget, "VisionControl mutex poisoned while updating; recovering");
  state_.source = source;
  ++state_.generation;
}

VisionState stored_vision_mode(bool vision_default_on, const std::string& vision_source,
                               const std::optional<std::string>& settings_json) {
  VisionState state;
  state.enabled = vision_default_on && vision_source != "off" && vision_source != "none";
  // Case and surrounding spaces do not matter here: " Camera " selects the camera, and any other
  // text selects the screen.
  state.source = util::to_lower_unicode(util::trim_unicode_whitespace(vision_source)) == "camera" ? VisionSource::camera
                                                                                                  : VisionSource::screen;
  if (settings_json) {
    // Settings that parse replace both fields; otherwise the values worked out above stand.
    if (auto stored = runtime_config::parse_stored_desktop_settings(*settings_json)) {
      state.enabled = stored->vision.enabled;
      state.source = stored->vision.source;
    }
  }
  return state;
}

// A missing folder or a failed read leaves the settings empty, which makes stored_vision_mode
// decide on its arguments alone.
VisionState load_stored_vision_mode(bool vision_default_on, const std::string& vision_source) {
  std::optional<std::string> settings;
  if (auto folder = util::roaming_data_dir()) {
    if (auto bytes = util::read_file_capped(*folder / "settings.json", runtime_config::kMaxConfigFileBytes))
      settings = std::move(*bytes);
  }
  return stored_vision_mode(vision_default_on, vision_source, settings);
}

void VisionActivity::touch() {
  auto guard = mutex_.lock();
  if (guard.was_poisoned()) logging::log_error(kLogTarget, "Vision activity mutex poisoned; recovering");
  last_use_ = std::chrono::steady_clock::now();
}

bool VisionActivity::idle_expired() {
  auto guard = mutex_.lock();
  if (guard.was_poisoned()) logging::log_error(kLogTarget, "Vision activity mutex poisoned; recovering");
  // The comparison is strict, so exactly 300 seconds is not yet expired. The steady clock keeps
  // changes to the system time from affecting it.
  return std::chrono::steady_clock::now() - last_use_ > kIdleLimit;
}

}  // namespace nuvel::runtime::vision
