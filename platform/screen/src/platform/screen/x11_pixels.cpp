#include "platform/screen/x11_pixels.hpp"

#include <bit>

namespace nuvel::platform::screen {

namespace {

// One colour channel of a pixel value scaled to 8 bits, whatever the channel's width.
std::uint8_t channel_value(std::uint32_t pixel, std::uint32_t mask) {
  if (mask == 0) return 0;
  const int shift = std::countr_zero(mask);
  const int bits = std::popcount(mask);
  const std::uint32_t value = (pixel & mask) >> shift;
  if (bits >= 8) return static_cast<std::uint8_t>(value >> (bits - 8));
  const std::uint32_t max = (1u << bits) - 1;
  return static_cast<std::uint8_t>(value * 255 / max);
}

}  // namespace

RgbaImage convert_x11_pixels(const std::uint8_t* data, const X11PixelLayout& layout, std::uint32_t width,
                             std::uint32_t height) {
  RgbaImage image;
  image.width = width;
  image.height = height;
  image.pixels.resize(static_cast<std::size_t>(width) * height * 4);
  const std::size_t stride = layout.stride(width);
  const std::size_t bytes_per_pixel = layout.bits_per_pixel / 8;
  std::uint8_t* out = image.pixels.data();
  // The layout of nearly every desktop (8-bit channels in a little-endian 32-bit word): bytes B, G, R, X.
  if (bytes_per_pixel == 4 && !layout.msb_first && layout.masks[0] == 0xff0000 && layout.masks[1] == 0xff00 &&
      layout.masks[2] == 0xff) {
    for (std::uint32_t y = 0; y < height; ++y) {
      const std::uint8_t* p = data + y * stride;
      for (std::uint32_t x = 0; x < width; ++x, p += 4, out += 4) {
        out[0] = p[2];
        out[1] = p[1];
        out[2] = p[0];
        out[3] = 255;
      }
    }
    return image;
  }
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* row = data + y * stride;
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint8_t* p = row + x * bytes_per_pixel;
      std::uint32_t pixel = 0;
      for (std::size_t b = 0; b < bytes_per_pixel; ++b) {
        const std::size_t shift = layout.msb_first ? (bytes_per_pixel - 1 - b) * 8 : b * 8;
        pixel |= static_cast<std::uint32_t>(p[b]) << shift;
      }
      out[0] = channel_value(pixel, layout.masks[0]);
      out[1] = channel_value(pixel, layout.masks[1]);
      out[2] = channel_value(pixel, layout.masks[2]);
      out[3] = 255;
      out += 4;
    }
  }
  return image;
}

}  // namespace nuvel::platform::screen
