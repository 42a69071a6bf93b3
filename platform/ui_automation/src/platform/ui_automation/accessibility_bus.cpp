/*
 * Looks for the accessibility bus in three places, the environment, the X root window and the
 * launcher on the session bus, and stops at the first that yields an address. That address is
 * handed out only after a short-lived private connection to it has had its Hello answered. One
 * deadline, fixed on entry, is passed down through join() to call(), so the time one D-Bus step
 * takes is gone for the next. Failures travel up as Result errors, and the outer steps add which
 * party was silent.
 */
#include "platform/ui_automation/accessibility_bus.hpp"

#include <dbus/dbus.h>
#include <sys/stat.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

namespace nuvel::platform::ui_automation {
namespace {

constexpr std::string_view kAddressProperty = "AT_SPI_BUS";
// X counts the length of a property request in 32-bit units, so 1024 * 4 = 4096 bytes; a longer
// property would arrive cut at that point.
constexpr std::uint32_t kMaxAddressWords = 1024;  // 4 KiB of address text

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  // A variable set to nothing counts as unset, so the search moves on to the next source instead
  // of joining an empty address.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

class DbusError {
 public:
  // libdbus requires an initialised error before it writes one; the destructor frees its strings,
  // which is why copies are forbidden.
  DbusError() { dbus_error_init(&error_); }
  DbusError(const DbusError&) = delete;
  DbusError& operator=(const DbusError&) = delete;
  ~DbusError() { dbus_error_free(&error_); }
  DBusError* get() { return &error_; }
  std::string text() const {
    return dbus_error_is_set(&error_) && error_.message ? error_.message : "no reply";
  }

 private:
  DBusError error_;
};

// A private connection must be closed by its owner before the last reference goes; dropping the
// reference alone is not enough for libdbus.
struct ConnectionClose {
  void operator()(DBusConnection* connection) const {
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
  }
};
using Connection = std::unique_ptr<DBusConnection, ConnectionClose>;

struct MessageUnref {
  void operator()(DBusMessage* message) const { dbus_message_unref(message); }
};
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

using Clock = std::chrono::steady_clock;

// What is left until `deadline`, as libdbus takes it: at least a millisecond, so that a step whose time is
// up still fails as a time-out rather than waiting without a bound.
int milliseconds_left(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // With 2500 ms left this gives 2500; 300 ms past the deadline, -300 becomes 1; two minutes are
  // cut to 60000. A raw -1 would ask libdbus for its default time-out.
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 1, 60'000));
}

// Owns the request until it returns, and hands the reply to the caller. An error reply from the
// peer also comes back as null with the error set, so a non-null reply is a normal answer.
Result<Message> call(DBusConnection* connection, Message message, Clock::time_point deadline) {
  // Callers pass a freshly built message without checking it and rely on this test.
  if (!message) return fail("out of memory");
  DbusError error;
  DBusMessage* reply = dbus_connection_send_with_reply_and_block(connection, message.get(),
                                                                 milliseconds_left(deadline), error.get());
  if (reply == nullptr) return fail(error.text());
  return Message(reply);
}

// A private connection that has said Hello by the deadline: a bus that is there and serving. (The
// library's own registration waits for the default 25 seconds, which a stopped bus would cost it.)
Result<Connection> join(const std::string& address, Clock::time_point deadline) {
  DbusError error;
  Connection connection(dbus_connection_open_private(address.c_str(), error.get()));
  if (!connection) return fail(error.text());
  dbus_connection_set_exit_on_disconnect(connection.get(), FALSE);
  // Hello has to be the first message on a bus connection; the bus serves no other request, such
  // as the later GetAddress, until it has been sent.
  Result<Message> hello = call(
      connection.get(),
      Message(dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "Hello")),
      deadline);
  if (!hello) return fail(hello.error().message);
  return connection;
}

std::optional<std::string> session_bus_address() {
  if (auto address = environment("DBUS_SESSION_BUS_ADDRESS")) return address;
  const std::optional<std::string> runtime = environment("XDG_RUNTIME_DIR");
  struct stat info {};
  // A socket file only shows that a bus may be there; whether it is served is left to join().
  if (!runtime || ::stat((*runtime + "/bus").c_str(), &info) != 0 || !S_ISSOCK(info.st_mode))
    return std::nullopt;
  return "unix:path=" + *runtime + "/bus";
}

// The address the bus launcher published on the X root window, if any.
std::optional<std::string> address_on_display() {
  if (!environment("DISPLAY") || environment("WAYLAND_DISPLAY")) return std::nullopt;
  int screen_number = 0;
  xcb_connection_t* connection = xcb_connect(nullptr, &screen_number);
  std::optional<std::string> address;
  // xcb_connect returns an object even when it fails, so the error state is what is tested, and
  // the disconnect below is due on both paths.
  if (!xcb_connection_has_error(connection)) {
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    // For a display ":0.1" screen_number is 1 and the iterator moves once. If there are fewer
    // screens, rem reaches 0 and the test below keeps screens.data from being read.
    for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
        connection,
        xcb_intern_atom(connection, 1, static_cast<std::uint16_t>(kAddressProperty.size()),
                        kAddressProperty.data()),
        nullptr);
    if (screens.rem > 0 && atom && atom->atom != XCB_ATOM_NONE) {
      xcb_get_property_reply_t* reply =
          xcb_get_property_reply(connection,
                                 xcb_get_property(connection, 0, screens.data->root, atom->atom,
                                                  XCB_ATOM_STRING, 0, kMaxAddressWords),
                                 nullptr);
      // The property value carries no terminating zero, so the string is built from its length.
      if (reply && xcb_get_property_value_length(reply) > 0)
        address.emplace(static_cast<const char*>(xcb_get_property_value(reply)),
                        static_cast<std::size_t>(xcb_get_property_value_length(reply)));
      std::free(reply);
    }
    std::free(atom);
  }
  xcb_disconnect(connection);
  return address;
}

Result<std::string> address_from_launcher(Clock::time_point deadline) {
  const std::optional<std::string> session = session_bus_address();
  if (!session) return fail("no session bus");
  Result<Connection> connection = join(*session, deadline);
  if (!connection) return fail("the session bus did not answer: " + connection.error().message);
  Result<Message> reply = call(
      connection->get(),
      Message(dbus_message_new_method_call("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress")),
      deadline);
  if (!reply) return fail("the bus launcher did not answer: " + reply.error().message);
  const char* address = nullptr;
  DbusError error;
  if (!dbus_message_get_args(reply->get(), error.get(), DBUS_TYPE_STRING, &address, DBUS_TYPE_INVALID) ||
      address == nullptr || *address == '\0')
    return fail("the bus launcher gave no address");
  // The text points into the reply message, so it is copied out before the reply is released.
  return std::string(address);
}

}  // namespace

Result<std::string> find_accessibility_bus(std::chrono::milliseconds patience) {
  const Clock::time_point deadline = Clock::now() + patience;
  std::optional<std::string> address = environment("AT_SPI_BUS_ADDRESS");
  if (!address) address = address_on_display();
  if (!address) {
    Result<std::string> published = address_from_launcher(deadline);
    if (!published) return published.error();
    address = std::move(*published);
  }
  // The first source that gave an address is final: if AT_SPI_BUS_ADDRESS names a dead bus, the
  // search fails here and does not go on to the root window or the launcher.
  Result<Connection> bus = join(*address, deadline);
  if (!bus) return fail("the accessibility bus did not answer: " + bus.error().message);
  return *address;
}

}  // namespace nuvel::platform::ui_automation
