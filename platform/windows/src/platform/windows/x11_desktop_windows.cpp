/*
 * Reads and changes the desktop's top-level windows by talking to the X server. A public call
 * opens its own connection through connect() and, the window list watch aside, closes it before
 * returning, so calls share no state. Window ids from callers pass through x_window() first, and a
 * missing reply is mostly read as a window that has gone. Changes go to the root window as client
 * messages for the window manager, with plain X requests as the fallback in moving, resizing,
 * closing and activating. They end with sync(), so that the server has them before the connection
 * closes.
 */
#include <poll.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/windows/desktop_windows.hpp"
#include "support/utf8.hpp"

namespace nuvel::platform::windows {
namespace {

// xcb_connect hands back an object even when connecting failed, and that one must be released with
// xcb_disconnect too.
struct ConnectionCloser {
  void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};
// xcb allocates replies and events with malloc, so they are released with free, not delete.
struct ReplyFree {
  void operator()(void* reply) const { std::free(reply); }
};
template <class T>
using Reply = std::unique_ptr<T, ReplyFree>;

// The longest property read, in 32-bit units: a title longer than this is cut anyway.
constexpr std::uint32_t kMaxPropertyUnits = 4096;
// Serves twice: as the state read from a window's WM_STATE property and as the state asked for in
// a WM_CHANGE_STATE message.
constexpr std::uint32_t kIconicState = 3;
// The first value of a _NET_WM_STATE message says whether the states named after it are taken away
// or added.
constexpr std::uint32_t kNetWmStateRemove = 0;
constexpr std::uint32_t kNetWmStateAdd = 1;
// Requests sent "as a pager": window managers carry them out without focus-stealing prevention.
constexpr std::uint32_t kSourcePager = 2;

// One connection with the root window of its default screen.
struct Display {
  // Makes Display movable but not copyable, so one owner closes the connection.
  std::unique_ptr<xcb_connection_t, ConnectionCloser> connection;
  xcb_window_t root = XCB_NONE;

  xcb_connection_t* get() const { return connection.get(); }

  // Creates the atom when it does not exist yet, so XCB_ATOM_NONE comes back only when the request
  // itself failed. Each call costs a round trip.
  xcb_atom_t atom(const char* name) const {
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        get(), xcb_intern_atom(get(), 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  }

  // Reads at most 4096 units, that is 16384 bytes, from the start of the property and leaves it in
  // place. Null means no atom or a refused request, as for a window that has gone. An absent
  // property still gives a reply, with no type and no value, so callers check the type or format.
  Reply<xcb_get_property_reply_t> property(xcb_window_t window, xcb_atom_t name, xcb_atom_t type) const {
    if (name == XCB_ATOM_NONE) return nullptr;
    return Reply<xcb_get_property_reply_t>(xcb_get_property_reply(
        get(), xcb_get_property(get(), 0, window, name, type, 0, kMaxPropertyUnits), nullptr));
  }

  // Reads a property as a list of 32-bit values. An empty list stands alike for an absent
  // property, another type or format, and a window that has gone. The value length is in bytes: 12
  // bytes make 3 values.
  std::vector<std::uint32_t> cardinals(xcb_window_t window, const char* name, xcb_atom_t type) const {
    Reply<xcb_get_property_reply_t> reply = property(window, atom(name), type);
    if (!reply || reply->type != type || reply->format != 32) return {};
    const auto* values = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
    return std::vector<std::uint32_t>(values, values + xcb_get_property_value_length(reply.get()) / 4);
  }

  // Takes a window id in this root property as the sign of an EWMH window manager; it decides
  // between messages and direct requests.
  bool has_window_manager() const {
    return !cardinals(root, "_NET_SUPPORTING_WM_CHECK", XCB_ATOM_WINDOW).empty();
  }

  // A client message to the root window, as EWMH and ICCCM address the window manager.
  void send_to_root(xcb_window_t window, xcb_atom_t type, std::array<std::uint32_t, 5> data) const {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = type;
    std::copy(data.begin(), data.end(), event.data.data32);
    // These two masks make the server hand the event to clients that selected substructure events
    // on the root, as a window manager does.
    xcb_send_event(get(), 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&event));
  }

  // A round trip: everything sent before has been carried out by the server.
  void sync() const { std::free(xcb_get_input_focus_reply(get(), xcb_get_input_focus(get()), nullptr)); }
};

// Gives nothing when the connection failed or the screen is not there. The screens form a list
// that can only be walked: DISPLAY ":0.1" gives screen number 1, hence one step.
std::optional<Display> connect() {
  int screen_number = 0;
  Display display;
  display.connection.reset(xcb_connect(nullptr, &screen_number));
  if (!display.connection || xcb_connection_has_error(display.get())) return std::nullopt;
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(display.get()));
  for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem == 0) return std::nullopt;
  display.root = screens.data->root;
  return display;
}

// X window ids are 32 bits wide; a larger number names no window.
std::optional<xcb_window_t> x_window(std::uint64_t window) {
  // Without the upper bound the cast would cut 0x100000001 down to 1 and address some other
  // window.
  if (window == 0 || window > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<xcb_window_t>(window);
}

// The text as valid UTF-8 of at most kMaxTitleUtf16Units UTF-16 units; Latin-1 bytes when `latin1`.
std::string title_text(std::string_view bytes, bool latin1) {
  std::string out;
  std::size_t units = 0;
  for (std::size_t pos = 0; pos < bytes.size();) {
    // Kept when the decoder finds no code point, so an invalid sequence turns into one replacement
    // character. The loop relies on decoded.length being at least 1 in that case as well.
    char32_t c = 0xFFFD;
    if (latin1) {
      // A Latin-1 byte is its own code point, 0xE9 being U+00E9; the unsigned cast keeps bytes
      // from 0x80 up from turning negative.
      c = static_cast<unsigned char>(bytes[pos]);
      ++pos;
    } else {
      const util::Utf8Decoded decoded = util::decode_utf8_at(bytes, pos);
      if (decoded.code_point) c = *decoded.code_point;
      pos += decoded.length;
    }
    // Code points above U+FFFF take a surrogate pair in UTF-16. With 510 units used, such a
    // character would make 512, so the title ends at 510 and no pair is split.
    const std::size_t needed = c > 0xFFFF ? 2 : 1;
    if (units + needed > kMaxTitleUtf16Units) break;
    units += needed;
    util::append_utf8(out, c);
  }
  return out;
}

std::string window_title(const Display& display, xcb_window_t window) {
  const xcb_atom_t utf8 = display.atom("UTF8_STRING");
  // _NET_WM_NAME comes first because it is defined as UTF-8; the older WM_NAME is read when that
  // one is absent, empty or not made of bytes.
  for (const xcb_atom_t name : {display.atom("_NET_WM_NAME"), xcb_atom_t{XCB_ATOM_WM_NAME}}) {
    Reply<xcb_get_property_reply_t> reply = display.property(window, name, XCB_GET_PROPERTY_TYPE_ANY);
    if (!reply || reply->format != 8 || xcb_get_property_value_length(reply.get()) <= 0) continue;
    const std::string_view bytes(static_cast<const char*>(xcb_get_property_value(reply.get())),
                                 static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
    // Since the property was read with any type, the type it came with picks the decoding:
    // UTF8_STRING as UTF-8, everything else as Latin-1.
    return title_text(bytes, reply->type != utf8);
  }
  return {};
}

// Adds the frame to the client area. A client of 800x600 whose corner lies at (105, 130) on the
// root, with extents 5, 5, 30, 5, gives the corner (100, 100) and the size 810x635. Nothing comes
// back when the window goes away before both replies are in.
std::optional<WindowRect> outer_rect(const Display& display, xcb_window_t window) {
  Reply<xcb_get_geometry_reply_t> geometry(
      xcb_get_geometry_reply(display.get(), xcb_get_geometry(display.get(), window), nullptr));
  // The geometry's own x and y are relative to the parent, which is often the window manager's
  // frame, so the corner is translated to the root.
  Reply<xcb_translate_coordinates_reply_t> origin(xcb_translate_coordinates_reply(
      display.get(), xcb_translate_coordinates(display.get(), window, display.root, 0, 0), nullptr));
  if (!geometry || !origin) return std::nullopt;
  std::vector<std::uint32_t> extents = display.cardinals(window, "_NET_FRAME_EXTENTS", XCB_ATOM_CARDINAL);
  // An absent property becomes four zeros, making the outer rectangle equal to the client's, and
  // the four reads below stay within the list.
  extents.resize(4, 0);  // left, right, top, bottom
  const auto left = static_cast<std::int32_t>(extents[0]);
  const auto right = static_cast<std::int32_t>(extents[1]);
  const auto top = static_cast<std::int32_t>(extents[2]);
  const auto bottom = static_cast<std::int32_t>(extents[3]);
  return WindowRect{origin->dst_x - left, origin->dst_y - top, geometry->width + left + right,
                    geometry->height + top + bottom};
}

// Either sign is enough: the EWMH hidden state, or the ICCCM state for window managers that set
// only that.
bool minimized(const Display& display, xcb_window_t window) {
  const xcb_atom_t hidden = display.atom("_NET_WM_STATE_HIDDEN");
  for (std::uint32_t state : display.cardinals(window, "_NET_WM_STATE", XCB_ATOM_ATOM))
    if (state == hidden) return true;
  const xcb_atom_t wm_state = display.atom("WM_STATE");
  // WM_STATE is the property's type as well as its name, and the state is its first value.
  const std::vector<std::uint32_t> icccm = display.cardinals(window, "WM_STATE", wm_state);
  return !icccm.empty() && icccm[0] == kIconicState;
}

// Viewable means that the window and all its ancestors are mapped, so a client inside an unmapped
// frame does not count.
bool viewable(const Display& display, xcb_window_t window) {
  Reply<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(
      display.get(), xcb_get_window_attributes(display.get(), window), nullptr));
  return attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
}

// The top-level windows, top of the stacking order first.
std::vector<xcb_window_t> stacking_order(const Display& display) {
  // The stacking list runs from bottom to top, hence the reversal: 7, 9, 4 becomes 4, 9, 7.
  for (const char* list : {"_NET_CLIENT_LIST_STACKING", "_NET_CLIENT_LIST"}) {
    std::vector<std::uint32_t> windows = display.cardinals(display.root, list, XCB_ATOM_WINDOW);
    if (!windows.empty()) {
      std::reverse(windows.begin(), windows.end());
      return windows;
    }
  }
  // Reached when both lists are empty, be it for want of a window manager or because it lists no
  // window.
  std::vector<xcb_window_t> windows;
  Reply<xcb_query_tree_reply_t> tree(
      xcb_query_tree_reply(display.get(), xcb_query_tree(display.get(), display.root), nullptr));
  if (!tree) return windows;
  // The array lies inside the reply, so tree must outlive the loop. QueryTree too lists from
  // bottom to top, which is why the loop runs backwards.
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  for (int i = xcb_query_tree_children_length(tree.get()) - 1; i >= 0; --i)
    if (viewable(display, children[i])) windows.push_back(children[i]);
  return windows;
}

}  // namespace

std::uint64_t active_window() {
  std::optional<Display> display = connect();
  if (!display) return 0;
  const std::vector<std::uint32_t> active =
      display->cardinals(display->root, "_NET_ACTIVE_WINDOW", XCB_ATOM_WINDOW);
  // A window manager may also store window 0 to say that nothing is active, which gives the same
  // result as no property.
  return active.empty() ? 0 : active[0];
}

bool is_window(std::uint64_t window) {
  const std::optional<xcb_window_t> id = x_window(window);
  std::optional<Display> display = connect();
  if (!id || !display) return false;
  // For an id that names no window the server answers with an error, which leaves the reply null.
  Reply<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(
      display->get(), xcb_get_window_attributes(display->get(), *id), nullptr));
  return attributes != nullptr;
}

pid_t window_process_id(std::uint64_t window) {
  const std::optional<xcb_window_t> id = x_window(window);
  std::optional<Display> display = connect();
  if (!id || !display) return 0;
  const std::vector<std::uint32_t> pid = display->cardinals(*id, "_NET_WM_PID", XCB_ATOM_CARDINAL);
  // The number is what the client wrote about itself; it is not compared with anything here.
  return pid.empty() ? 0 : static_cast<pid_t>(pid[0]);
}

Result<std::vector<WindowInfo>> list_windows() {
  std::optional<Display> display = connect();
  if (!display) return fail("the X display is unreachable");
  std::vector<WindowInfo> windows;
  for (const xcb_window_t window : stacking_order(*display)) {
    std::string title = window_title(*display, window);
    // Untitled windows are dropped before the further round trips for their rectangle and process.
    if (title.empty()) continue;
    const std::optional<WindowRect> rect = outer_rect(*display, window);
    if (!rect) continue;  // gone meanwhile
    const std::vector<std::uint32_t> pid = display->cardinals(window, "_NET_WM_PID", XCB_ATOM_CARDINAL);
    windows.push_back(
        WindowInfo{window, std::move(title), pid.empty() ? 0 : static_cast<pid_t>(pid[0]), *rect});
  }
  // After a lost connection the remaining windows look untitled and are skipped; this check turns
  // such a shortened list into an error.
  if (xcb_connection_has_error(display->get())) return fail("the X connection was lost");
  return windows;
}

Result<std::vector<WindowInfo>> list_hidden_windows() {
  std::optional<Display> display = connect();
  if (!display) return fail("the X display is unreachable");
  Reply<xcb_query_tree_reply_t> tree(
      xcb_query_tree_reply(display->get(), xcb_query_tree(display->get(), display->root), nullptr));
  if (!tree) return fail("X QueryTree request failed");
  std::vector<WindowInfo> windows;
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  // Managed windows live in their frames; a child of the root itself that is not shown is withdrawn.
  for (int i = xcb_query_tree_children_length(tree.get()) - 1; i >= 0; --i) {
    const xcb_window_t window = children[i];
    // With a window manager this skips its visible frames; without one, the windows that
    // list_windows() reports.
    if (viewable(*display, window)) continue;
    std::string title = window_title(*display, window);
    const std::optional<WindowRect> rect = outer_rect(*display, window);
    if (title.empty() || !rect) continue;
    const std::vector<std::uint32_t> pid = display->cardinals(window, "_NET_WM_PID", XCB_ATOM_CARDINAL);
    windows.push_back(
        WindowInfo{window, std::move(title), pid.empty() ? 0 : static_cast<pid_t>(pid[0]), *rect});
  }
  return windows;
}

// Walks from the top down, so the first hit is the one the user sees at that point.
std::uint64_t window_at(std::int32_t x, std::int32_t y) {
  std::optional<Display> display = connect();
  if (!display) return 0;
  for (const xcb_window_t window : stacking_order(*display)) {
    if (!viewable(*display, window) || minimized(*display, window)) continue;
    const std::optional<WindowRect> rect = outer_rect(*display, window);
    // The right and bottom edges are outside: x 100 with width 50 holds 100 to 149. The sums are
    // made in 64 bits, so they cannot overflow.
    if (rect && x >= rect->x && y >= rect->y &&
        static_cast<std::int64_t>(x) < std::int64_t{rect->x} + rect->width &&
        static_cast<std::int64_t>(y) < std::int64_t{rect->y} + rect->height)
      return window;
  }
  return 0;
}

Result<WindowRect> window_rect(std::uint64_t window) {
  const std::optional<xcb_window_t> id = x_window(window);
  std::optional<Display> display = connect();
  if (!display) return fail("the X display is unreachable");
  // An id of 0 or one too large for X is reported like a window that has gone.
  const std::optional<WindowRect> rect = id ? outer_rect(*display, *id) : std::nullopt;
  if (!rect) return fail("the window no longer exists");
  return *rect;
}

namespace {

// _NET_MOVERESIZE_WINDOW with north-west gravity, whose x and y place the outer frame's corner and whose
// width and height are the client's; ConfigureWindow without a window manager.
Result<void> configure(std::uint64_t window, std::optional<std::pair<std::int32_t, std::int32_t>> position,
                       std::optional<std::pair<std::int32_t, std::int32_t>> outer_size) {
  const std::optional<xcb_window_t> id = x_window(window);
  std::optional<Display> display = connect();
  if (!display) return fail("the X display is unreachable");
  const std::optional<WindowRect> rect = id ? outer_rect(*display, *id) : std::nullopt;
  // The client's own size is needed beside the outer rectangle: their difference is the size of
  // the frame.
  Reply<xcb_get_geometry_reply_t> geometry(
      id ? xcb_get_geometry_reply(display->get(), xcb_get_geometry(display->get(), *id), nullptr) : nullptr);
  if (!rect || !geometry) return fail("the window no longer exists");
  std::int32_t client_width = geometry->width;
  std::int32_t client_height = geometry->height;
  // X holds window positions in signed 16-bit fields, so a larger number could not arrive intact.
  if (position && (position->first < INT16_MIN || position->first > INT16_MAX ||
                   position->second < INT16_MIN || position->second > INT16_MAX))
    return fail("the position (" + std::to_string(position->first) + ", " + std::to_string(position->second) +
                ") is outside the X coordinate range");
  if (outer_size) {
    // Takes the frame off the wanted outer size. With an outer 810x635 around a client of 800x600
    // the frame takes 10x35, so a wanted 1000x700 becomes a client of 990x665.
    client_width = outer_size->first - (rect->width - geometry->width);
    client_height = outer_size->second - (rect->height - geometry->height);
    // X refuses a width or height of zero, and a wanted size smaller than the frame would come out
    // negative.
    if (client_width < 1 || client_height < 1 || client_width > INT16_MAX || client_height > INT16_MAX)
      return fail("the size " + std::to_string(outer_size->first) + "x" + std::to_string(outer_size->second) +
                  " is outside the X size range");
  }
  if (display->has_window_manager()) {
    // Bits 8 to 11 mark which of x, y, width and height count, and the source starts at bit 12. A
    // move gives 0x2301, a resize 0x2C01; values without their bit are mere fillers.
    std::uint32_t flags = 1;  // NorthWestGravity
    if (position) flags |= (1u << 8) | (1u << 9);
    if (outer_size) flags |= (1u << 10) | (1u << 11);
    flags |= kSourcePager << 12;
    display->send_to_root(
        *id, display->atom("_NET_MOVERESIZE_WINDOW"),
        {flags, static_cast<std::uint32_t>(position ? position->first : 0),
         static_cast<std::uint32_t>(position ? position->second : 0),
         static_cast<std::uint32_t>(client_width), static_cast<std::uint32_t>(client_height)});
  } else {
    std::uint16_t mask = 0;
    // ConfigureWindow takes one value for each mask bit set, in the order of the bits: x, y,
    // width, height. The pushes must keep that order.
    std::vector<std::uint32_t> values;
    if (position) {
      mask |= XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y;
      values.push_back(static_cast<std::uint32_t>(position->first));
      values.push_back(static_cast<std::uint32_t>(position->second));
    }
    if (outer_size) {
      mask |= XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT;
      values.push_back(static_cast<std::uint32_t>(client_width));
      values.push_back(static_cast<std::uint32_t>(client_height));
    }
    xcb_configure_window(display->get(), *id, mask, values.data());
  }
  display->sync();
  // Success means that the server took the request; whether the window manager followed it is not
  // looked at.
  if (xcb_connection_has_error(display->get())) return fail("the X connection was lost");
  return {};
}

}  // namespace

Result<void> move_window(std::uint64_t window, std::int32_t x, std::int32_t y) {
  return configure(window, std::pair{x, y}, std::nullopt);
}

Result<void> resize_window(std::uint64_t window, std::int32_t width, std::int32_t height) {
  return configure(window, std::nullopt, std::pair{width, height});
}

Result<void> close_window(std::uint64_t window) {
  const std::optional<xcb_window_t> id = x_window(window);
  std::optional<Display> display = connect();
  if (!display) return fail("the X display is unreachable");
  if (!id) return fail("the window no longer exists");
  if (display->has_window_manager()) {
    display->send_to_root(*id, display->atom("_NET_CLOSE_WINDOW"), {XCB_CURRENT_TIME, kSourcePager, 0, 0, 0});
  } else {
    // Without a window manager the message goes straight to the window. The empty event mask makes
    // the server deliver it to the client that created the window.
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = *id;
    event.type = display->atom("WM_PROTOCOLS");
    event.data.data32[0] = display->atom("WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(display->get(), 0, *id, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
  }
  display->sync();
  if (xcb_connection_has_error(display->get())) return fail("the X connection was lost");
  return {};
}

// Reports nothing back: a bad id or an unreachable display simply ends the call.
void show_window(std::uint64_t window, ShowCommand command) {
  const std::optional<xcb_window_t> id = x_window(window);
  std::optional<Display> display = connect();
  if (!id || !display) return;
  const xcb_atom_t state = display->atom("_NET_WM_STATE");
  const xcb_atom_t vertical = display->atom("_NET_WM_STATE_MAXIMIZED_VERT");
  const xcb_atom_t horizontal = display->atom("_NET_WM_STATE_MAXIMIZED_HORZ");
  switch (command) {
    case ShowCommand::minimize:
      display->send_to_root(*id, display->atom("WM_CHANGE_STATE"), {kIconicState, 0, 0, 0, 0});
      break;
    case ShowCommand::maximize:
      // Both directions travel in one message, so the window manager can change them in a single
      // step.
      display->send_to_root(*id, state, {kNetWmStateAdd, vertical, horizontal, kSourcePager, 0});
      break;
    // One call does one of two things. A window that is not viewable is only mapped and no
    // maximised state is removed; that takes another call once the window is viewable.
    case ShowCommand::restore:
      // A client leaves the iconic or withdrawn state by mapping its window again (ICCCM).
      if (!viewable(*display, *id))
        xcb_map_window(display->get(), *id);
      else
        display->send_to_root(*id, state, {kNetWmStateRemove, vertical, horizontal, kSourcePager, 0});
      break;
  }
  display->sync();
}

void request_activation(std::uint64_t window) {
  const std::optional<xcb_window_t> id = x_window(window);
  std::optional<Display> display = connect();
  if (!id || !display) return;
  if (display->has_window_manager()) {
    // The message also names the window active now, 0 if none, which EWMH lets the window manager
    // weigh in its decision.
    const std::vector<std::uint32_t> active =
        display->cardinals(display->root, "_NET_ACTIVE_WINDOW", XCB_ATOM_WINDOW);
    display->send_to_root(*id, display->atom("_NET_ACTIVE_WINDOW"),
                          {kSourcePager, XCB_CURRENT_TIME, active.empty() ? 0 : active[0], 0, 0});
  } else {
    // The window is mapped before it gets the focus because X refuses the focus to a window that
    // is not viewable.
    const std::uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_map_window(display->get(), *id);
    xcb_configure_window(display->get(), *id, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    xcb_set_input_focus(display->get(), XCB_INPUT_FOCUS_POINTER_ROOT, *id, XCB_CURRENT_TIME);
  }
  display->sync();
}

void keep_above(std::uint64_t window) {
  const std::optional<xcb_window_t> id = x_window(window);
  std::optional<Display> display = connect();
  if (!id || !display) return;
  // A state message has room for two states; the 0 leaves the second unused.
  display->send_to_root(*id, display->atom("_NET_WM_STATE"),
                        {kNetWmStateAdd, display->atom("_NET_WM_STATE_ABOVE"), 0, kSourcePager, 0});
  display->sync();
}

// False also for a bad id or an unreachable display, whereas is_cloaked() answers true in those
// cases.
bool is_minimized(std::uint64_t window) {
  const std::optional<xcb_window_t> id = x_window(window);
  std::optional<Display> display = connect();
  return id && display && minimized(*display, *id);
}

bool is_viewable(std::uint64_t window) {
  const std::optional<xcb_window_t> id = x_window(window);
  std::optional<Display> display = connect();
  return id && display && viewable(*display, *id);
}

bool is_cloaked(std::uint64_t window) {
  const std::optional<xcb_window_t> id = x_window(window);
  std::optional<Display> display = connect();
  return !id || !display || minimized(*display, *id) || !viewable(*display, *id);
}

bool answers_ping(std::uint64_t window, std::chrono::milliseconds limit) {
  const std::optional<xcb_window_t> id = x_window(window);
  std::optional<Display> display = connect();
  if (!id || !display) return false;
  // Asked first because a window that has gone lists no protocols either and would otherwise pass
  // for a client that cannot be asked.
  Reply<xcb_get_window_attributes_reply_t> alive(xcb_get_window_attributes_reply(
      display->get(), xcb_get_window_attributes(display->get(), *id), nullptr));
  if (!alive) return false;
  const xcb_atom_t protocols = display->atom("WM_PROTOCOLS");
  const xcb_atom_t ping = display->atom("_NET_WM_PING");
  const std::vector<std::uint32_t> listed = display->cardinals(*id, "WM_PROTOCOLS", XCB_ATOM_ATOM);
  if (ping == XCB_ATOM_NONE || std::find(listed.begin(), listed.end(), ping) == listed.end()) return true;
  // The client answers by sending the message back to the root window, where this connection listens.
  // Clients address the answer to different masks there (Qt to StructureNotify, others to
  // SubstructureNotify, each with SubstructureRedirect, which only the window manager may select): both.
  const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  // Selected before the ping is sent, so that a quick answer is not missed.
  xcb_change_window_attributes(display->get(), display->root, XCB_CW_EVENT_MASK, &mask);
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = *id;
  event.type = protocols;
  event.data.data32[0] = ping;
  event.data.data32[1] = XCB_CURRENT_TIME;
  // The answer comes back addressed to the root, so this copy of the id is what ties it to the
  // window asked about.
  event.data.data32[2] = *id;
  xcb_send_event(display->get(), 0, *id, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
  xcb_flush(display->get());
  // A fixed end point: unrelated events wake the loop but do not lengthen the wait.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The queue is emptied before poll() because xcb may already have read events from the socket,
    // and the descriptor would then stay quiet.
    while (xcb_generic_event_t* raw = xcb_poll_for_event(display->get())) {
      Reply<xcb_generic_event_t> next(raw);
      // The top bit marks events sent by a client, as this answer is, and has to be masked off
      // before comparing.
      if ((next->response_type & 0x7f) != XCB_CLIENT_MESSAGE) continue;
      const auto* answer = reinterpret_cast<const xcb_client_message_event_t*>(next.get());
      if (answer->type == protocols && answer->data.data32[0] == ping && answer->data.data32[2] == *id)
        return true;
    }
    // The descriptor of a broken connection can stay readable, so without this check the loop
    // could spin until the deadline.
    if (xcb_connection_has_error(display->get())) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Less than a whole millisecond counts as none, so poll() is not called with 0 or with a
    // negative number, which would wait forever.
    if (left.count() <= 0) return false;
    // The result of poll() is not needed: news, time-out and interruption all lead back to the
    // checks above.
    pollfd readable{xcb_get_file_descriptor(display->get()), POLLIN, 0};
    (void)::poll(&readable, 1, static_cast<int>(left.count()));
  }
}

namespace {

// Everything of the root's substructure and properties that tells of a new, shown or restacked window.
constexpr std::uint32_t kWindowListEvents =
    XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;

// Unmapping and destroying do not count by themselves; a window that goes away shows through the
// change of the window list property on the root.
bool tells_of_windows(const xcb_generic_event_t& event) {
  switch (event.response_type & 0x7f) {
    case XCB_PROPERTY_NOTIFY:
    case XCB_MAP_NOTIFY:
    case XCB_CREATE_NOTIFY:
      return true;
    default:
      return false;
  }
}

// Owns the connection on which watch_window_list() has already selected the root's events; it
// selects none itself.
class X11WindowListWatch final : public WindowListWatch {
 public:
  explicit X11WindowListWatch(Display display) : display_(std::move(display)) {}
  int descriptor() const override { return xcb_get_file_descriptor(display_.get()); }
  bool take_change() override {
    bool changed = false;
    // Reads until nothing is left, even after a hit: events left in xcb's queue would not make the
    // descriptor readable again.
    while (xcb_generic_event_t* raw = xcb_poll_for_event(display_.get())) {
      Reply<xcb_generic_event_t> event(raw);
      changed = tells_of_windows(*event) || changed;
    }
    return changed;
  }

 private:
  Display display_;
};

}  // namespace

Result<std::unique_ptr<WindowListWatch>> watch_window_list() {
  std::optional<Display> display = connect();
  if (!display) return fail("the X display is unreachable");
  xcb_change_window_attributes(display->get(), display->root, XCB_CW_EVENT_MASK, &kWindowListEvents);
  // Listening once this returns: a window mapped after it is news.
  display->sync();
  // The event selection belongs to this connection, so the watch has to take over the same one.
  return std::unique_ptr<WindowListWatch>(std::make_unique<X11WindowListWatch>(std::move(*display)));
}

Result<void> watch_application_windows(const std::function<void()>& on_change) {
  std::optional<Display> display = connect();
  if (!display) return fail("the X display is unreachable");
  // Other clients may watch the root for the same events: only redirection is exclusive in X.
  xcb_change_window_attributes(display->get(), display->root, XCB_CW_EVENT_MASK, &kWindowListEvents);
  // Requests wait in xcb's buffer; unless this one is pushed out, the loop could wait for events
  // the server was not asked to send.
  xcb_flush(display->get());
  // Returns null once the connection breaks, which is the way out of the loop and counts as
  // success. Events are not merged: on_change runs once for each that matters, and later ones
  // queue while it runs.
  while (xcb_generic_event_t* raw = xcb_wait_for_event(display->get())) {
    Reply<xcb_generic_event_t> event(raw);
    if (tells_of_windows(*event)) on_change();
  }
  return {};
}

}  // namespace nuvel::platform::windows
