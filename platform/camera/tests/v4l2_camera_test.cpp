/*
 * Checks camera selection in three stages, with no real device needed: which V4L2 fourcc codes map
 * to a pixel format, which of several offers is chosen for a request, and what opening a camera
 * reports when there is none. The first two run through tables of cases. The third passes a
 * temporary directory as the place to search, so the cameras of the machine running it do not
 * matter.
 */
#include "platform/camera/v4l2_camera.hpp"

#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <fstream>

#include "testing/temp_dir.hpp"

namespace nuvel::platform::camera {
namespace {

constexpr Resolution k720p{1280, 720};

TEST(V4l2Camera, MapsTheDecodableFourccs) {
  const struct {
    std::uint32_t fourcc;
    std::optional<PixelFormat> format;
  } cases[] = {
      {V4L2_PIX_FMT_MJPEG, PixelFormat::mjpeg}, {V4L2_PIX_FMT_JPEG, PixelFormat::mjpeg},
      {V4L2_PIX_FMT_YUYV, PixelFormat::yuyv},   {V4L2_PIX_FMT_NV12, PixelFormat::nv12},
      {V4L2_PIX_FMT_GREY, PixelFormat::grey},   {V4L2_PIX_FMT_RGB24, PixelFormat::rgb},
      {V4L2_PIX_FMT_BGR24, PixelFormat::bgr},   {V4L2_PIX_FMT_H264, std::nullopt},
      {V4L2_PIX_FMT_UYVY, std::nullopt},
  };
  // The fourcc is printed on failure, as a decimal number, because the rows carry no name.
  for (const auto& c : cases) EXPECT_EQ(pixel_format_of_fourcc(c.fourcc), c.format) << c.fourcc;
}

TEST(V4l2Camera, ChoosesTheFormatToSet) {
  const V4l2FormatOffer mjpeg_720{V4L2_PIX_FMT_MJPEG, k720p};
  const V4l2FormatOffer yuyv_720{V4L2_PIX_FMT_YUYV, k720p};
  const V4l2FormatOffer yuyv_480{V4L2_PIX_FMT_YUYV, {640, 480}};
  const V4l2FormatOffer yuyv_1080{V4L2_PIX_FMT_YUYV, {1920, 1080}};
  const V4l2FormatOffer nv12_480{V4L2_PIX_FMT_NV12, {640, 480}};
  // GREY has a pixel format in the mapping above, yet the choice must refuse it: a row offering
  // grey_720 for a 1280x720 request still expects the error.
  const V4l2FormatOffer grey_720{V4L2_PIX_FMT_GREY, k720p};
  const V4l2FormatOffer h264_720{V4L2_PIX_FMT_H264, k720p};
  const FormatRequest at_720{k720p};
  const FormatRequest by_default{};
  const struct {
    const char* name;
    std::vector<V4l2FormatOffer> offers;
    // The current format counts only when no size is asked for: yuyv_480 is then kept although
    // mjpeg_720 is offered, while at_720 passes over a current yuyv_720 for mjpeg_720.
    std::optional<V4l2FormatOffer> current;
    FormatRequest request;
    // Empty means that the choice must fail; only then is the error text compared.
    std::optional<V4l2FormatOffer> chosen;
    const char* error;
  } cases[] = {
      {"MJPEG preferred at the size", {yuyv_720, mjpeg_720}, yuyv_720, at_720, mjpeg_720, ""},
      {"YUYV when only it has the size", {yuyv_480, yuyv_720, nv12_480}, std::nullopt, at_720, yuyv_720, ""},
      {"no decodable format at the size",
       {yuyv_480, grey_720, h264_720},
       std::nullopt,
       at_720,
       std::nullopt,
       "the camera offers no decodable format at 1280x720"},
      {"default keeps a decodable current format", {yuyv_480, mjpeg_720}, yuyv_480, by_default, yuyv_480, ""},
      {"default leaves an undecodable current format",
       {h264_720, yuyv_480, yuyv_1080},
       h264_720,
       by_default,
       yuyv_1080,
       ""},
      {"default prefers the format order over the size",
       {nv12_480, yuyv_480},
       std::nullopt,
       by_default,
       yuyv_480,
       ""},
      {"nothing decodable by default",
       {grey_720, h264_720},
       std::nullopt,
       by_default,
       std::nullopt,
       "the camera offers no format that decodes to RGB"},
  };
  for (const auto& c : cases) {
    auto chosen = choose_v4l2_format(c.offers, c.current, c.request);
    if (c.chosen) {
      // Must stop the test here, since the next line dereferences the result.
      ASSERT_TRUE(chosen) << c.name << ": " << chosen.error().message;
      EXPECT_EQ(*chosen, *c.chosen) << c.name;
    } else {
      ASSERT_FALSE(chosen) << c.name;
      EXPECT_EQ(chosen.error().message, c.error) << c.name;
    }
  }
}

TEST(V4l2Camera, FindsNoCameraWhereThereIsNone) {
  auto dir = testing::TempDir::create();
  ASSERT_TRUE(dir);
  auto empty = open_v4l2_camera(0, FormatRequest{k720p}, dir->path());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "no camera found");

  // Nodes that are not capture devices (here plain files) are not counted.
  for (const char* name : {"video0", "video1", "videoX", "video"}) std::ofstream(dir->path() / name) << "x";
  // Each temporary stream has closed its file by now, so all four names exist.
  auto files = open_v4l2_camera(0, FormatRequest{}, dir->path());
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().message, "no camera found");
}

}  // namespace
}  // namespace nuvel::platform::camera
