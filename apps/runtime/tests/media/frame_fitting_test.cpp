/*
 * Pins down how a camera frame is made to fit a byte limit. A frame within the limit comes back as
 * it was; a larger one is decoded, then shrunk and encoded again in ever smaller steps until one
 * fits, and fails with a fixed text if none does. The tests probe both sides of each boundary,
 * padding real JPEGs to an exact size where needed, and compare error and log texts word for word.
 */
#include "agent/vision/frame_fitting.hpp"

#include <gtest/gtest.h>

#include "agent/vision/image_codec.hpp"
#include "vision_test_support.hpp"

namespace nuvel::runtime::vision {
namespace {

using vision_test::jpeg_of;
using vision_test::LogCapture;
using vision_test::noise_image;
using vision_test::padded_jpeg;
using vision_test::solid_image;

// The effective limits the tests expect: 1.5 MiB when the configured value is 0, and 4 MiB as the
// ceiling for larger values, so 10'000'000 acts as 4'194'304.
constexpr std::uint64_t kDefaultLimit = 1'572'864;
constexpr std::uint64_t kMostLimit = 4'194'304;

VisionFrame frame_of(std::string jpeg, std::uint32_t width = 0, std::uint32_t height = 0) {
  return VisionFrame{std::move(jpeg), width, height};
}

// Every size here equals its effective limit, which shows that the limit itself still passes. The
// width and height are made up and must come back unchanged.
TEST(FrameFitting, BytesWithinTheEffectiveLimitPassUntouchedAndUndecoded) {
  // Not a picture at all: only bytes over the limit are ever decoded.
  const struct {
    std::uint64_t configured;
    std::size_t size;
  } cases[] = {{0, kDefaultLimit}, {10'000'000, kMostLimit}, {kMostLimit, kMostLimit}, {1000, 1000}, {1, 1}};
  for (const auto& c : cases) {
    std::string bytes(c.size, 'x');
    auto fitted = fit_frame_to_backend_limit(frame_of(bytes, 3, 4), c.configured);
    ASSERT_TRUE(fitted) << c.configured << ": " << fitted.error().message;
    EXPECT_EQ(fitted->jpeg, bytes) << c.configured;
    EXPECT_EQ(fitted->width, 3u);
    EXPECT_EQ(fitted->height, 4u);
  }
}

// Each size is one byte over its limit, which is enough to force a decode. The text names the
// effective limit rather than the configured one: 10'000'000 is reported as 4194304.
TEST(FrameFitting, BytesOverTheEffectiveLimitThatAreNoPictureFail) {
  const struct {
    std::uint64_t configured;
    std::size_t size;
    const char* text;
  } cases[] = {
      {0, kDefaultLimit + 1,
       "vision frame exceeded 1572864 bytes and could not be resized: The image format could not be "
       "determined"},
      {10'000'000, kMostLimit + 1,
       "vision frame exceeded 4194304 bytes and could not be resized: The image format could not be "
       "determined"},
      {1000, 1001,
       "vision frame exceeded 1000 bytes and could not be resized: The image format could not be determined"},
  };
  for (const auto& c : cases) {
    auto fitted = fit_frame_to_backend_limit(frame_of(std::string(c.size, 'x')), c.configured);
    ASSERT_FALSE(fitted) << c.configured;
    EXPECT_EQ(fitted.error().message, c.text);
  }
  // A JPEG whose data breaks off after its header decodes to nothing usable.
  auto broken = fit_frame_to_backend_limit(
      frame_of(std::string("\xFF\xD8\xFF\xE0", 4) + std::string(2000, '\0')), 1000);
  ASSERT_FALSE(broken);
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the decoder's own wording open.
  EXPECT_EQ(broken.error().message.rfind("vision frame exceeded 1000 bytes and could not be resized: ", 0),
            0u)
      << broken.error().message;
}

TEST(FrameFitting, AJpegAroundTheDefaultLimit) {
  const auto picture = solid_image(1600, 900, {90, 120, 200});
  const std::string small = jpeg_of(picture, 90);
  // The plain picture has to be far below the limit, so that padding alone decides which side of
  // it the two inputs fall on.
  ASSERT_LT(small.size(), 100'000u);

  const std::string at_limit = padded_jpeg(small, kDefaultLimit);
  ASSERT_EQ(at_limit.size(), kDefaultLimit);
  auto unchanged = fit_frame_to_backend_limit(frame_of(at_limit, 1600, 900), 0);
  ASSERT_TRUE(unchanged) << unchanged.error().message;
  EXPECT_EQ(unchanged->jpeg, at_limit);

  LogCapture logs;
  const std::string over = padded_jpeg(small, kDefaultLimit + 1);
  auto fitted = fit_frame_to_backend_limit(frame_of(over, 1600, 900), 0);
  ASSERT_TRUE(fitted) << fitted.error().message;
  EXPECT_LE(fitted->jpeg.size(), kDefaultLimit);
  // The first step already fits: 0.92 of each side at quality 70.
  EXPECT_EQ(fitted->width, 1472u);
  EXPECT_EQ(fitted->height, 828u);
  // Decoding the result shows that the reported size is that of the actual picture, not just a
  // number set on the frame.
  auto decoded = decode_image(fitted->jpeg);
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(decoded->width, 1472u);
  EXPECT_EQ(decoded->height, 828u);
  // The margin of 4 allows for the small colour shifts of lossy encoding.
  EXPECT_TRUE(vision_test::near_colour(vision_test::mean_colour(*decoded, 700, 400), {90, 120, 200}, 4));
  const auto lines = logs.starting_with("Vision frame resized from ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "Vision frame resized from 1572865 to " + std::to_string(fitted->jpeg.size()) +
                                  " bytes for backend limit 1572864");
  EXPECT_EQ(lines[0].level, logging::LogLevel::info);
  EXPECT_EQ(lines[0].target, "nuvel_runtime::agent::vision");
}

TEST(FrameFitting, EachLadderStepIsTakenWhenItIsTheFirstToFit) {
  // The same decode, resize and encode that the fitting does, to learn what each step produces. Reaching
  // step n takes n resizes, so the picture is no larger than it needs to be for every step to differ.
  const auto picture = noise_image(800, 450);
  const std::string input = jpeg_of(picture, 95);
  auto decoded = decode_image(input);
  ASSERT_TRUE(decoded);
  // Sides for an 800 by 450 picture, each step scaled from the original and not from the step
  // before: 0.92 gives 736 by 414, 0.82 gives 656 by 369, and so on down to 0.32. The loops index
  // this table by the ladder's length, so a step added to kFitLadder needs a row here.
  const struct {
    std::uint32_t width, height;
  } expected[] = {{736, 414}, {656, 369}, {576, 324}, {496, 279}, {416, 234}, {336, 189}, {256, 144}};
  std::vector<std::size_t> step_bytes;
  for (std::size_t i = 0; i < kFitLadder.size(); ++i) {
    const ImageSize size{expected[i].width, expected[i].height};
    auto resized = resize_pixels(decoded->pixels.data(), {800, 450}, 3, size);
    ASSERT_TRUE(resized);
    auto jpeg = encode_jpeg(resized->data(), size.width, size.height, 3, kFitLadder[i].quality);
    ASSERT_TRUE(jpeg);
    step_bytes.push_back(jpeg->size());
  }
  // Sizes must fall strictly: only then does a limit equal to one step's size rule out all the
  // earlier steps and make that step the first to fit.
  for (std::size_t i = 1; i < step_bytes.size(); ++i) ASSERT_LT(step_bytes[i], step_bytes[i - 1]);
  // The input must be larger than even the first step's result, or the first limit would let it
  // through without a resize.
  ASSERT_LT(step_bytes[0], input.size());

  for (std::size_t i = 0; i < kFitLadder.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i + 1));
    auto fitted = fit_frame_to_backend_limit(frame_of(input, 800, 450), step_bytes[i]);
    ASSERT_TRUE(fitted) << fitted.error().message;
    // The exact byte count ties the result to this step's quality as well as its dimensions.
    EXPECT_EQ(fitted->jpeg.size(), step_bytes[i]);
    EXPECT_EQ(fitted->width, expected[i].width);
    EXPECT_EQ(fitted->height, expected[i].height);
  }
  // One byte short of the last step: nothing fits.
  const std::uint64_t too_small = step_bytes.back() - 1;
  auto unfit = fit_frame_to_backend_limit(frame_of(input, 800, 450), too_small);
  ASSERT_FALSE(unfit);
  EXPECT_EQ(unfit.error().message, "local_image_cap_exceeded: " + std::to_string(input.size()) +
                                       " bytes exceeds local limit of " + std::to_string(too_small) +
                                       " bytes; vision frame could not fit after resizing");
}

// Noise compresses poorly, so even the smallest step stays above 1000 bytes. The text gives the
// size of the original input, not of the last attempt.
TEST(FrameFitting, ATinyLimitEndsWithTheLocalCapText) {
  const std::string input = jpeg_of(noise_image(640, 360), 80);
  auto fitted = fit_frame_to_backend_limit(frame_of(input, 640, 360), 1000);
  ASSERT_FALSE(fitted);
  EXPECT_EQ(fitted.error().message,
            "local_image_cap_exceeded: " + std::to_string(input.size()) +
                " bytes exceeds local limit of 1000 bytes; vision frame could not fit after "
                "resizing");
}

// Scaling a side of 1 by 0.92 gives less than a whole pixel, which plain truncation would turn
// into 0; the result must still be 1 by 1. The frame can fit because encoding from the pixels
// again leaves the padding behind.
TEST(FrameFitting, AOnePixelPictureStaysOnePixel) {
  // Over the limit only through its padding, as with a large embedded profile.
  const std::string input = padded_jpeg(jpeg_of(solid_image(1, 1, {10, 20, 30}), 90), 5000);
  auto fitted = fit_frame_to_backend_limit(frame_of(input, 1, 1), 1000);
  ASSERT_TRUE(fitted) << fitted.error().message;
  EXPECT_EQ(fitted->width, 1u);
  EXPECT_EQ(fitted->height, 1u);
  auto decoded = decode_image(fitted->jpeg);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 1u);
  EXPECT_EQ(decoded->height, 1u);
}

}  // namespace
}  // namespace nuvel::runtime::vision
