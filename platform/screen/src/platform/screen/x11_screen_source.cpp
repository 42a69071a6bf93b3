#include "platform/screen/x11_screen_source.hpp"

#include <fmt/format.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <limits>
#include <string_view>

#include "platform/screen/x11_pixels.hpp"

namespace nuvel::platform::screen {

namespace {

// xcb hands replies out as malloc'd blocks that the caller frees.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;

std::string connection_error_text(int code) {
  switch (code) {
    case XCB_CONN_ERROR:
      return "the connection failed";
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED:
      return "an extension is not supported";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
      return "out of memory";
    case XCB_CONN_CLOSED_REQ_LEN_EXCEED:
      return "a request was too long";
    case XCB_CONN_CLOSED_PARSE_ERR:
      return "the display name could not be parsed";
    case XCB_CONN_CLOSED_INVALID_SCREEN:
      return "the display has no such screen";
    default:
      return fmt::format("connection error {}", code);
  }
}

std::string x_error_text(std::string_view request, const xcb_generic_error_t* error) {
  return fmt::format("X {} request failed with error code {}", request, error ? int(error->error_code) : -1);
}

class X11ScreenSource final : public ScreenSource {
 public:
  X11ScreenSource(xcb_connection_t* connection, xcb_screen_t* screen, X11PixelLayout layout, bool shm_allowed)
      : connection_(connection), screen_(screen), layout_(layout) {
    if (shm_allowed) shm_present_ = query_shm();
    randr_monitors_ = query_randr();
  }

  ~X11ScreenSource() override {
    release_segment();
    xcb_disconnect(connection_);
  }

  X11ScreenSource(const X11ScreenSource&) = delete;
  X11ScreenSource& operator=(const X11ScreenSource&) = delete;

  Result<std::vector<DisplayInfo>> list_displays() override {
    if (xcb_connection_has_error(connection_)) return fail("the X connection was lost");
    if (!randr_monitors_) return std::vector<DisplayInfo>{whole_screen()};
    Reply<xcb_randr_get_monitors_reply_t> reply(xcb_randr_get_monitors_reply(
        connection_, xcb_randr_get_monitors(connection_, screen_->root, 1), nullptr));
    if (!reply) return fail("X RandR GetMonitors request failed");
    std::vector<DisplayInfo> displays;
    std::vector<xcb_get_atom_name_cookie_t> names;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem;
         xcb_randr_monitor_info_next(&it)) {
      DisplayInfo info;
      info.rect = DisplayRect{it.data->x, it.data->y, it.data->width, it.data->height};
      info.primary = it.data->primary != 0;
      displays.push_back(std::move(info));
      names.push_back(xcb_get_atom_name(connection_, it.data->name));
    }
    for (std::size_t i = 0; i < displays.size(); ++i) {
      Reply<xcb_get_atom_name_reply_t> name(xcb_get_atom_name_reply(connection_, names[i], nullptr));
      if (name) {
        displays[i].name.assign(xcb_get_atom_name_name(name.get()),
                                static_cast<std::size_t>(xcb_get_atom_name_name_length(name.get())));
      }
    }
    if (displays.empty()) displays.push_back(whole_screen());
    return displays;
  }

  Result<DisplayRect> primary_bounds() override {
    NUVEL_TRY(displays, list_displays());
    for (const auto& display : displays) {
      if (display.primary) return display.rect;
    }
    return displays.front().rect;
  }

  Result<RgbaImage> grab(const DisplayRect& rect) override {
    if (xcb_connection_has_error(connection_)) return fail("the X connection was lost");
    if (rect.width < 1 || rect.height < 1 || rect.left < 0 || rect.top < 0 ||
        static_cast<std::int64_t>(rect.left) + rect.width > screen_->width_in_pixels ||
        static_cast<std::int64_t>(rect.top) + rect.height > screen_->height_in_pixels) {
      return fail(fmt::format("the rectangle {}x{} at {},{} is outside the X screen {}x{}", rect.width,
                              rect.height, rect.left, rect.top, screen_->width_in_pixels,
                              screen_->height_in_pixels));
    }
    const auto width = static_cast<std::uint32_t>(rect.width);
    const auto height = static_cast<std::uint32_t>(rect.height);
    const std::size_t bytes = layout_.stride(width) * height;
    last_grab_shared_ = false;
    if (shm_present_ && ensure_segment(bytes)) {
      auto image = grab_shared(rect, width, height);
      if (image) last_grab_shared_ = true;
      return image;
    }
    return grab_plain(rect, width, height, bytes);
  }

  bool last_grab_shared() const { return last_grab_shared_; }

 private:
  DisplayInfo whole_screen() const {
    return DisplayInfo{"screen", DisplayRect{0, 0, screen_->width_in_pixels, screen_->height_in_pixels},
                       true};
  }

  bool query_shm() {
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(connection_, &xcb_shm_id);
    if (!ext || !ext->present) return false;
    Reply<xcb_shm_query_version_reply_t> version(
        xcb_shm_query_version_reply(connection_, xcb_shm_query_version(connection_), nullptr));
    return version != nullptr;
  }

  // Monitors arrived with RandR 1.5; older servers give one display, the root window.
  bool query_randr() {
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(connection_, &xcb_randr_id);
    if (!ext || !ext->present) return false;
    Reply<xcb_randr_query_version_reply_t> version(
        xcb_randr_query_version_reply(connection_, xcb_randr_query_version(connection_, 1, 5), nullptr));
    return version &&
           (version->major_version > 1 || (version->major_version == 1 && version->minor_version >= 5));
  }

  // A segment of at least `bytes`, attached to the server; false sends the grab down the plain path from
  // now on (the server cannot reach our memory, for example on another machine).
  bool ensure_segment(std::size_t bytes) {
    if (segment_ && segment_bytes_ >= bytes) return true;
    release_segment();
    const int id = ::shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) {
      shm_present_ = false;
      return false;
    }
    void* address = ::shmat(id, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
      ::shmctl(id, IPC_RMID, nullptr);
      shm_present_ = false;
      return false;
    }
    const xcb_shm_seg_t segment = xcb_generate_id(connection_);
    Reply<xcb_generic_error_t> error(xcb_request_check(
        connection_, xcb_shm_attach_checked(connection_, segment, static_cast<std::uint32_t>(id), 0)));
    // Marked for removal at once: the segment goes away when both sides have detached, even after a crash.
    ::shmctl(id, IPC_RMID, nullptr);
    if (error) {
      ::shmdt(address);
      shm_present_ = false;
      return false;
    }
    segment_ = segment;
    segment_address_ = static_cast<std::uint8_t*>(address);
    segment_bytes_ = bytes;
    return true;
  }

  void release_segment() {
    if (!segment_) return;
    xcb_shm_detach(connection_, *segment_);
    xcb_flush(connection_);
    ::shmdt(segment_address_);
    segment_.reset();
    segment_address_ = nullptr;
    segment_bytes_ = 0;
  }

  Result<RgbaImage> grab_shared(const DisplayRect& rect, std::uint32_t width, std::uint32_t height) {
    xcb_generic_error_t* raw_error = nullptr;
    Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
        connection_,
        xcb_shm_get_image(connection_, screen_->root, static_cast<std::int16_t>(rect.left),
                          static_cast<std::int16_t>(rect.top), static_cast<std::uint16_t>(width),
                          static_cast<std::uint16_t>(height), std::numeric_limits<std::uint32_t>::max(),
                          XCB_IMAGE_FORMAT_Z_PIXMAP, *segment_, 0),
        &raw_error));
    Reply<xcb_generic_error_t> error(raw_error);
    if (!reply) return fail(x_error_text("ShmGetImage", error.get()));
    return convert_x11_pixels(segment_address_, layout_, width, height);
  }

  Result<RgbaImage> grab_plain(const DisplayRect& rect, std::uint32_t width, std::uint32_t height,
                               std::size_t bytes) {
    xcb_generic_error_t* raw_error = nullptr;
    Reply<xcb_get_image_reply_t> reply(xcb_get_image_reply(
        connection_,
        xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, screen_->root,
                      static_cast<std::int16_t>(rect.left), static_cast<std::int16_t>(rect.top),
                      static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height),
                      std::numeric_limits<std::uint32_t>::max()),
        &raw_error));
    Reply<xcb_generic_error_t> error(raw_error);
    if (!reply) return fail(x_error_text("GetImage", error.get()));
    const int length = xcb_get_image_data_length(reply.get());
    if (length < 0 || static_cast<std::size_t>(length) < bytes) {
      return fail(fmt::format("X GetImage returned {} bytes for a {}x{} image", length, width, height));
    }
    return convert_x11_pixels(xcb_get_image_data(reply.get()), layout_, width, height);
  }

  xcb_connection_t* connection_;
  xcb_screen_t* screen_;
  X11PixelLayout layout_;
  bool shm_present_ = false;
  bool randr_monitors_ = false;
  bool last_grab_shared_ = false;
  std::optional<xcb_shm_seg_t> segment_;
  std::uint8_t* segment_address_ = nullptr;
  std::size_t segment_bytes_ = 0;
};

Result<X11PixelLayout> root_layout(const xcb_setup_t* setup, const xcb_screen_t* screen) {
  X11PixelLayout layout;
  layout.msb_first = setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it)) {
    if (it.data->depth == screen->root_depth) {
      layout.bits_per_pixel = it.data->bits_per_pixel;
      layout.scanline_pad = it.data->scanline_pad;
    }
  }
  for (auto depth = xcb_screen_allowed_depths_iterator(screen); depth.rem; xcb_depth_next(&depth)) {
    for (auto visual = xcb_depth_visuals_iterator(depth.data); visual.rem; xcb_visualtype_next(&visual)) {
      if (visual.data->visual_id == screen->root_visual) {
        layout.masks[0] = visual.data->red_mask;
        layout.masks[1] = visual.data->green_mask;
        layout.masks[2] = visual.data->blue_mask;
      }
    }
  }
  if ((layout.bits_per_pixel != 24 && layout.bits_per_pixel != 32) || layout.masks[0] == 0 ||
      layout.masks[1] == 0 || layout.masks[2] == 0) {
    return fail(fmt::format("unsupported X pixel layout: depth {} with {} bits per pixel", screen->root_depth,
                            layout.bits_per_pixel));
  }
  return layout;
}

}  // namespace

Result<std::unique_ptr<ScreenSource>> open_x11_screen_source(const X11Options& options) {
  std::string name;
  if (options.display) {
    name = *options.display;
  } else if (const char* variable = std::getenv("DISPLAY")) {
    name = variable;
  }
  int screen_number = 0;
  xcb_connection_t* connection = xcb_connect(name.empty() ? nullptr : name.c_str(), &screen_number);
  if (const int code = xcb_connection_has_error(connection); code != 0) {
    xcb_disconnect(connection);
    return fail("could not connect to the X display " +
                (name.empty() ? std::string("(DISPLAY unset)") : name) + ": " + connection_error_text(code));
  }
  const xcb_setup_t* setup = xcb_get_setup(connection);
  xcb_screen_t* screen = nullptr;
  auto it = xcb_setup_roots_iterator(setup);
  for (int i = 0; it.rem; ++i, xcb_screen_next(&it)) {
    if (i == screen_number) {
      screen = it.data;
      break;
    }
  }
  if (!screen) {
    xcb_disconnect(connection);
    return fail("the X display " + name + " has no screen");
  }
  auto layout = root_layout(setup, screen);
  if (!layout) {
    xcb_disconnect(connection);
    return layout.error();
  }
  return std::unique_ptr<ScreenSource>(
      std::make_unique<X11ScreenSource>(connection, screen, *layout, options.use_shared_memory));
}

bool x11_uses_shared_memory(const ScreenSource& source) {
  const auto* x11 = dynamic_cast<const X11ScreenSource*>(&source);
  return x11 && x11->last_grab_shared();
}

}  // namespace nuvel::platform::screen
