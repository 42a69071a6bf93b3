/*
 * Exercises the image codec's encoding, decoding, box fitting and resizing on pictures built in
 * memory. PNG input comes from libpng through a local helper, JPEG input from the codec's own
 * encoder or the shared test support, so no picture files are needed. The tests share no state and
 * can run in any order.
 */
#include "agent/vision/image_codec.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include "vision_test_support.hpp"

namespace nuvel::runtime::vision {
namespace {

using vision_test::jpeg_of;
using vision_test::solid_image;

// The first write gets a null buffer, so libpng just reports the size it needs; the second fills a
// string of that size. The final resize trims the string to the count the second call left in
// `size`. A row stride of 0 means tightly packed rows.
std::string png_of(const RgbImage& image) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_to_memory(&png, nullptr, &size, 0, image.pixels.data(), 0, nullptr));
  std::string bytes(size, '\0');
  EXPECT_TRUE(png_image_write_to_memory(&png, bytes.data(), &size, 0, image.pixels.data(), 0, nullptr));
  bytes.resize(size);
  return bytes;
}

TEST(ImageCodec, JpegRoundTripKeepsSizeAndColour) {
  for (const int channels : {3, 4}) {
    std::vector<std::uint8_t> pixels;
    for (std::size_t i = 0; i < 64 * 48; ++i) {
      pixels.insert(pixels.end(), {200, 100, 50});
      // The fourth byte is 0, so a codec that took it for alpha and blended with it would lose the
      // colour; both layouts must come back as 200, 100, 50.
      if (channels == 4) pixels.push_back(0);
    }
    auto jpeg = encode_jpeg(pixels.data(), 64, 48, channels, 90);
    ASSERT_TRUE(jpeg) << jpeg.error().message;
    auto decoded = decode_image(*jpeg);
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(decoded->width, 64u);
    EXPECT_EQ(decoded->height, 48u);
    EXPECT_TRUE(vision_test::near_colour(vision_test::mean_colour(*decoded, 32, 24), {200, 100, 50}, 3));
  }
}

TEST(ImageCodec, DecodesPngExactly) {
  // Six different pixels, 18 bytes in all, so swapped rows or channels would show. PNG is
  // lossless, hence the exact comparison.
  RgbImage picture{3, 2, {255, 0, 0, 0, 255, 0, 0, 0, 255, 10, 20, 30, 40, 50, 60, 70, 80, 90}};
  auto decoded = decode_image(png_of(picture));
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(decoded->width, 3u);
  EXPECT_EQ(decoded->height, 2u);
  EXPECT_EQ(decoded->pixels, picture.pixels);
}

TEST(ImageCodec, RefusesWhatItCannotDecode) {
  std::string huge = jpeg_of(solid_image(16, 16, {1, 2, 3}), 80);
  // The frame header's height and width, made to announce 65000 x 65000 pixels.
  const auto sof = huge.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  for (std::size_t i : {sof + 5, sof + 7}) {
    // Height starts 5 bytes after the marker and width 7, both big-endian: 65000 is 0xFDE8,
    // written as 0xFD, then 0xE8.
    huge[i] = static_cast<char>(65000 >> 8);
    huge[i + 1] = static_cast<char>(65000 & 0xff);
  }
  const struct {
    const char* name;
    std::string bytes;
    const char* text;
  } cases[] = {
      {"empty", "", "The image format could not be determined"},
      {"text", "GIF89a but not really", "The image format could not be determined"},
      {"over the memory limit", huge, "decoded image of 65000x65000 exceeds the memory limit"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_image(c.bytes);
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_EQ(decoded.error().message, c.text) << c.name;
  }
  // Signatures alone are not enough: the decoders' own texts come back.
  EXPECT_FALSE(decode_image(std::string("\xFF\xD8\xFF", 3)));
  EXPECT_FALSE(decode_image(std::string("\x89PNG\r\n\x1A\n", 8)));
}

TEST(ImageCodec, FitsWithinABoxKeepingTheAspectRatio) {
  const struct {
    // The tighter side sets the scale: 1000x500 in 300x300 is bound by its width and gives
    // 300x150. A side does not shrink to 0, as 3x1 in 1x1 shows, and 1601 * 827 / 899, about
    // 1472.8, is expected as 1473.
    ImageSize from, box, fitted;
  } cases[] = {
      {{1600, 900}, {1472, 828}, {1472, 828}},
      {{1000, 500}, {300, 300}, {300, 150}},
      {{500, 1000}, {300, 300}, {150, 300}},
      {{1, 1}, {1, 1}, {1, 1}},
      {{3, 1}, {1, 1}, {1, 1}},
      {{1601, 899}, {1473, 827}, {1473, 827}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fit_within(c.from, c.box), c.fitted) << c.from.width << "x" << c.from.height;
  }
}

TEST(ImageCodec, ResizesWithATriangleFilter) {
  // Black and white columns average out when halved; only the edge pixels lean to their clamped side.
  constexpr std::uint32_t kWidth = 40;
  std::vector<std::uint8_t> stripes(kWidth * 2 * 3);
  for (std::uint32_t y = 0; y < 2; ++y)
    for (std::uint32_t x = 0; x < kWidth; ++x)
      for (int c = 0; c < 3; ++c) stripes[(y * kWidth + x) * 3 + c] = x % 2 ? 255 : 0;
  auto halved = resize_pixels(stripes.data(), {kWidth, 2}, 3, {kWidth / 2, 1});
  ASSERT_TRUE(halved);
  ASSERT_EQ(halved->size(), kWidth / 2 * 3);
  // Starts and stops one RGB pixel in from the ends; the values between must lie near 127.5, the
  // mean of 0 and 255.
  for (std::size_t i = 3; i < halved->size() - 3; ++i) {
    EXPECT_GE((*halved)[i], 126) << i;
    EXPECT_LE((*halved)[i], 129) << i;
  }
  // Downscale ratios at which stb_image_resize 1.x trips over its own coefficient checks.
  const auto flat = solid_image(2000, 2000, {77, 77, 77});
  auto odd = resize_pixels(flat.pixels.data(), {2000, 2000}, 3, {1304, 1304});
  ASSERT_TRUE(odd);
  EXPECT_EQ((*odd)[0], 77);
  EXPECT_EQ((*odd)[odd->size() / 2], 77);
}

}  // namespace
}  // namespace nuvel::runtime::vision
