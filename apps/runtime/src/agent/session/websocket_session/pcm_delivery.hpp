// The hand-over of one chunk of the active turn's speech to the speech output, with back-pressure: the
// output keeps at most two seconds of a stream queued, so a chunk is handed over only once it fits under
// that bound together with everything already queued. While it does not fit the delivery stays pending
// and is polled every 5 ms; the session loop reads no socket message meanwhile, which holds the backend
// back behind a slow speaker.
//
// Threading: created, polled and dropped by the session loop on the agent thread. The queued-sample
// counter is shared with the output thread and changed here only by atomic operations; the output's
// stream record is read through SpeechOutput::active_stream, never held across a wait.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/session/websocket_session/session_services.hpp"
#include "agent/transport/voice_messages/voice_messages.hpp"
#include "support/result.hpp"

namespace nuvel::runtime::websocket_session {

inline constexpr std::chrono::milliseconds kBackpressureRetry{5};

inline constexpr std::string_view kChunkNotForActiveTurn = "PCM chunk does not match the active turn";
inline constexpr std::string_view kChunkOverBound = "PCM chunk exceeds the two-second playback bound";
inline constexpr std::string_view kStreamCancelledDuringBackpressure =
    "PCM stream was cancelled while applying backpressure";

// One chunk on its way. Dropping it abandons the chunk; a chunk already handed over stays with the output.
class PcmDelivery {
 public:
  const voice_messages::Uuid& turn_id() const { return turn_id_; }
  // The outcome once the delivery has finished. While it waits for room it tries again when 5 ms have
  // passed since its last try.
  std::optional<Result<void>> poll(std::chrono::steady_clock::time_point now);
  // When the next poll may change anything.
  std::chrono::steady_clock::time_point next_try() const { return next_try_; }

 private:
  friend PcmDelivery deliver_pcm_chunk(std::vector<std::int16_t> samples, SpeechOutput& output,
                                       const voice_messages::Uuid& turn_id,
                                       std::chrono::steady_clock::time_point now);
  PcmDelivery(SpeechOutput& output, const voice_messages::Uuid& turn_id)
      : output_(&output), turn_id_(turn_id) {}
  void try_hand_over();

  SpeechOutput* output_;
  voice_messages::Uuid turn_id_;
  std::string turn_text_;
  std::vector<std::int16_t> samples_;
  std::shared_ptr<std::atomic<std::uint64_t>> counter_;
  std::uint64_t bound_ = 0;
  std::optional<Result<void>> outcome_;
  std::chrono::steady_clock::time_point next_try_{};
};

// Matches the chunk to the output's active stream, checks it against the bound and makes the first
// attempt to hand it over; the result may already be final.
PcmDelivery deliver_pcm_chunk(std::vector<std::int16_t> samples, SpeechOutput& output,
                              const voice_messages::Uuid& turn_id, std::chrono::steady_clock::time_point now);

}  // namespace nuvel::runtime::websocket_session
