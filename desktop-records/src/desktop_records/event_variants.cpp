#include "desktop_records/event_variants.hpp"

namespace nuvel::records {

std::string utf8_lossy(std::string_view bytes) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    if (b0 < 0x80) {
      out.push_back(static_cast<char>(b0));
      ++i;
      continue;
    }
    // Sequence length and the range of the second byte, which excludes overlong forms, surrogates and
    // values past U+10FFFF.
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      length = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      length = 3;
      if (b0 == 0xE0) low = 0xA0;
      if (b0 == 0xED) high = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      length = 4;
      if (b0 == 0xF0) low = 0x90;
      if (b0 == 0xF4) high = 0x8F;
    }
    std::size_t matched = 1;
    while (length != 0 && matched < length && i + matched < bytes.size()) {
      const auto b = static_cast<unsigned char>(bytes[i + matched]);
      const bool fits = matched == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
      if (!fits) break;
      ++matched;
    }
    if (length != 0 && matched == length) {
      out.append(bytes.substr(i, length));
    } else {
      // One replacement for the longest prefix of a well-formed sequence (at least the lead byte).
      out.append(kReplacement);
    }
    i += matched;
  }
  return out;
}

}  // namespace nuvel::records
