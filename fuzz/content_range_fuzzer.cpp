// The resumable download's check of a 206 reply's Content-Range. The input's first line gives the offset the
// download asked from and the signed size ("<offset> <size>"), the rest is the header's value. The check
// must take exactly "bytes <first>-<last>/<total>" (decimal numbers within 64 bits) with first at the offset,
// total the signed size and first <= last < size, as a plain pattern match of the same text says, and must
// always take the canonical continuation to the end of the file.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

#include "features/content/resumable_download.hpp"
#include "fuzz_support.hpp"

namespace {

// Longer values say nothing new, and keep the pattern match quick.
constexpr std::size_t kMaxValueBytes = 256;

std::optional<std::uint64_t> decimal(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool pattern_accepts(std::string_view value, std::uint64_t offset, std::uint64_t size) {
  static const std::regex pattern("bytes ([0-9]+)-([0-9]+)/([0-9]+)");
  std::match_results<std::string_view::const_iterator> match;
  if (!std::regex_match(value.begin(), value.end(), match, pattern)) return false;
  const auto part = [&](int index) {
    return std::string_view(&*match[index].first, static_cast<std::size_t>(match[index].length()));
  };
  const auto first = decimal(part(1));
  const auto last = decimal(part(2));
  const auto total = decimal(part(3));
  return first && last && total && *first == offset && *total == size && *first <= *last && *last < size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using nuvel::content::continues_at;
  const std::string_view text = nuvel::fuzz::as_text(data, size);
  const auto line_end = text.find('\n');
  if (line_end == std::string_view::npos) return 0;
  const std::string_view line = text.substr(0, line_end);
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return 0;
  const auto offset = decimal(line.substr(0, space));
  const auto signed_size = decimal(line.substr(space + 1));
  if (!offset || !signed_size) return 0;
  const std::string_view value = text.substr(line_end + 1);
  if (value.size() > kMaxValueBytes) return 0;

  NUVEL_FUZZ_EXPECT(continues_at(value, *offset, *signed_size) ==
                    pattern_accepts(value, *offset, *signed_size));
  NUVEL_FUZZ_EXPECT(!continues_at(std::nullopt, *offset, *signed_size));
  if (*offset < *signed_size) {
    const std::string rest = "bytes " + std::to_string(*offset) + "-" + std::to_string(*signed_size - 1) +
                             "/" + std::to_string(*signed_size);
    NUVEL_FUZZ_EXPECT(continues_at(rest, *offset, *signed_size));
  }
  return 0;
}
