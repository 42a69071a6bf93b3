/*
 * Holds the selected character and the microphone choice behind short locks, and turns
 * configuration text into the values a session uses. Changes made through replace and set_open_mic
 * also wake the watchers, while the free functions below are plain lookups without shared state.
 */
#include "agent/voice_control.hpp"

#include "support/digest.hpp"
#include "support/log.hpp"
#include "support/unicode_case.hpp"
#include "support/utf8.hpp"

namespace nuvel::runtime::agent {

namespace {
constexpr std::string_view kLogTarget = "nuvel_runtime::agent";
}

void SelectedCharacter::replace(std::string character_id) {
  {
    auto guard = mutex_.lock();
    // Setting the same id neither raises the generation nor wakes anyone: from generation 1, "a"
    // to "b" gives 2, and "b" again leaves 2.
    if (id_ == character_id) return;
    id_ = std::move(character_id);
    generation_.fetch_add(1);
  }
  // Notified after the lock is released, so a woken reader can call current() without waiting for
  // this call.
  if (watchers_) watchers_->notify();
}

std::string SelectedCharacter::current() {
  auto guard = mutex_.lock();
  return id_;
}

VoiceInput VoiceControl::snapshot() {
  auto guard = mutex_.lock();
  // Poisoning is only logged; the stored value is still returned.
  if (guard.was_poisoned()) logging::log_error(kLogTarget, "VoiceControl mutex poisoned; recovering");
  return input_;
}

void VoiceControl::set_open_mic(bool open) {
  // This store wakes the watchers even when the value is unchanged.
  open_mic_flag.store(open);
  auto guard = mutex_.lock();
  if (guard.was_poisoned()) logging::log_error(kLogTarget, "VoiceControl mutex poisoned while updating; recovering");
  if (input_.open_mic != open) input_.open_mic = open;
}

bool is_open_mic_mode(std::string_view microphone_mode) {
  const auto mode = util::to_lower_unicode(util::trim_unicode_whitespace(microphone_mode));
  return mode == "open_mic" || mode == "open-mic" || mode == "open" || mode == "always_on" || mode == "always-on";
}

VoiceInput resolve_voice_devices(const std::vector<std::string>& input_device_names,
                                 const std::optional<std::string>& configured_microphone, bool open_mic) {
  VoiceInput input;
  input.open_mic = open_mic;
  if (!configured_microphone) return input;
  const auto wanted = util::to_lower_unicode(*configured_microphone);
  for (const auto& name : input_device_names) {
    // List order decides: "usb" against "Built-in", "USB Mic", "USB Cam" picks "USB Mic". An empty
    // configured name is found in any name, so it picks the first device.
    if (util::to_lower_unicode(name).find(wanted) != std::string::npos) {
      input.microphone_device_name = name;
      return input;
    }
  }
  // Reached when nothing matched or the list was empty; the name keeps its configured spelling.
  input.microphone_device_name = *configured_microphone;
  return input;
}

std::optional<runtime_control::Emotion> parse_emotion(std::string_view text) {
  using runtime_control::Emotion;
  const auto word = util::to_lower_ascii(util::trim_unicode_whitespace(text));
  if (word == "anger") return Emotion::anger;
  if (word == "disgust") return Emotion::disgust;
  if (word == "sadness") return Emotion::sadness;
  if (word == "joy") return Emotion::joy;
  if (word == "fear") return Emotion::fear;
  if (word == "surprise") return Emotion::surprise;
  return std::nullopt;
}

std::string redacted_device_label(std::string_view device_name) {
  if (util::is_blank(device_name)) return "<empty>";
  // Equal names give equal labels, so log lines about one device can still be matched.
  return util::sha256_hex(device_name, 6);
}

}  // namespace nuvel::runtime::agent
