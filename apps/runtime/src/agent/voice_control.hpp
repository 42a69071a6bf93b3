// The small shared object through which the controller thread steers a running voice agent without stopping
// it: the selected character, the microphone choice, open-mic or push-to-talk, the launcher's push-to-talk
// button and whether a session is wanted at all. The controller writes it; the agent thread reads it (the
// session loop reads the atomics without waiting). The session loop sleeps until something wakes it, so a
// change that it must act on (a session wanted or not, the microphone mode, the character, and the agent's
// stop flag, which its setter announces here too) tells the watchers. Each lock is held only for one copy
// or store, and no operation holds two locks.
#pragma once

#include "runtime_protocol/character_state.hpp"
#include "support/channel.hpp"
#include "support/poison_mutex.hpp"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuvel::runtime::agent {

// The character the session uses, with a generation that grows each time it changes, so that a session
// that remembers the generation it connected with can tell when to switch.
class SelectedCharacter {
 public:
  // `watchers`, when given, are told of every change and must outlive this object.
  explicit SelectedCharacter(std::string character_id, const util::WakerSet* watchers = nullptr)
      : id_(std::move(character_id)), watchers_(watchers) {}

  // Replaces the id; the generation grows only when the id differs byte for byte, after the new id is
  // stored, so a reader that sees the new generation then reads the new id.
  void replace(std::string character_id);
  std::string current();
  std::uint64_t generation() const { return generation_.load(); }

 private:
  util::PoisonMutex mutex_;
  std::string id_;
  std::atomic<std::uint64_t> generation_{1};
  const util::WakerSet* watchers_;
};

// An atomic flag whose stores tell a set of watchers; loads never wait.
class WatchedFlag {
 public:
  WatchedFlag(const util::WakerSet& watchers, bool initial) : watchers_(watchers), value_(initial) {}
  bool load() const { return value_.load(); }
  void store(bool value) {
    value_.store(value);
    watchers_.notify();
  }

 private:
  const util::WakerSet& watchers_;
  std::atomic<bool> value_;
};

struct VoiceInput {
  std::optional<std::string> microphone_device_name;
  bool open_mic = false;
};

class VoiceControl {
  // First, since the members below hold on to it.
  util::WakerSet watchers_;

 public:
  VoiceControl(std::string character_id, VoiceInput input)
      : selected_character(std::move(character_id), &watchers_),
        open_mic_flag(watchers_, input.open_mic),
        input_(std::move(input)) {}

  // A copy of the microphone choice, for the microphone code.
  VoiceInput snapshot();
  // Stores the atomic copy first, then the locked one.
  void set_open_mic(bool open);

  // Tells `waker` of every change of the character, the open-mic flag and session_requested, and of every
  // notify_watchers, for as long as it lives.
  void watch(const std::shared_ptr<util::ChannelWaker>& waker) const { watchers_.watch(waker); }
  // For a change of something the watchers read beside this object (the agent's stop flag).
  void notify_watchers() const { watchers_.notify(); }

  SelectedCharacter selected_character;
  WatchedFlag open_mic_flag;
  std::atomic<bool> launcher_ptt_active{false};
  std::atomic<bool> transcript_to_launcher{false};
  WatchedFlag session_requested{watchers_, true};

 private:
  util::PoisonMutex mutex_;
  VoiceInput input_;
};

// "open_mic", "open-mic", "open", "always_on", "always-on" (trimmed, any case) are open-mic; everything else
// is push-to-talk.
bool is_open_mic_mode(std::string_view microphone_mode);

// The initial voice input: the first device whose lower-cased name contains the lower-cased configured
// name, else the configured name itself; no configured name means the system default.
VoiceInput resolve_voice_devices(const std::vector<std::string>& input_device_names,
                                 const std::optional<std::string>& configured_microphone, bool open_mic);

// The backend's emotion names: "anger", "disgust", "sadness", "joy", "fear", "surprise" (trimmed, ASCII case
// ignored); anything else, "neutral" included, gives nothing and the session uses neutral.
std::optional<runtime_control::Emotion> parse_emotion(std::string_view text);

// Logs never carry device names: "<empty>" for a blank name, else 12 hex digits of its SHA-256.
std::string redacted_device_label(std::string_view device_name);

}  // namespace nuvel::runtime::agent
