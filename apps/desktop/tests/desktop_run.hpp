// Running the desktop program, or its start-up probe, in tests on the private test display as a user's
// session would: private application, runtime and temporary folders for each run (so that runs never meet
// each other's single-instance lock, activation socket or log), the log it leaves, and a connection to
// the display that finds the program's windows, reads their titles and closes them as a window manager
// would. Header-only; any thread, one Display per thread.
#pragma once

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QString>
#include <QUrl>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "log_file_lines.hpp"
#include "testing/build_paths.hpp"
#include "testing/child_process.hpp"
#include "testing/temp_dir.hpp"

namespace nuvel::desktop {

inline constexpr std::chrono::seconds kStartTimeout{60};

// What a user's session gives the program: the test display and private application folders.
struct DesktopRun {
  DesktopRun() {
    std::filesystem::create_directories(runtime_dir());
    std::filesystem::permissions(runtime_dir(), std::filesystem::perms::owner_all);
    std::filesystem::create_directories(temp_dir());
  }

  ::nuvel::testing::TempDir home = ::nuvel::testing::TempDir::create("nuvel-desktop-run").value();

  std::filesystem::path local() const { return home / "local"; }
  std::filesystem::path log_path() const { return local() / "Nuvel/logs/nuvel-desktop.log"; }

  std::filesystem::path runtime_dir() const { return home / "runtime"; }
  std::filesystem::path temp_dir() const { return home / "tmp"; }

  ::nuvel::testing::ChildOptions options(const std::filesystem::path& program,
                                         std::vector<std::string> arguments = {}) const {
    ::nuvel::testing::ChildOptions options;
    options.program = program;
    options.arguments = std::move(arguments);
    options.environment = {{"QT_QPA_PLATFORM", "xcb"},          {"APPDATA", (home / "roaming").string()},
                           {"LOCALAPPDATA", local().string()},  {"XDG_RUNTIME_DIR", runtime_dir().string()},
                           {"TMPDIR", temp_dir().string()},     {"NUVEL_INSTANCE_NAMESPACE", std::nullopt},
                           {"NUVEL_QT_LOG_FILE", std::nullopt}, {"QSG_RENDER_LOOP", std::nullopt}};
    // A second start waits for the primary's acknowledgement as long as a test waits for anything: a
    // primary still drawing its first frames on a loaded machine answers after the user's window.
    options.environment["NUVEL_TEST_ACTIVATION_REPLY_MS"] =
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(kStartTimeout).count());
    // Under the sanitizer run the program's leak check is off: its window draws through the GL driver's
    // shader compiler, which registers the frames of the code it makes with a malloc made while the unwinder
    // holds its lock, so the full-stack unwinding that the driver's own leak at exit needs to be suppressed
    // deadlocks the program, and the fast unwinder stops inside the driver. The documents it draws are
    // leak-checked by the offscreen QML tests.
    if (const char* leak_options = std::getenv("LSAN_OPTIONS"); leak_options != nullptr && *leak_options)
      options.environment["LSAN_OPTIONS"] = std::string(leak_options) + ":detect_leaks=0";
    // The log handler keeps Qt off standard error; what comes there (a sanitizer's report) is shown.
    options.capture_stderr = true;
    return options;
  }

  // What a program that ended otherwise than expected left behind: its standard error (a sanitizer's or
  // Qt's fatal report) and the end of its log, for the failure message.
  std::string ending_of(::nuvel::testing::ChildProcess& program) const {
    std::string told =
        "standard error:\n" + program.read_stderr_to_end(std::chrono::seconds(10)).value_or("");
    const std::vector<std::string> lines = log_file_lines(log_path());
    told += "\nlog's end:\n";
    for (std::size_t i = lines.size() > 30 ? lines.size() - 30 : 0; i < lines.size(); ++i)
      told += lines[i] + "\n";
    return told;
  }

  std::vector<LogLine> log() const {
    std::vector<LogLine> lines;
    for (const std::string& text : log_file_lines(log_path())) {
      auto line = parse_log_line(text);
      EXPECT_TRUE(line) << line.error().message;
      if (line) lines.push_back(*line);
    }
    return lines;
  }
};

// The probe's --root argument for a document of tests/qml/.
inline std::string qml_fixture(const char* name) {
  return "--root=" +
         QUrl::fromLocalFile(QString::fromLatin1(::nuvel::testing::build_paths::kSourceDir) +
                             QStringLiteral("/apps/desktop/tests/qml/") + QString::fromLatin1(name))
             .toString()
             .toStdString();
}

// The output of one of the display's command-line tools (xprop, xwininfo, xrandr, xdotool, import), which
// must end well.
inline std::string tool(const std::string& program, std::vector<std::string> arguments) {
  using namespace std::chrono_literals;
  ::nuvel::testing::ChildOptions options;
  options.program = std::filesystem::path("/usr/bin") / program;
  options.arguments = std::move(arguments);
  auto child = ::nuvel::testing::ChildProcess::start(options);
  if (!child) {
    ADD_FAILURE() << program << ": " << child.error().message;
    return {};
  }
  std::optional<std::string> output = child->read_to_end(30s);
  const std::optional<::nuvel::testing::ExitStatus> status = child->wait_exit(30s);
  EXPECT_EQ(status, ::nuvel::testing::ExitStatus::exited(0)) << program;
  return output.value_or("");
}

// Moves the pointer to a point of the root window and returns once the server has moved it. xdotool's
// `--sync` waits for the pointer to leave the place it stood at, so a move to where it already stands would
// wait out xdotool's 15 s limit: that move is left out.
inline void pointer_to(long x, long y) {
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  bool there = false;
  if (xcb_connection_has_error(connection) == 0) {
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    xcb_query_pointer_reply_t* at =
        xcb_query_pointer_reply(connection, xcb_query_pointer(connection, root), nullptr);
    there = at != nullptr && at->root_x == x && at->root_y == y;
    std::free(at);
  }
  xcb_disconnect(connection);
  if (!there) tool("xdotool", {"mousemove", "--sync", std::to_string(x), std::to_string(y)});
}

// The test display's connection, for finding the program's windows, reading their titles and places,
// moving the pointer, and asking a window to close as a window manager would.
class DisplayConnection {
 public:
  DisplayConnection() : connection_(xcb_connect(nullptr, nullptr)) {}
  ~DisplayConnection() { xcb_disconnect(connection_); }
  DisplayConnection(const DisplayConnection&) = delete;
  DisplayConnection& operator=(const DisplayConnection&) = delete;
  bool ok() const { return xcb_connection_has_error(connection_) == 0; }

  xcb_atom_t atom(const char* name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
        nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return atom;
  }

  // A viewable top-level window whose _NET_WM_PID is `pid`: a child of the root, or with a window manager
  // (which reparents each client into a frame of its own) a child of a frame.
  std::optional<xcb_window_t> mapped_window_of(pid_t pid) {
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    for (const xcb_window_t top : children_of(screen->root)) {
      if (is_viewable_of(top, pid)) return top;
      for (const xcb_window_t inner : children_of(top))
        if (is_viewable_of(inner, pid)) return inner;
    }
    return std::nullopt;
  }

  std::vector<xcb_window_t> children_of(xcb_window_t window) {
    xcb_query_tree_reply_t* tree =
        xcb_query_tree_reply(connection_, xcb_query_tree(connection_, window), nullptr);
    if (!tree) return {};
    const xcb_window_t* children = xcb_query_tree_children(tree);
    std::vector<xcb_window_t> found(children, children + xcb_query_tree_children_length(tree));
    std::free(tree);
    return found;
  }

  bool is_viewable_of(xcb_window_t window, pid_t pid) {
    xcb_get_property_reply_t* property = xcb_get_property_reply(
        connection_, xcb_get_property(connection_, 0, window, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 0, 1),
        nullptr);
    const bool same_pid = property && xcb_get_property_value_length(property) == 4 &&
                          *static_cast<const std::uint32_t*>(xcb_get_property_value(property)) ==
                              static_cast<std::uint32_t>(pid);
    std::free(property);
    if (!same_pid) return false;
    xcb_get_window_attributes_reply_t* attributes =
        xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, window), nullptr);
    const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(attributes);
    return viewable;
  }

  std::optional<xcb_window_t> wait_for_window(::nuvel::testing::ChildProcess& program) {
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto window = mapped_window_of(program.pid())) return window;
      // It ended instead of showing a window.
      if (program.wait_exit(std::chrono::milliseconds(50))) return std::nullopt;
    }
    return std::nullopt;
  }

  // The window's _NET_WM_NAME.
  std::string title_of(xcb_window_t window) {
    xcb_get_property_reply_t* property = xcb_get_property_reply(
        connection_,
        xcb_get_property(connection_, 0, window, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 0, 1024),
        nullptr);
    std::string title;
    if (property) {
      title.assign(static_cast<const char*>(xcb_get_property_value(property)),
                   static_cast<std::size_t>(xcb_get_property_value_length(property)));
    }
    std::free(property);
    return title;
  }

  struct Place {
    std::int16_t x, y;  // of the top-left corner, on the root window
    std::uint16_t width, height;
  };
  std::optional<Place> place_of(xcb_window_t window) {
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    xcb_get_geometry_reply_t* geometry =
        xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), nullptr);
    xcb_translate_coordinates_reply_t* origin = xcb_translate_coordinates_reply(
        connection_, xcb_translate_coordinates(connection_, window, screen->root, 0, 0), nullptr);
    std::optional<Place> place;
    if (geometry && origin) place = Place{origin->dst_x, origin->dst_y, geometry->width, geometry->height};
    std::free(geometry);
    std::free(origin);
    return place;
  }

  // Moves the pointer to a point of the root window and waits until the server has done it.
  void move_pointer_to(std::int16_t x, std::int16_t y) {
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    xcb_warp_pointer(connection_, XCB_WINDOW_NONE, screen->root, 0, 0, 0, 0, x, y);
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
  }

  // The WM_DELETE_WINDOW message of the window's close button.
  void request_close(xcb_window_t window) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = atom("WM_PROTOCOLS");
    event.data.data32[0] = atom("WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(connection_, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    xcb_flush(connection_);
  }

 private:
  xcb_connection_t* connection_;
};

// Waits for the program's "Nuvel Launcher" warning box and closes it as the user would, until the program
// ends; false when it showed another window or did not end. The request is repeated: one that arrives
// while the box is still being set up on the display is not seen as the user's.
inline bool close_launcher_warning(DisplayConnection& display, ::nuvel::testing::ChildProcess& program) {
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  bool seen = false;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::optional<xcb_window_t> box = display.wait_for_window(program);
    if (!box) return seen && program.wait_exit(std::chrono::milliseconds(0)).has_value();
    seen = true;
    const std::string title = display.title_of(*box);
    if (title != "Nuvel Launcher") {
      ADD_FAILURE() << "a window titled " << title;
      return false;
    }
    display.request_close(*box);
    if (program.wait_exit(std::chrono::milliseconds(250))) return true;
  }
  return false;
}

}  // namespace nuvel::desktop
