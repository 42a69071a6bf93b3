// The image codecs of vision capture: JPEG writing and reading (TurboJPEG), PNG reading (libpng), format
// recognition from the bytes, and resampling with a triangle filter (stb_image_resize). Encoded images are
// byte strings, pixels are 8-bit channels in rows top-down without padding.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace nuvel::runtime::vision {

// The most pixel bytes a decoded picture may take; a header announcing more is refused before decoding.
inline constexpr std::uint64_t kMaxDecodedImageBytes = 512ull * 1024 * 1024;

struct RgbImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // 3 bytes a pixel
};

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const ImageSize&, const ImageSize&) = default;
};

// JPEG of `width` x `height` pixels of `channels` bytes each (3: RGB, 4: RGB and an ignored fourth byte) at
// `quality` (1 to 100). The error is the encoder's text.
Result<std::string> encode_jpeg(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                                int channels, int quality);

// The picture of JPEG or PNG bytes, recognised by their signature, as RGB. Errors: "The image format could
// not be determined", the decoder's text, or "decoded image of <w>x<h> exceeds the memory limit".
Result<RgbImage> decode_image(std::string_view bytes);

// Pixels of `channels` bytes resized to `to` with a triangle (bilinear) filter, edges clamped.
Result<std::vector<std::uint8_t>> resize_pixels(const std::uint8_t* pixels, ImageSize from, int channels,
                                                ImageSize to);

// The largest size of `from`'s aspect ratio within `box`, each side rounded and at least 1; it can be a
// pixel smaller than the box on one side.
ImageSize fit_within(ImageSize from, ImageSize box);

}  // namespace nuvel::runtime::vision
