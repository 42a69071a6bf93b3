/*
 * Gives each sample format a short fixed text.
 */
#include "platform/audio/audio_endpoints.hpp"

namespace nuvel::platform::audio {

std::string_view sample_format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::i16:
      return "i16";
    case SampleFormat::f32:
      return "f32";
    case SampleFormat::i32:
      return "i32";
    case SampleFormat::u8:
      return "u8";
    // Leaves the switch, so values outside the enumeration also end at the shared fallback.
    case SampleFormat::other:
      break;
  }
  return "other";
}

}  // namespace nuvel::platform::audio
