// The pixels of an X image in the root window's format (a ZPixmap: rows padded to the scan-line unit,
// pixels of 24 or 32 bits holding channels under the visual's masks, in the server's byte order) turned
// into the RGBA images of ScreenSource. Pure; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/screen/screen_source.hpp"

namespace nuvel::platform::screen {

// How a ZPixmap of the root window's depth lays out its pixels.
struct X11PixelLayout {
  std::uint32_t bits_per_pixel = 0;
  std::uint32_t scanline_pad = 0;
  bool msb_first = false;
  std::uint32_t masks[3] = {0, 0, 0};  // red, green, blue

  std::size_t stride(std::uint32_t width) const {
    const std::size_t bits = static_cast<std::size_t>(width) * bits_per_pixel;
    const std::size_t pad = scanline_pad == 0 ? 8 : scanline_pad;
    return (bits + pad - 1) / pad * pad / 8;
  }
};

// The `width` x `height` pixels of `data`, which holds at least layout.stride(width) x height bytes. Channels
// of other widths than 8 bits are scaled to 8.
RgbaImage convert_x11_pixels(const std::uint8_t* data, const X11PixelLayout& layout, std::uint32_t width,
                             std::uint32_t height);

}  // namespace nuvel::platform::screen
