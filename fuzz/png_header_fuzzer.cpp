// The package check's reader of a character texture's PNG head on any bytes: it reads nothing past the
// bytes given, gives a size only for the PNG signature followed by an IHDR chunk, and then the width and
// height that chunk holds, which a head written with those numbers gives back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "features/content/package_archive.hpp"
#include "fuzz_support.hpp"
#include "testing/content_fixtures.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A copy of exactly the input's length, so that the sanitizer sees any read past its end.
  const std::string bytes(nuvel::fuzz::as_text(data, size));
  const auto dimensions = nuvel::content::png_dimensions(bytes);
  const bool png_head = bytes.size() >= 24 && bytes.starts_with("\x89PNG\r\n\x1a\n") &&
                        std::string_view(bytes).substr(12, 4) == "IHDR";
  NUVEL_FUZZ_EXPECT(dimensions.has_value() == png_head);
  if (!dimensions) return 0;
  const std::string written = nuvel::testing::png_head(dimensions->first, dimensions->second);
  NUVEL_FUZZ_EXPECT(written.substr(16, 8) == bytes.substr(16, 8));
  NUVEL_FUZZ_EXPECT(nuvel::content::png_dimensions(written) == dimensions);
  return 0;
}
