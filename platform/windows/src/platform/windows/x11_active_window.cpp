/*
 * Asks the X server for the foreground window: it connects, finds the root of the default screen
 * and reads the window id kept there in _NET_ACTIVE_WINDOW. A step that fails gives 0, so a caller
 * cannot tell an unreachable display from a desktop without an active window.
 */
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/windows/active_window.hpp"

namespace nuvel::platform::windows {
namespace {

struct ConnectionCloser {
  void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};
struct ReplyFree {
  void operator()(void* reply) const { std::free(reply); }
};

}  // namespace

std::uint64_t active_window() {
  int screen_number = 0;
  std::unique_ptr<xcb_connection_t, ConnectionCloser> connection(xcb_connect(nullptr, &screen_number));
  if (!connection || xcb_connection_has_error(connection.get())) return 0;
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection.get()));
  for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem == 0) return 0;
  const xcb_window_t root = screens.data->root;

  constexpr const char* kActiveWindow = "_NET_ACTIVE_WINDOW";
  // The 1 means "only if it exists": when no client has named this atom, no such property can be
  // set either.
  std::unique_ptr<xcb_intern_atom_reply_t, ReplyFree> atom(xcb_intern_atom_reply(
      connection.get(),
      xcb_intern_atom(connection.get(), 1, static_cast<std::uint16_t>(std::strlen(kActiveWindow)),
                      kActiveWindow),
      nullptr));
  if (!atom || atom->atom == XCB_ATOM_NONE) return 0;
  std::unique_ptr<xcb_get_property_reply_t, ReplyFree> property(xcb_get_property_reply(
      connection.get(), xcb_get_property(connection.get(), 0, root, atom->atom, XCB_ATOM_WINDOW, 0, 1),
      nullptr));
  // The copy below needs four bytes holding one window id; an absent property still gives a reply,
  // with no type.
  if (!property || property->type != XCB_ATOM_WINDOW || property->format != 32 ||
      xcb_get_property_value_length(property.get()) < 4)
    return 0;
  xcb_window_t window = XCB_WINDOW_NONE;
  std::memcpy(&window, xcb_get_property_value(property.get()), sizeof window);
  return window;
}

}  // namespace nuvel::platform::windows
