// The desktop's decoder of a runtime event line on any bytes: a line it accepts must be a valid envelope
// that the encoder writes as one line, which decodes to the same envelope and encodes to the same line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "runtime_protocol/runtime_control.hpp"

namespace {

// The writer may lengthen a number (1e4 is written 10000.0), so a line close to the cap may pass it once
// rewritten; a character state holds few floats, so the growth stays within this.
constexpr std::size_t kMaxRewriteGrowthBytes = 512;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace rc = nuvel::runtime_control;
  const std::string_view text = nuvel::fuzz::as_text(data, size);

  auto decoded = rc::decode_event_line(text);
  // The decoder reads the text itself, looking ahead for the tag without building values; it must agree
  // with the plain reader about what is JSON at all.
  const bool is_json = static_cast<bool>(nuvel::json::parse(text));
  if (!decoded) {
    NUVEL_FUZZ_EXPECT(is_json || decoded.error() == rc::RuntimeEventDecodeError::InvalidJson ||
                      decoded.error() == rc::RuntimeEventDecodeError::LineTooLarge);
    return 0;
  }
  NUVEL_FUZZ_EXPECT(is_json);
  NUVEL_FUZZ_EXPECT(rc::validate_event_envelope(*decoded));

  auto line = rc::encode_event_line(*decoded);
  if (!line) {
    NUVEL_FUZZ_EXPECT(line.error() == rc::RuntimeEventDecodeError::LineTooLarge);
    NUVEL_FUZZ_EXPECT(text.size() + kMaxRewriteGrowthBytes >= rc::kMaxControlLineBytes);
    return 0;
  }
  NUVEL_FUZZ_EXPECT(line->size() <= rc::kMaxControlLineBytes);
  NUVEL_FUZZ_EXPECT(line->back() == '\n');
  NUVEL_FUZZ_EXPECT(line->find('\n') == line->size() - 1);

  const std::string_view body(line->data(), line->size() - 1);
  auto again = rc::decode_event_line(body);
  NUVEL_FUZZ_EXPECT(again);
  NUVEL_FUZZ_EXPECT(*again == *decoded);
  auto line_again = rc::encode_event_line(*again);
  NUVEL_FUZZ_EXPECT(line_again && *line_again == *line);
  return 0;
}
