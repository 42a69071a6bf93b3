/*
 * Checks camera frame decoding, JPEG encoding and the threaded capture worker against pictures
 * whose colours are known in advance. One synthetic four-colour picture is written out in a chosen
 * pixel format; the frame tests decode it directly, while the worker tests load it into a fake
 * camera rig and hand that rig's opener to the worker. The worker then captures, decodes, shrinks
 * and encodes on request, and its results are judged by size, colour, error text and captured log
 * lines. The rig is also where failures, refusals and delays are set, so a test must set them
 * before the step they should affect.
 */
#include "agent/vision/camera/camera_capture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "doubles/platform/camera/fake_camera.hpp"
#include "testing/run_coroutine.hpp"
#include "vision_test_support.hpp"

namespace nuvel::runtime::camera {
namespace {

using namespace std::chrono_literals;
using platform::camera::CameraFrame;
using platform::camera::FakeCameraRig;
using platform::camera::PixelFormat;
using platform::camera::Resolution;
using test_support::run_coroutine;
using vision_test::Colour;
using vision_test::kPatientDeadline;
using vision_test::LogCapture;
using vision_test::near_colour;

// Four flat quadrants, so that every 2x2 block has one colour and chroma subsampling loses nothing.
constexpr Colour kQuadrants[4] = {{200, 30, 30}, {30, 200, 30}, {30, 30, 200}, {128, 128, 128}};

// The row adds 0 or 2 and the column 0 or 1, so in a 64x48 picture (50, 10) gives index 1 and (10,
// 40) gives index 2. Blocks of 2x2 keep a single colour only while w / 2 and h / 2 are even, as
// they are for the sizes used here.
Colour quadrant_colour(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) {
  return kQuadrants[(y < h / 2 ? 0 : 2) + (x < w / 2 ? 0 : 1)];
}

// Integer RGB to limited-range luma, where 128 rounds the shift: black gives 16, white 235, and
// the first quadrant (200, 30, 30) gives (17948 >> 8) + 16 = 86.
std::uint8_t luma(Colour c) {
  return static_cast<std::uint8_t>(((66 * c.r + 129 * c.g + 25 * c.b + 128) >> 8) + 16);
}
// The sum can be negative and the shift then rounds down: (200, 30, 30) gives -6332 >> 8 = -25, so
// 103. The three weights add up to zero, which puts grey at exactly 128.
std::uint8_t chroma_u(Colour c) {
  return static_cast<std::uint8_t>(((-38 * c.r - 74 * c.g + 112 * c.b + 128) >> 8) + 128);
}
std::uint8_t chroma_v(Colour c) {
  return static_cast<std::uint8_t>(((112 * c.r - 94 * c.g - 18 * c.b + 128) >> 8) + 128);
}

// The quadrant picture as a camera delivers it in `format`.
CameraFrame recorded_frame(PixelFormat format, std::uint32_t w, std::uint32_t h) {
  CameraFrame frame;
  frame.format = format;
  frame.resolution = {w, h};
  auto& out = frame.data;
  switch (format) {
    case PixelFormat::yuyv:
      for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; x += 2) {
          // Each pair of pixels becomes four bytes, with the chroma taken from the left one. An
          // odd width would write one pixel too many per row; 64x48 gives 64 * 48 * 2 = 6144
          // bytes.
          const Colour a = quadrant_colour(x, y, w, h);
          const Colour b = quadrant_colour(x + 1, y, w, h);
          out.insert(out.end(), {luma(a), chroma_u(a), luma(b), chroma_v(a)});
        }
      }
      break;
    case PixelFormat::nv12:
      for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) out.push_back(luma(quadrant_colour(x, y, w, h)));
      // The chroma plane must follow the complete luma plane, one U and V pair per 2x2 block: 3072
      // luma bytes plus 32 * 24 * 2 = 1536 make the 4608 that a 64x48 frame needs.
      for (std::uint32_t y = 0; y < h; y += 2) {
        for (std::uint32_t x = 0; x < w; x += 2) {
          const Colour c = quadrant_colour(x, y, w, h);
          out.insert(out.end(), {chroma_u(c), chroma_v(c)});
        }
      }
      break;
    // Stores the green channel as it is rather than luma(), which would squeeze it into 16 to 235;
    // the decode test can then expect that exact value in all three channels.
    case PixelFormat::grey:
      for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) out.push_back(quadrant_colour(x, y, w, h).g);
      break;
    case PixelFormat::rgb:
    case PixelFormat::bgr:
      for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
          const Colour c = quadrant_colour(x, y, w, h);
          if (format == PixelFormat::rgb) {
            out.insert(out.end(), {c.r, c.g, c.b});
          } else {
            out.insert(out.end(), {c.b, c.g, c.r});
          }
        }
      }
      break;
    case PixelFormat::mjpeg: {
      vision::RgbImage image{w, h, {}};
      for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
          const Colour c = quadrant_colour(x, y, w, h);
          image.pixels.insert(image.pixels.end(), {c.r, c.g, c.b});
        }
      }
      const std::string jpeg = vision_test::jpeg_of(image, 95);
      out.assign(jpeg.begin(), jpeg.end());
      break;
    }
  }
  return frame;
}

Colour pixel_at(const vision::RgbImage& image, std::uint32_t x, std::uint32_t y) {
  // Pixels are packed row by row without padding, so (10, 40) at width 64 starts at byte (40 * 64
  // + 10) * 3 = 7710. Widening y first keeps the product out of 32-bit arithmetic. Nothing here
  // checks bounds, so callers check the image size beforehand.
  const std::uint8_t* p = &image.pixels[(std::size_t{y} * image.width + x) * 3];
  return {p[0], p[1], p[2]};
}

TEST(CameraFrames, DecodeEveryFormatToRgb) {
  const struct {
    PixelFormat format;
    // Zero where the bytes are only copied or reordered, a little for the rounding of the YUV
    // conversions, and more for lossy JPEG.
    int tolerance;
    bool grey;
  } cases[] = {
      {PixelFormat::mjpeg, 8, false}, {PixelFormat::yuyv, 3, false}, {PixelFormat::nv12, 3, false},
      {PixelFormat::grey, 0, true},   {PixelFormat::rgb, 0, false},  {PixelFormat::bgr, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(platform::camera::pixel_format_name(c.format)));
    auto decoded = decode_camera_frame(recorded_frame(c.format, 64, 48));
    ASSERT_TRUE(decoded) << decoded.error().message;
    ASSERT_EQ(decoded->width, 64u);
    ASSERT_EQ(decoded->height, 48u);
    ASSERT_EQ(decoded->pixels.size(), 64u * 48u * 3u);
    // One point per quadrant, each at least 14 pixels from the dividing lines at x = 32 and y =
    // 24, so that JPEG blur at an edge cannot reach it.
    for (const auto& [x, y] : {std::pair{10u, 10u}, {50u, 10u}, {10u, 40u}, {50u, 40u}}) {
      Colour expected = quadrant_colour(x, y, 64, 48);
      if (c.grey) expected = {expected.g, expected.g, expected.g};
      EXPECT_TRUE(near_colour(pixel_at(*decoded, x, y), expected, c.tolerance)) << x << "," << y;
    }
  }
}

TEST(CameraFrames, AShortBufferIsAnError) {
  const struct {
    PixelFormat format;
    std::size_t keep;
    const char* text;
  } cases[] = {
      {PixelFormat::yuyv, 100, "YUYV frame of 64x48 needs 6144 bytes but has 100"},
      {PixelFormat::nv12, 64 * 48, "NV12 frame of 64x48 needs 4608 bytes but has 3072"},
      {PixelFormat::grey, 0, "GREY frame of 64x48 needs 3072 bytes but has 0"},
      {PixelFormat::rgb, 64 * 48 * 3 - 1, "RGB frame of 64x48 needs 9216 bytes but has 9215"},
      {PixelFormat::bgr, 10, "BGR frame of 64x48 needs 9216 bytes but has 10"},
  };
  for (const auto& c : cases) {
    CameraFrame frame = recorded_frame(c.format, 64, 48);
    // Only the data shrinks; the frame still claims 64x48, which is where the expected byte count
    // in the message comes from. The NV12 case keeps the whole luma plane and loses just the
    // chroma.
    frame.data.resize(c.keep);
    auto decoded = decode_camera_frame(frame);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().message, c.text);
  }
  CameraFrame mjpeg = recorded_frame(PixelFormat::mjpeg, 64, 48);
  // The size of a compressed frame does not follow from its resolution, so there is no byte count
  // to expect and only the failure is checked.
  mjpeg.data.resize(3);
  EXPECT_FALSE(decode_camera_frame(mjpeg));
}

TEST(CameraFrames, EncodeWithTheLongEdgeAtMost512) {
  const struct {
    // The source size and the expected one. Shrinking keeps the proportions (1280x720 becomes
    // 512x288), smaller pictures are not enlarged, and an edge never reaches zero: for 5000x2 the
    // short edge would be 2 * 512 / 5000 = 0.2 and becomes 1.
    std::uint32_t w, h, ew, eh;
  } cases[] = {{1280, 720, 512, 288}, {640, 480, 512, 384}, {512, 100, 512, 100},
               {320, 240, 320, 240},  {480, 640, 384, 512}, {5000, 2, 512, 1}};
  for (const auto& c : cases) {
    const auto picture = vision_test::solid_image(c.w, c.h, {60, 70, 80});
    auto encoded = encode_frame_jpeg(c.w, c.h, picture.pixels);
    ASSERT_TRUE(encoded) << encoded.error().message;
    EXPECT_EQ(encoded->width, c.ew) << c.w << "x" << c.h;
    EXPECT_EQ(encoded->height, c.eh) << c.w << "x" << c.h;
    auto decoded = vision::decode_image(encoded->jpeg);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, c.ew);
    EXPECT_EQ(decoded->height, c.eh);
  }
  const std::vector<std::uint8_t> short_pixels(640 * 480 * 3 - 1);
  // One byte too few, an empty width, and a size whose byte count overflows: in 32 bits 0xFFFFFFFF
  // * 0xFFFFFFFF * 3 wraps to 3, which the buffer would seem to satisfy.
  for (const auto& [w, h] : {std::pair{640u, 480u}, {0u, 480u}, {0xFFFFFFFFu, 0xFFFFFFFFu}}) {
    auto encoded = encode_frame_jpeg(w, h, short_pixels);
    ASSERT_FALSE(encoded);
    EXPECT_EQ(encoded.error().message, "camera frame dimensions did not match RGB data");
  }
}

std::shared_ptr<FakeCameraRig> rig_with(PixelFormat format, std::uint32_t w, std::uint32_t h) {
  auto rig = std::make_shared<FakeCameraRig>();
  rig->set_frames({recorded_frame(format, w, h)});
  return rig;
}

template <class Predicate>
bool eventually(Predicate done) {
  // Polls for about five seconds at least before giving up, because the worker acts on its own
  // thread. The predicate is called once more after the loop, so it must bear repeated calls.
  for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

const char* const kFallbackWarning =
    "camera requested 1280x720 format unavailable, falling back to default stream request: the camera offers "
    "no "
    "decodable format at 1280x720";

TEST(CameraWorker, ServesSmallJpegsFromTheStream) {
  // Captures logs from before the worker starts, so that a fallback warning during the start would
  // be seen by the check at the end.
  LogCapture logs;
  auto rig = rig_with(PixelFormat::yuyv, 640, 480);
  auto worker = spawn_camera_thread(rig->opener(), kPatientDeadline);
  ASSERT_TRUE(worker) << worker.error().message;
  ASSERT_EQ(rig->open_requests().size(), 1u);
  // The requested size is only a wish: the rig delivers 640x480 all the same, and the output size
  // follows the delivered frame.
  EXPECT_EQ(rig->open_requests()[0].resolution, (Resolution{1280, 720}));
  for (int i = 0; i < 2; ++i) {
    auto frame = run_coroutine(worker->request_frame());
    // Two results are nested: the outer must hold a value before the inner, which carries the
    // capture's own error, may be read.
    ASSERT_TRUE(frame && *frame) << (frame && !*frame ? frame->error().message : "");
    EXPECT_EQ((*frame)->width, 512u);
    EXPECT_EQ((*frame)->height, 384u);
    auto decoded = vision::decode_image((*frame)->jpeg);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, 512u);
    EXPECT_TRUE(near_colour(vision_test::mean_colour(*decoded, 100, 100), kQuadrants[0]));
  }
  // Two requests took exactly two frames, so the worker captures on demand instead of running
  // through the stream by itself.
  EXPECT_EQ(rig->frames_taken(), 2u);
  const auto perf =
      logs.starting_with("camera_capture_perf source=camera src=640x480 encoded=512x384 bytes=");
  EXPECT_EQ(perf.size(), 2u);
  EXPECT_EQ(logs.starting_with("camera requested").size(), 0u);
}

TEST(CameraWorker, FallsBackToTheDefaultFormat) {
  LogCapture logs;
  auto rig = rig_with(PixelFormat::mjpeg, 1920, 1080);
  rig->set_refuses_resolution(true);
  auto worker = spawn_camera_thread(rig->opener(), kPatientDeadline);
  ASSERT_TRUE(worker) << worker.error().message;
  EXPECT_EQ(logs.count(kFallbackWarning), 1u);
  ASSERT_EQ(rig->open_requests().size(), 2u);
  // The second attempt names no resolution, which leaves the choice to the camera; its 1920x1080
  // frame then shrinks to 512x288.
  EXPECT_FALSE(rig->open_requests()[1].resolution);
  auto frame = run_coroutine(worker->request_frame());
  ASSERT_TRUE(frame && *frame);
  EXPECT_EQ((*frame)->width, 512u);
  EXPECT_EQ((*frame)->height, 288u);
}

TEST(CameraWorker, StartFailuresAreReturned) {
  {
    LogCapture logs;
    auto rig = std::make_shared<FakeCameraRig>();
    rig->set_open_failure("no camera found");
    auto worker = spawn_camera_thread(rig->opener());
    ASSERT_FALSE(worker);
    EXPECT_EQ(worker.error().message, "open camera: no camera found");
    EXPECT_EQ(
        logs.count("camera requested 1280x720 format unavailable, falling back to default stream request: "
                   "no camera found"),
        1u);
  }
  {
    auto rig = rig_with(PixelFormat::yuyv, 640, 480);
    // The camera has already been opened when the stream fails, so this path has something to
    // release, unlike the open failure above.
    rig->set_stream_failure("VIDIOC_STREAMON failed: Device or resource busy");
    auto worker = spawn_camera_thread(rig->opener());
    ASSERT_FALSE(worker);
    EXPECT_EQ(worker.error().message, "open stream: VIDIOC_STREAMON failed: Device or resource busy");
    EXPECT_TRUE(eventually([&] { return rig->open_cameras() == 0; })) << "the camera was not released";
  }
}

TEST(CameraWorker, AFailedRequestLeavesTheWorkerServing) {
  auto rig = rig_with(PixelFormat::nv12, 640, 480);
  auto worker = spawn_camera_thread(rig->opener(), kPatientDeadline);
  ASSERT_TRUE(worker) << worker.error().message;

  // Each failure hits a different stage, told apart by the message's prefix: first the capture,
  // then the decoding. The same worker is kept throughout, so the last request shows that neither
  // error ended its thread.
  rig->fail_next_frame("VIDIOC_DQBUF failed: No such device");
  auto failed = run_coroutine(worker->request_frame());
  ASSERT_TRUE(failed && !*failed);
  EXPECT_EQ(failed->error().message, "capture frame: VIDIOC_DQBUF failed: No such device");

  rig->set_frames({[] {
    CameraFrame frame = recorded_frame(PixelFormat::yuyv, 640, 480);
    frame.data.resize(1000);
    return frame;
  }()});
  auto short_frame = run_coroutine(worker->request_frame());
  ASSERT_TRUE(short_frame && !*short_frame);
  EXPECT_EQ(short_frame->error().message,
            "decode camera frame: YUYV frame of 640x480 needs 614400 bytes but has 1000");

  rig->set_frames({recorded_frame(PixelFormat::yuyv, 640, 480)});
  auto next = run_coroutine(worker->request_frame());
  ASSERT_TRUE(next && *next) << (next && !*next ? next->error().message : "");
}

TEST(CameraWorker, ALateFrameIsDiscardedAndTheCameraIsReleasedAtTheEnd) {
  LogCapture logs;
  auto rig = rig_with(PixelFormat::rgb, 320, 240);
  {
    // Takes the default deadline instead of the patient one, as the 2300 ms delay has to outlast
    // it for the request to time out.
    auto worker = spawn_camera_thread(rig->opener());
    ASSERT_TRUE(worker) << worker.error().message;
    rig->set_frame_delay(2300ms);
    auto late = run_coroutine(worker->request_frame());
    ASSERT_TRUE(late && !*late);
    EXPECT_EQ(late->error().message, "camera capture timed out");
    rig->set_frame_delay(0ms);
    // Waits until the worker has finished with the late frame; a request sent earlier could queue
    // behind that slow capture and time out as well.
    EXPECT_TRUE(
        eventually([&] { return logs.count("camera capture result arrived after caller timed out") == 1; }));
    auto next = run_coroutine(worker->request_frame());
    ASSERT_TRUE(next && *next);
    EXPECT_EQ((*next)->width, 320u);
    EXPECT_EQ(rig->open_cameras(), 1u);
  }
  // Checked outside the scope because destroying the worker is what lets the camera go, and polled
  // because the release may come a little later.
  EXPECT_TRUE(eventually([&] { return rig->open_cameras() == 0; })) << "the camera was not released";
}

TEST(CameraWorker, TheSystemCamerasAreMissingHere) {
  // These machines have no camera; the start fails the way a machine without one does.
  for (const auto& entry : std::filesystem::directory_iterator("/dev")) {
    if (entry.path().filename().string().starts_with("video")) GTEST_SKIP() << "this machine has a camera";
  }
  LogCapture logs;
  // Without an opener the worker looks for the machine's real cameras, hence the skip above
  // wherever a video device exists.
  auto worker = spawn_camera_thread();
  ASSERT_FALSE(worker);
  EXPECT_EQ(worker.error().message, "open camera: no camera found");
  EXPECT_EQ(
      logs.count("camera requested 1280x720 format unavailable, falling back to default stream request: no "
                 "camera found"),
      1u);
}

}  // namespace
}  // namespace nuvel::runtime::camera
