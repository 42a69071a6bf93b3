#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "platform/windows/desktop_windows.hpp"

namespace nuvel::platform::windows {
namespace {

struct ConnectionCloser {
  void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};
struct ReplyFree {
  void operator()(void* reply) const { std::free(reply); }
};

using Connection = std::unique_ptr<xcb_connection_t, ConnectionCloser>;

Connection connect(int& screen_number) {
  Connection connection(xcb_connect(nullptr, &screen_number));
  if (connection && xcb_connection_has_error(connection.get())) connection.reset();
  return connection;
}

// The first 32-bit value of a window's property of the given type; nothing when it is absent.
std::optional<std::uint32_t> property_value(xcb_connection_t* connection, xcb_window_t window,
                                            const char* name, xcb_atom_t type) {
  std::unique_ptr<xcb_intern_atom_reply_t, ReplyFree> atom(xcb_intern_atom_reply(
      connection, xcb_intern_atom(connection, 1, static_cast<std::uint16_t>(std::strlen(name)), name),
      nullptr));
  if (!atom || atom->atom == XCB_ATOM_NONE) return std::nullopt;
  std::unique_ptr<xcb_get_property_reply_t, ReplyFree> property(xcb_get_property_reply(
      connection, xcb_get_property(connection, 0, window, atom->atom, type, 0, 1), nullptr));
  if (!property || property->type != type || property->format != 32 ||
      xcb_get_property_value_length(property.get()) < 4)
    return std::nullopt;
  std::uint32_t value = 0;
  std::memcpy(&value, xcb_get_property_value(property.get()), sizeof value);
  return value;
}

// X window ids are 32 bits wide; a larger number names no window.
std::optional<xcb_window_t> x_window(std::uint64_t window) {
  if (window == 0 || window > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<xcb_window_t>(window);
}

}  // namespace

std::uint64_t active_window() {
  int screen_number = 0;
  Connection connection = connect(screen_number);
  if (!connection) return 0;
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection.get()));
  for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem == 0) return 0;
  return property_value(connection.get(), screens.data->root, "_NET_ACTIVE_WINDOW", XCB_ATOM_WINDOW)
      .value_or(0);
}

bool is_window(std::uint64_t window) {
  const std::optional<xcb_window_t> id = x_window(window);
  int screen_number = 0;
  Connection connection = connect(screen_number);
  if (!id || !connection) return false;
  std::unique_ptr<xcb_get_window_attributes_reply_t, ReplyFree> attributes(xcb_get_window_attributes_reply(
      connection.get(), xcb_get_window_attributes(connection.get(), *id), nullptr));
  return attributes != nullptr;
}

pid_t window_process_id(std::uint64_t window) {
  const std::optional<xcb_window_t> id = x_window(window);
  int screen_number = 0;
  Connection connection = connect(screen_number);
  if (!id || !connection) return 0;
  return static_cast<pid_t>(
      property_value(connection.get(), *id, "_NET_WM_PID", XCB_ATOM_CARDINAL).value_or(0));
}

}  // namespace nuvel::platform::windows
