/*
 * Opens a V4L2 capture node, settles its format and copies frames out of memory-mapped driver
 * buffers. open_v4l2_camera picks the node, passes its listed and current formats to
 * choose_v4l2_format, and gives the descriptor and the settled format to a V4l2Camera.
 * start_stream must succeed before next_frame, which lets dequeue_newest take one buffer through a
 * DriverQueue, copies it into a packed CameraFrame and queues the buffer again. A buffer belongs
 * either to the driver or to the running next_frame call, so each one taken has to go back or the
 * driver runs short.
 */
#include "platform/camera/v4l2_camera.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <string>
#include <system_error>

#include "support/posix_io.hpp"
#include "support/unique_fd.hpp"

namespace nuvel::platform::camera {

namespace {

// Formats asked of a camera, most preferred first: compressed frames keep USB bandwidth low at 1280x720.
constexpr std::array<std::uint32_t, 5> kRequestedFourccs = {
    V4L2_PIX_FMT_MJPEG, V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_NV12, V4L2_PIX_FMT_RGB24, V4L2_PIX_FMT_BGR24};

// The error number comes in as an argument, so errno is read before formatting can change it.
std::string errno_text(std::string_view what, int error) {
  return fmt::format("{} failed: {}", what, util::system_error_text(error));
}

// Repeats a call that a signal interrupted; any other failure returns at once with errno still set
// for the caller.
int xioctl(int fd, unsigned long request, void* argument) {
  int r;
  do {
    r = ::ioctl(fd, request, argument);
  } while (r < 0 && errno == EINTR);
  return r;
}

// Reads the code lowest byte first: 0x56595559 gives 0x59, 0x55, 0x59, 0x56, which is "YUYV".
// Unprintable bytes become '?' so that the error message stays readable.
std::string fourcc_text(std::uint32_t fourcc) {
  std::string text;
  for (int i = 0; i < 4; ++i) {
    const char c = static_cast<char>((fourcc >> (8 * i)) & 0xff);
    text.push_back(c >= 0x20 && c < 0x7f ? c : '?');
  }
  return text;
}

// The numbers of the /dev/videoN nodes, ascending.
std::vector<unsigned> video_node_numbers(const std::filesystem::path& device_dir) {
  std::vector<unsigned> numbers;
  std::error_code ec;
  // The error_code overloads keep this from throwing on file system errors: an unreadable
  // directory gives an empty list.
  for (std::filesystem::directory_iterator it(device_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    constexpr std::string_view kPrefix = "video";
    if (name.size() <= kPrefix.size() || name.compare(0, kPrefix.size(), kPrefix) != 0) continue;
    unsigned number = 0;
    const char* first = name.data() + kPrefix.size();
    const char* last = name.data() + name.size();
    const auto [end_ptr, error] = std::from_chars(first, last, number);
    // The whole rest of the name must be a number that fits: "video10" gives 10, while "video1x"
    // stops early and is skipped.
    if (error == std::errc() && end_ptr == last) numbers.push_back(number);
  }
  // Directory order is unspecified, and camera indexes are counted along this list. Sorting
  // numbers rather than names puts video2 before video10.
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

bool can_capture(int fd) {
  v4l2_capability capability{};
  if (xioctl(fd, VIDIOC_QUERYCAP, &capability) < 0) return false;
  // capabilities covers the whole physical device, device_caps just the opened node. Without this
  // choice a metadata node would pass as a camera because its sibling can capture.
  const std::uint32_t caps =
      (capability.capabilities & V4L2_CAP_DEVICE_CAPS) ? capability.device_caps : capability.capabilities;
  return (caps & V4L2_CAP_VIDEO_CAPTURE) && (caps & V4L2_CAP_STREAMING);
}

std::vector<V4l2FormatOffer> list_offers(int fd, const FormatRequest& request) {
  std::vector<V4l2FormatOffer> offers;
  for (std::uint32_t i = 0;; ++i) {
    v4l2_fmtdesc description{};
    description.index = i;
    description.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // The driver ends an enumeration by refusing the next index. Any other failure ends it too, so
    // the result may be short or empty, and choose_v4l2_format then reports that nothing fits.
    if (xioctl(fd, VIDIOC_ENUM_FMT, &description) < 0) break;
    for (std::uint32_t j = 0;; ++j) {
      v4l2_frmsizeenum size{};
      size.index = j;
      size.pixel_format = description.pixelformat;
      if (xioctl(fd, VIDIOC_ENUM_FRAMESIZES, &size) < 0) break;
      if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
        offers.push_back({description.pixelformat, {size.discrete.width, size.discrete.height}});
        continue;
      }
      // A range of sizes: the requested size counts as offered when the range holds it.
      const auto& range = size.stepwise;
      if (request.resolution) {
        const auto [w, h] = *request.resolution;
        // A step of 0 would make the remainder below divide by zero.
        const std::uint32_t step_w = std::max<std::uint32_t>(range.step_width, 1);
        const std::uint32_t step_h = std::max<std::uint32_t>(range.step_height, 1);
        // The bounds are tested first so that the unsigned subtractions cannot wrap. With a
        // minimum width of 160 and a step of 16, 1280 fits (1120 % 16 is 0) and 1290 does not
        // (1130 % 16 is 10).
        if (w >= range.min_width && w <= range.max_width && h >= range.min_height && h <= range.max_height &&
            (w - range.min_width) % step_w == 0 && (h - range.min_height) % step_h == 0) {
          offers.push_back({description.pixelformat, {w, h}});
        }
      }
      // The largest size is listed as well, for requests without a resolution. One entry describes
      // the whole range, so the size loop ends here.
      offers.push_back({description.pixelformat, {range.max_width, range.max_height}});
      break;
    }
  }
  return offers;
}

// Bytes of one packed row of a raw format, and the rows it has (NV12: luma rows, then chroma rows).
struct RowPlan {
  std::size_t row_bytes = 0;
  std::size_t rows = 0;
};

RowPlan packed_rows(PixelFormat format, Resolution r) {
  const std::size_t w = r.width;
  const std::size_t h = r.height;
  switch (format) {
    case PixelFormat::yuyv:
      // Two neighbouring pixels share four bytes, so an odd width rounds up to a full pair: 641
      // pixels take 321 * 4 = 1284 bytes.
      return {(w + 1) / 2 * 4, h};
    case PixelFormat::nv12:
      // Chroma has half as many rows as luma, rounded up: a height of 720 gives 720 + 360 = 1080
      // rows.
      return {w, h + (h + 1) / 2};
    case PixelFormat::grey:
      return {w, h};
    case PixelFormat::rgb:
    case PixelFormat::bgr:
      return {w * 3, h};
    case PixelFormat::mjpeg:
      break;
  }
  return {0, 0};
}

// The stream buffers of an open device (opened non-blocking, so a dequeue with nothing filled returns at
// once). Buffer timestamps are on the monotonic clock.
class DriverQueue final : public StreamBufferQueue {
 public:
  // The descriptor is borrowed: V4l2Camera owns it and builds a queue for each next_frame call.
  explicit DriverQueue(int fd) : fd_(fd) {}

  Result<bool> wait_filled(int timeout_ms) override {
    pollfd waiting{fd_, POLLIN, 0};
    int ready;
    do {
      ready = ::poll(&waiting, 1, timeout_ms);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return fail(errno_text("poll", errno));
    // poll also counts error conditions as ready, so true means only that a dequeue is worth
    // trying; try_dequeue finds out what really happened.
    return ready > 0;
  }

  Result<std::optional<Filled>> try_dequeue() override {
    v4l2_buffer buffer{};
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
    if (xioctl(fd_, VIDIOC_DQBUF, &buffer) < 0) {
      // On a non-blocking descriptor this means that no buffer is filled now. It is the normal end
      // of the draining loop in dequeue_newest, not an error.
      if (errno == EAGAIN) return std::optional<Filled>();
      return fail(errno_text("VIDIOC_DQBUF", errno));
    }
    // Filled carries only the index and the time, so the size and flags are kept here for
    // next_frame to read back. The modulo keeps the access inside the array whatever index the
    // driver reports.
    seen_[buffer.index % seen_.size()] = {buffer.bytesused, buffer.flags};
    // A driver that does not stamp frames on the monotonic clock gives no age to judge: count it as new.
    const bool monotonic = (buffer.flags & V4L2_BUF_FLAG_TIMESTAMP_MASK) == V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC;
    // Falling back to now() makes the age practically zero, which passes the kMaxFrameAge test.
    const auto taken = monotonic
                           ? std::chrono::nanoseconds(std::chrono::seconds(buffer.timestamp.tv_sec) +
                                                      std::chrono::microseconds(buffer.timestamp.tv_usec))
                           : now();
    return std::optional<Filled>(Filled{buffer.index, taken});
  }

  Result<void> requeue(std::uint32_t index) override {
    v4l2_buffer buffer{};
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
    buffer.index = index;
    if (xioctl(fd_, VIDIOC_QBUF, &buffer) < 0) return fail(errno_text("VIDIOC_QBUF", errno));
    return {};
  }

  // Must read the same clock as the driver's monotonic timestamps, because dequeue_newest
  // subtracts one from the other.
  std::chrono::nanoseconds now() const override {
    timespec time{};
    ::clock_gettime(CLOCK_MONOTONIC, &time);
    return std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec);
  }

  std::uint32_t bytes_used(std::uint32_t index) const { return seen_[index % seen_.size()].bytes_used; }
  std::uint32_t flags(std::uint32_t index) const { return seen_[index % seen_.size()].flags; }

 private:
  struct Seen {
    std::uint32_t bytes_used = 0;
    std::uint32_t flags = 0;
  };
  int fd_;
  std::array<Seen, 32> seen_{};
};

class V4l2Camera final : public CameraDevice {
 public:
  V4l2Camera(UniqueFd fd, Resolution resolution, PixelFormat format, std::uint32_t bytes_per_line)
      : fd_(std::move(fd)), resolution_(resolution), format_(format), bytes_per_line_(bytes_per_line) {}

  // The order matters: streaming stops before the memory it fills is unmapped, and the mappings go
  // before the driver is asked to free its buffers, which it may refuse while they are mapped. The
  // descriptor closes last, when the members are destroyed. This also cleans up after a
  // start_stream that failed halfway, when buffers_ has entries but streaming_ is still false.
  ~V4l2Camera() override {
    if (streaming_) {
      v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      xioctl(fd_.get(), VIDIOC_STREAMOFF, &type);
    }
    for (const auto& buffer : buffers_) ::munmap(buffer.address, buffer.length);
    if (!buffers_.empty()) {
      // The count stays 0, which asks the driver to free all its buffers.
      v4l2_requestbuffers none{};
      none.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      none.memory = V4L2_MEMORY_MMAP;
      xioctl(fd_.get(), VIDIOC_REQBUFS, &none);
    }
  }

  V4l2Camera(const V4l2Camera&) = delete;
  V4l2Camera& operator=(const V4l2Camera&) = delete;

  Resolution resolution() const override { return resolution_; }
  PixelFormat format() const override { return format_; }

  Result<void> start_stream() override {
    if (streaming_) return {};
    v4l2_requestbuffers request{};
    request.count = kStreamBufferCount;
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_MMAP;
    if (xioctl(fd_.get(), VIDIOC_REQBUFS, &request) < 0) return fail(errno_text("VIDIOC_REQBUFS", errno));
    // The driver writes back the number it really granted, which may differ from
    // kStreamBufferCount; the loop below goes by that number.
    if (request.count == 0) return fail("the camera gave no stream buffers");
    for (std::uint32_t i = 0; i < request.count; ++i) {
      v4l2_buffer buffer{};
      buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      buffer.memory = V4L2_MEMORY_MMAP;
      buffer.index = i;
      // Fills in the length and offset that mmap needs.
      if (xioctl(fd_.get(), VIDIOC_QUERYBUF, &buffer) < 0) return fail(errno_text("VIDIOC_QUERYBUF", errno));
      void* address =
          ::mmap(nullptr, buffer.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_.get(), buffer.m.offset);
      if (address == MAP_FAILED) return fail(errno_text("mmap of a stream buffer", errno));
      // Recorded before the buffer is queued, so the destructor unmaps it even if queueing fails.
      // The position in buffers_ equals the driver's index, which copy_out relies on.
      buffers_.push_back({address, buffer.length});
      // Every buffer is queued before streaming starts, so the driver has room for the first
      // frames.
      if (xioctl(fd_.get(), VIDIOC_QBUF, &buffer) < 0) return fail(errno_text("VIDIOC_QBUF", errno));
    }
    v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(fd_.get(), VIDIOC_STREAMON, &type) < 0) return fail(errno_text("VIDIOC_STREAMON", errno));
    streaming_ = true;
    return {};
  }

  Result<CameraFrame> next_frame() override {
    if (!streaming_) return fail("the camera stream is not running");
    DriverQueue queue(fd_.get());
    NUVEL_TRY(newest, dequeue_newest(queue, kMaxFrameWaitMs));
    // Puts back together the three values copy_out reads: the index, the bytes used and the flags.
    v4l2_buffer buffer{};
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
    buffer.index = newest.index;
    buffer.bytesused = queue.bytes_used(newest.index);
    buffer.flags = queue.flags(newest.index);
    // The result is held rather than returned on failure, because a damaged frame's buffer must
    // still be requeued; otherwise each bad frame would cost the stream a buffer.
    Result<CameraFrame> frame = copy_out(buffer);
    // The buffer goes back to the driver whatever became of its contents.
    if (auto requeued = queue.requeue(newest.index); !requeued && frame) return requeued.error();
    // If both the copy and the requeue failed, the copy's error is the one reported.
    return frame;
  }

 private:
  struct Mapping {
    void* address;
    std::size_t length;
  };

  Result<CameraFrame> copy_out(const v4l2_buffer& buffer) const {
    if (buffer.index >= buffers_.size()) return fail("the camera returned an unknown buffer");
    if (buffer.flags & V4L2_BUF_FLAG_ERROR) return fail("the camera reported a damaged frame");
    const auto* bytes = static_cast<const std::uint8_t*>(buffers_[buffer.index].address);
    // The driver's byte count is capped at the mapped length, so no read runs past the mapping.
    const std::size_t used = std::min<std::size_t>(buffer.bytesused, buffers_[buffer.index].length);
    CameraFrame frame;
    frame.resolution = resolution_;
    frame.format = format_;
    if (format_ == PixelFormat::mjpeg) {
      frame.data.assign(bytes, bytes + used);
      return frame;
    }
    // Rows may be padded to the driver's line length; the frame is handed on packed. A short buffer stays
    // short so that the decoder reports it.
    const RowPlan plan = packed_rows(format_, resolution_);
    // A reported line length shorter than a packed row, including 0, is replaced by the packed
    // length. For grey at width 1000 with 1024-byte lines, row 2 starts at 2048 and 1000 bytes are
    // taken, leaving out 24 of padding.
    const std::size_t line = std::max<std::size_t>(bytes_per_line_, plan.row_bytes);
    frame.data.reserve(plan.row_bytes * plan.rows);
    for (std::size_t row = 0; row < plan.rows; ++row) {
      const std::size_t offset = row * line;
      if (offset >= used) break;
      // The last row present may be partial. YUYV at width 640 without padding has 1280-byte rows,
      // so 2000 used bytes give 1280 and then 720, and the copy stops.
      const std::size_t take = std::min(plan.row_bytes, used - offset);
      frame.data.insert(frame.data.end(), bytes + offset, bytes + offset + take);
      if (take < plan.row_bytes) break;
    }
    return frame;
  }

  UniqueFd fd_;
  Resolution resolution_;
  PixelFormat format_;
  std::uint32_t bytes_per_line_;
  std::vector<Mapping> buffers_;
  // Set only after VIDIOC_STREAMON succeeds; it gates next_frame and the stop in the destructor.
  bool streaming_ = false;
};

}  // namespace

Result<StreamBufferQueue::Filled> dequeue_newest(StreamBufferQueue& queue, int timeout_ms) {
  // Time comes from the queue and not straight from the system, so a test queue can run on its own
  // clock.
  const auto deadline = queue.now() + std::chrono::milliseconds(timeout_ms);
  // The second round takes what the camera filled after the first gave everything back: fresh by then.
  for (int round = 0;; ++round) {
    // Each round waits only for what is left of the deadline. The clamp to 0 below matters because
    // poll takes a negative timeout as waiting without end.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - queue.now());
    NUVEL_TRY(ready, queue.wait_filled(static_cast<int>(std::max<std::int64_t>(left.count(), 0))));
    std::optional<StreamBufferQueue::Filled> newest;
    if (ready) {
      // Buffers come out oldest first, so the last one before the queue runs empty is the newest.
      // With 0, 1, 2 and 3 filled, taking 1 gives 0 back, and so on until only 3 is held.
      for (;;) {
        NUVEL_TRY(filled, queue.try_dequeue());
        if (!filled) break;
        if (newest) {
          if (auto r = queue.requeue(newest->index); !r) return r.error();
        }
        newest = filled;
      }
    }
    // The age limit applies to the first round alone: a frame taken 100 ms ago is accepted there,
    // one of 101 ms goes back. Later rounds accept any frame, so a slow camera cannot keep this
    // looping.
    if (newest && (round > 0 || queue.now() - newest->taken_at <= kMaxFrameAge)) return *newest;
    if (newest) {
      if (auto r = queue.requeue(newest->index); !r) return r.error();
    }
    // Tested after the attempt, so even a timeout of 0 takes a fresh frame that is already
    // waiting.
    if (queue.now() >= deadline) {
      return fail(fmt::format("the camera delivered no frame within {} ms", timeout_ms));
    }
  }
}

std::optional<PixelFormat> pixel_format_of_fourcc(std::uint32_t fourcc) {
  switch (fourcc) {
    case V4L2_PIX_FMT_MJPEG:
    case V4L2_PIX_FMT_JPEG:
      return PixelFormat::mjpeg;
    case V4L2_PIX_FMT_YUYV:
      return PixelFormat::yuyv;
    case V4L2_PIX_FMT_NV12:
      return PixelFormat::nv12;
    // Grey is not in kRequestedFourccs, so it comes up only when the driver settles on it by
    // itself after VIDIOC_S_FMT.
    case V4L2_PIX_FMT_GREY:
      return PixelFormat::grey;
    case V4L2_PIX_FMT_RGB24:
      return PixelFormat::rgb;
    case V4L2_PIX_FMT_BGR24:
      return PixelFormat::bgr;
    default:
      return std::nullopt;
  }
}

Result<V4l2FormatOffer> choose_v4l2_format(const std::vector<V4l2FormatOffer>& offers,
                                           const std::optional<V4l2FormatOffer>& current,
                                           const FormatRequest& request) {
  const auto requested = [](std::uint32_t fourcc) {
    return std::find(kRequestedFourccs.begin(), kRequestedFourccs.end(), fourcc) != kRequestedFourccs.end();
  };
  if (request.resolution) {
    // Preference is the outer loop, so the order in which the device lists its formats does not
    // matter: MJPEG wins over a YUYV entry of the same size listed earlier.
    for (const std::uint32_t fourcc : kRequestedFourccs) {
      for (const auto& offer : offers) {
        if (offer.fourcc == fourcc && offer.resolution == *request.resolution) return offer;
      }
    }
    return fail(fmt::format("the camera offers no decodable format at {}x{}", request.resolution->width,
                            request.resolution->height));
  }
  // The current format is kept at its current size, even where a larger one is offered.
  if (current && requested(current->fourcc)) return *current;
  for (const std::uint32_t fourcc : kRequestedFourccs) {
    std::optional<V4l2FormatOffer> largest;
    for (const auto& offer : offers) {
      if (offer.fourcc != fourcc) continue;
      // The product is taken in 64 bits, since two 32-bit sides can overflow 32. On equal areas
      // the strict comparison keeps the entry listed first.
      const auto area = std::uint64_t{offer.resolution.width} * offer.resolution.height;
      if (!largest || area > std::uint64_t{largest->resolution.width} * largest->resolution.height)
        largest = offer;
    }
    // Format outranks size: MJPEG at 640x480 is chosen over YUYV at 1920x1080.
    if (largest) return *largest;
  }
  return fail("the camera offers no format that decodes to RGB");
}

Result<std::unique_ptr<CameraDevice>> open_v4l2_camera(std::uint32_t index, const FormatRequest& request,
                                                       const std::filesystem::path& device_dir) {
  UniqueFd chosen;
  std::uint32_t found = 0;
  for (const unsigned number : video_node_numbers(device_dir)) {
    const std::string path = (device_dir / ("video" + std::to_string(number))).string();
    // DriverQueue depends on O_NONBLOCK: without it the dequeue that should find the queue empty
    // would wait for another frame.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK));
    // Nodes that cannot be opened are not counted either, and the descriptor of a skipped node
    // closes at the end of its iteration.
    if (!fd || !can_capture(fd.get())) continue;
    // Counts capture nodes, not node numbers: if video0 and video2 capture and video1 does not,
    // index 1 is video2.
    if (found++ == index) {
      chosen = std::move(fd);
      break;
    }
  }
  if (!chosen) {
    if (found == 0) return fail("no camera found");
    return fail(fmt::format("camera {} not found: {} cameras present", index, found));
  }

  std::optional<V4l2FormatOffer> current;
  v4l2_format format{};
  format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  // A failure here is not fatal; the choice is then made from the listed offers alone.
  if (xioctl(chosen.get(), VIDIOC_G_FMT, &format) == 0) {
    current = V4l2FormatOffer{format.fmt.pix.pixelformat, {format.fmt.pix.width, format.fmt.pix.height}};
  }
  NUVEL_TRY(choice, choose_v4l2_format(list_offers(chosen.get(), request), current, request));

  // Cleared so that leftovers of the old format, such as its line length, are not sent along with
  // the new one.
  format = v4l2_format{};
  format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  format.fmt.pix.width = choice.resolution.width;
  format.fmt.pix.height = choice.resolution.height;
  format.fmt.pix.pixelformat = choice.fourcc;
  format.fmt.pix.field = V4L2_FIELD_NONE;
  if (xioctl(chosen.get(), VIDIOC_S_FMT, &format) < 0) return fail(errno_text("VIDIOC_S_FMT", errno));

  // The driver may adjust what it was asked for; what it settled on is what the frames will be.
  const auto pixel_format = pixel_format_of_fourcc(format.fmt.pix.pixelformat);
  if (!pixel_format) {
    return fail("the camera chose the undecodable pixel format " + fourcc_text(format.fmt.pix.pixelformat));
  }
  const Resolution settled{format.fmt.pix.width, format.fmt.pix.height};
  if (settled.width == 0 || settled.height == 0) return fail("the camera chose an empty frame size");
  // A caller that named a size gets exactly that or an error; without one, whatever non-empty size
  // the driver settled on is accepted.
  if (request.resolution && settled != *request.resolution) {
    return fail(fmt::format("the camera did not accept {}x{}; it chose {}x{}", request.resolution->width,
                            request.resolution->height, settled.width, settled.height));
  }
  // The line length is the one the driver wrote back for the settled format, and copy_out uses it
  // to skip row padding.
  return std::unique_ptr<CameraDevice>(
      std::make_unique<V4l2Camera>(std::move(chosen), settled, *pixel_format, format.fmt.pix.bytesperline));
}

}  // namespace nuvel::platform::camera
