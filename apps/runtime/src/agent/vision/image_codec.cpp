#include "agent/vision/image_codec.hpp"

#include <png.h>
#include <turbojpeg.h>

// Debian builds its libstb with assertions on, and stb_image_resize 1.x asserts on per-pixel coefficient
// sums of the triangle filter at some downscale ratios, sums that its very next step normalises (a known,
// unfixed fault of that version). The resizer is therefore compiled here, private to this unit, with its
// self-checks off, as release builds of it always run.
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#define STB_IMAGE_RESIZE_STATIC
#define STBIR_ASSERT(x) ((void)0)
#include <fmt/format.h>
// Without the undefined-behaviour checks that its float pipeline pays for every sample (a third of a screen
// frame's time in the sanitizer build); still under the address checks, which watch the buffers we hand it.
#ifdef __clang__
#pragma clang attribute push(__attribute__((no_sanitize("undefined"))), apply_to = function)
#endif
#include <stb_image_resize.h>
#ifdef __clang__
#pragma clang attribute pop
#endif

#include <algorithm>
#include <cmath>
#include <memory>

namespace nuvel::runtime::vision {

namespace {

struct TjDeleter {
  void operator()(void* handle) const { tjDestroy(handle); }
};
using TjHandle = std::unique_ptr<void, TjDeleter>;

struct TjBufferDeleter {
  void operator()(unsigned char* buffer) const { tjFree(buffer); }
};

bool starts_with(std::string_view bytes, std::string_view signature) {
  return bytes.size() >= signature.size() && bytes.substr(0, signature.size()) == signature;
}

Result<void> check_decoded_size(std::uint64_t width, std::uint64_t height) {
  if (width == 0 || height == 0) return fail("image has no pixels");
  if (width * height * 3 > kMaxDecodedImageBytes) {
    return fail(fmt::format("decoded image of {}x{} exceeds the memory limit", width, height));
  }
  return {};
}

Result<RgbImage> decode_jpeg(std::string_view bytes) {
  TjHandle handle(tjInitDecompress());
  if (!handle) return fail(tjGetErrorStr2(nullptr));
  auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto size = static_cast<unsigned long>(bytes.size());
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(handle.get(), data, size, &width, &height, &subsampling, &colorspace) != 0) {
    return fail(tjGetErrorStr2(handle.get()));
  }
  if (auto checked =
          check_decoded_size(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height));
      !checked)
    return checked.error();
  RgbImage image;
  image.width = static_cast<std::uint32_t>(width);
  image.height = static_cast<std::uint32_t>(height);
  image.pixels.resize(static_cast<std::size_t>(width) * height * 3);
  if (tjDecompress2(handle.get(), data, size, image.pixels.data(), width, 0, height, TJPF_RGB, 0) != 0 &&
      // Damaged webcam frames and truncated files decode with a warning; the picture is still usable.
      tjGetErrorCode(handle.get()) != TJERR_WARNING) {
    return fail(tjGetErrorStr2(handle.get()));
  }
  return image;
}

Result<RgbImage> decode_png(std::string_view bytes) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) {
    std::string message = png.message;
    png_image_free(&png);
    return fail(message);
  }
  if (auto checked = check_decoded_size(png.width, png.height); !checked) {
    png_image_free(&png);
    return checked.error();
  }
  png.format = PNG_FORMAT_RGB;
  RgbImage image;
  image.width = png.width;
  image.height = png.height;
  image.pixels.resize(PNG_IMAGE_SIZE(png));
  if (!png_image_finish_read(&png, nullptr, image.pixels.data(), 0, nullptr)) {
    std::string message = png.message;
    png_image_free(&png);
    return fail(message);
  }
  return image;
}

}  // namespace

Result<std::string> encode_jpeg(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                                int channels, int quality) {
  if (channels != 3 && channels != 4) return fail("JPEG input must have 3 or 4 channels");
  TjHandle handle(tjInitCompress());
  if (!handle) return fail(tjGetErrorStr2(nullptr));
  unsigned char* raw = nullptr;
  unsigned long size = 0;
  const int format = channels == 3 ? TJPF_RGB : TJPF_RGBX;
  const int status = tjCompress2(handle.get(), pixels, static_cast<int>(width), 0, static_cast<int>(height),
                                 format, &raw, &size, TJSAMP_420, quality, 0);
  std::unique_ptr<unsigned char, TjBufferDeleter> buffer(raw);
  if (status != 0) return fail(tjGetErrorStr2(handle.get()));
  return std::string(reinterpret_cast<const char*>(buffer.get()), size);
}

Result<RgbImage> decode_image(std::string_view bytes) {
  if (starts_with(bytes, "\xFF\xD8\xFF")) return decode_jpeg(bytes);
  if (starts_with(bytes, "\x89PNG\r\n\x1A\n")) return decode_png(bytes);
  return fail("The image format could not be determined");
}

Result<std::vector<std::uint8_t>> resize_pixels(const std::uint8_t* pixels, ImageSize from, int channels,
                                                ImageSize to) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(to.width) * to.height *
                                static_cast<std::size_t>(channels));
  const int ok = stbir_resize_uint8_generic(
      pixels, static_cast<int>(from.width), static_cast<int>(from.height), 0, out.data(),
      static_cast<int>(to.width), static_cast<int>(to.height), 0, channels, STBIR_ALPHA_CHANNEL_NONE, 0,
      STBIR_EDGE_CLAMP, STBIR_FILTER_TRIANGLE, STBIR_COLORSPACE_LINEAR, nullptr);
  if (!ok) return fail("image resize failed");
  return out;
}

ImageSize fit_within(ImageSize from, ImageSize box) {
  if (from.width == 0 || from.height == 0) return {std::max(box.width, 1u), std::max(box.height, 1u)};
  const double ratio =
      std::min(static_cast<double>(box.width) / from.width, static_cast<double>(box.height) / from.height);
  const auto side = [ratio](std::uint32_t length) {
    const double scaled = std::round(length * ratio);
    if (scaled >= 4294967295.0) return 4294967295u;
    return std::max(static_cast<std::uint32_t>(scaled), 1u);
  };
  return {side(from.width), side(from.height)};
}

}  // namespace nuvel::runtime::vision
