// The voice reply player's status as the user interface shows it: its state, the current request, the
// failure message and the two mouth values its playback meter keeps up to date. A plain value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace nuvel::conversation {

enum class TtsState : std::uint8_t { idle, loading, playing, failed };

struct TtsStatus {
  TtsState state = TtsState::idle;
  std::uint64_t request_id = 0;
  std::optional<std::string> message;  // only while failed
  float mouth_open = 0;
  float mouth_form = 0;  // always 0 from this player

  friend bool operator==(const TtsStatus&, const TtsStatus&) = default;
};

}  // namespace nuvel::conversation
