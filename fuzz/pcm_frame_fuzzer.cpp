// The voice socket's parser of binary speech frames on any bytes: an accepted frame gives back, written
// again as kind, turn id and little-endian samples, exactly the bytes it was read from.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/transport/voice_messages/voice_messages.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace voice = nuvel::runtime::voice_messages;
  const std::string_view frame = nuvel::fuzz::as_text(data, size);

  auto pcm = voice::parse_pcm_frame(frame);
  const bool well_formed = frame.size() >= voice::kPcmHeaderBytes && frame.size() % 2 == 1 &&
                           static_cast<unsigned char>(frame[0]) == voice::kPcmFrameKind;
  NUVEL_FUZZ_EXPECT(static_cast<bool>(pcm) == well_formed);
  if (!pcm) return 0;

  std::string written(1, static_cast<char>(voice::kPcmFrameKind));
  written.append(reinterpret_cast<const char*>(pcm->turn_id.data), pcm->turn_id.size());
  for (const std::int16_t sample : pcm->samples) {
    const auto bits = static_cast<std::uint16_t>(sample);
    written.push_back(static_cast<char>(bits & 0xFF));
    written.push_back(static_cast<char>(bits >> 8));
  }
  NUVEL_FUZZ_EXPECT(written == frame);
  return 0;
}
