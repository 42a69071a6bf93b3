// Decoding of a cached voice reply (MP3, AAC in MP4, Vorbis or Opus in Ogg or WebM, FLAC, PCM and ADPCM in
// WAV) with FFmpeg into interleaved signed 16-bit samples at the file's own rate, in one or two channels
// (more are mixed down to two). The format is detected from the contents, not the name.
//
// Audio that cannot be decoded further in the middle of the file ends the stream early, as its normal
// end, with one log line; a few damaged packets on the way are skipped.
//
// Threading: one decoder is used by one thread at a time (the audio output's thread pulls it); distinct
// decoders are independent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

#include "support/result.hpp"

namespace nuvel::conversation {

// The log target of spoken replies: their decoding here and their playback (tts_player.hpp).
inline constexpr std::string_view kTtsLogTarget = "nuvel_core::features::conversation::tts";

class VoiceDecoder {
 public:
  // Opens the file and its first audio stream. Errors: FFmpeg's description of what failed.
  static Result<std::unique_ptr<VoiceDecoder>> open(const std::filesystem::path& path);

  VoiceDecoder(const VoiceDecoder&) = delete;
  VoiceDecoder& operator=(const VoiceDecoder&) = delete;
  ~VoiceDecoder();

  std::uint32_t sample_rate() const;
  std::uint16_t channels() const;

  // Fills the front of `out` with whole frames and returns how many samples it wrote; fewer than asked
  // only at the end of the stream, after which it returns 0.
  std::size_t read(std::span<std::int16_t> out);

  struct State;

 private:
  explicit VoiceDecoder(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace nuvel::conversation
