#include "platform/screen/x11_pixels.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace nuvel::platform::screen {
namespace {

// Two pixels, (255, 128, 1) and (0, 64, 200), in each layout an X server may use for its root window.
TEST(X11Pixels, ConvertsEveryLayoutToRgba) {
  const struct {
    const char* name;
    X11PixelLayout layout;
    std::vector<std::uint8_t> row;  // one row of two pixels, padded to the scan-line unit
  } cases[] = {
      {"32-bit, little-endian, 8-bit channels",
       {32, 32, false, {0xff0000, 0xff00, 0xff}},
       {1, 128, 255, 0, 200, 64, 0, 0}},
      {"32-bit, big-endian, 8-bit channels",
       {32, 32, true, {0xff0000, 0xff00, 0xff}},
       {0, 255, 128, 1, 0, 0, 64, 200}},
      {"32-bit, blue in the high byte",
       {32, 32, false, {0xff, 0xff00, 0xff0000}},
       {255, 128, 1, 0, 0, 64, 200, 0}},
      // 10-bit channels (depth 30): the top 8 bits of each are kept.
      {"32-bit, 10-bit channels",
       {32, 32, false, {0x3ff00000, 0xffc00, 0x3ff}},
       [] {
         const auto pack = [](std::uint32_t r, std::uint32_t g, std::uint32_t b) {
           const std::uint32_t v = (r << 22) | (g << 12) | (b << 2);  // 10-bit values of 8-bit levels
           return std::vector<std::uint8_t>{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                                            static_cast<std::uint8_t>(v >> 16),
                                            static_cast<std::uint8_t>(v >> 24)};
         };
         auto row = pack(255, 128, 1);
         const auto second = pack(0, 64, 200);
         row.insert(row.end(), second.begin(), second.end());
         return row;
       }()},
      {"24-bit packed, padded to 32 bits",
       {24, 32, false, {0xff0000, 0xff00, 0xff}},
       {1, 128, 255, 200, 64, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> data = c.row;
    data.insert(data.end(), c.row.begin(), c.row.end());  // a second row
    ASSERT_EQ(c.layout.stride(2), c.row.size()) << c.name;
    const RgbaImage image = convert_x11_pixels(data.data(), c.layout, 2, 2);
    ASSERT_EQ(image.width, 2u);
    ASSERT_EQ(image.height, 2u);
    const std::vector<std::uint8_t> expected = {255, 128, 1, 255, 0, 64, 200, 255,
                                                255, 128, 1, 255, 0, 64, 200, 255};
    EXPECT_EQ(image.pixels, expected) << c.name;
  }
}

}  // namespace
}  // namespace nuvel::platform::screen
