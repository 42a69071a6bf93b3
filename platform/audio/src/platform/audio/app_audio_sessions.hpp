// The playback streams of applications as the volume mixer shows them: one audio session per stream (a
// sink input here, a Core Audio session on Windows), with the process that plays it, whether it is
// playing now, and its own level and mute state, which scale the stream alone, not the device.
//
// Threading: any thread; every call may block briefly on the sound server (the same connection as the
// audio endpoints').
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/audio/audio_endpoints.hpp"
#include "support/result.hpp"

namespace nuvel::platform::audio {

struct AppAudioSession {
  std::uint32_t id = 0;  // the sound server's key of the stream
  pid_t pid = 0;         // 0 when the stream does not say
  bool active = false;   // playing now, not paused (corked)
  VolumeState volume;    // the loudest channel's level, 0 to 1, and the mute state
};

class AppAudioSessions {
 public:
  virtual ~AppAudioSessions() = default;
  // Every application's playback streams, in the server's order.
  virtual Result<std::vector<AppAudioSession>> list_sessions() = 0;
  // The stream's level (0 to 1, the balance between channels kept) or mute state.
  virtual Result<void> set_session_level(std::uint32_t id, double level) = 0;
  virtual Result<void> set_session_muted(std::uint32_t id, bool muted) = 0;
};

// The sessions of this machine's sound system, over the same connection as system_audio_endpoints().
std::shared_ptr<AppAudioSessions> system_app_audio_sessions();

}  // namespace nuvel::platform::audio
