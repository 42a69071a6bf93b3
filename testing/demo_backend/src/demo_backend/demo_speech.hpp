// The demo backend's voice: the assistant's text spoken by espeak-ng and converted by ffmpeg, into the
// voice socket's speech (16-bit mono PCM at 24 kHz) or an Ogg Vorbis file for a typed chat reply. Both
// programs are found at their Debian paths (or through PATH) and started by argument vector; the text
// reaches espeak-ng on its standard input, never as an argument.
//
// Threading: any thread; each call blocks while the two programs run (a fraction of a second for a
// sentence) and works in a private temporary folder of its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace nuvel::demo {

inline constexpr std::uint32_t kVoiceSampleRate = 24'000;
// The longest text spoken; a longer one is cut, since a reply is a sentence or two.
inline constexpr std::size_t kMaxSpokenChars = 2'000;

enum class SpeechFormat {
  pcm_24k,    // raw little-endian 16-bit mono samples at 24 kHz
  ogg_vorbis  // an Ogg Vorbis file
};

// `text` spoken in `format`. Errors: "espeak-ng is not installed", "ffmpeg is not installed", or the
// failing program's name and exit status.
Result<std::string> synthesize(std::string_view text, SpeechFormat format);

}  // namespace nuvel::demo
