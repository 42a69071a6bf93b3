// The far-end reference tap: a playback source that passes its inner source through unchanged and copies
// every sample it yields, in 10 ms chunks, to the echo canceller's reference channel, so the canceller
// hears exactly what the speaker played. Each chunk carries when its first sample is heard, read from the
// playback queue's clock as the sample is pulled, and is scaled to the level the sound server reported
// playing at, so that the speaker's volume control moves the reference with the echo.
//
// Threading: pulled only by the audio layer's playback thread. Sends never wait: a full or closed reference
// channel loses the chunk rather than delaying the speaker.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "agent/audio/audio_out/output_sources.hpp"
#include "agent/audio/audio_out/playback_queue.hpp"
#include "agent/audio/render_chunk.hpp"
#include "support/channel.hpp"

namespace nuvel::runtime::audio {

class RenderSource : public audio_out::SampleSource {
 public:
  RenderSource(std::unique_ptr<audio_out::SampleSource> inner, util::Sender<RenderChunk> reference,
               std::shared_ptr<const audio_out::PlayClock> clock = nullptr);

  std::optional<std::int16_t> next() override;
  std::uint32_t sample_rate() const override { return rate_; }
  std::uint16_t channels() const override { return channels_; }
  // Samples a chunk: (rate / 100) × channels, at least 1.
  std::size_t chunk_samples() const { return chunk_; }

 private:
  void send_chunk();

  std::unique_ptr<audio_out::SampleSource> inner_;
  util::Sender<RenderChunk> reference_;
  std::uint32_t rate_;
  std::uint16_t channels_;
  std::size_t chunk_;
  std::vector<std::int16_t> buffer_;
  std::shared_ptr<const audio_out::PlayClock> clock_;
  std::optional<std::chrono::steady_clock::time_point> buffer_heard_at_;
  // The level the buffer's samples are scaled to, read from the clock as each buffer starts.
  double level_ = 1.0;
  bool level_reported_ = false;
};

}  // namespace nuvel::runtime::audio
