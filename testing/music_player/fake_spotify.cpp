// A stand-in for the music app in tests, built as an executable named "spotify" so that the runtime takes
// its processes for the app's: it owns the MPRIS name org.mpris.MediaPlayer2.spotify on the session bus
// and answers as a small player whose state the commands change, and on request plays silence into the
// sound server (its audio session) and shows a top-level window (its main window). Every call it receives
// is appended to the log file, one line each ("Pause", "SetPosition /track/1 0", "Seek -5000000"). It
// writes "ready" on standard output once it can be reached, and runs until it is killed.
//
// Options: --log PATH, --title T, --artist A (repeatable), --album A, --length-ms N, --position-ms N,
// --status Playing|Paused|Stopped, --next-title T (repeatable), --refuse METHOD (repeatable: the method
// answers with an error), --no-seek, --no-track-id, --audio, --window.
#include <pulse/error.h>
#include <pulse/simple.h>
#include <sdbus-c++/sdbus-c++.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* kPlayer = "org.mpris.MediaPlayer2.Player";
constexpr const char* kRoot = "org.mpris.MediaPlayer2";
constexpr const char* kTrackPath = "/track/1";

struct Options {
  std::string log;
  std::string title;
  std::vector<std::string> artists;
  std::string album;
  std::int64_t length_us = 0;
  std::int64_t position_us = 0;
  std::string status = "Playing";
  std::vector<std::string> next_titles;
  std::set<std::string> refused;
  bool can_seek = true;
  bool track_id = true;
  bool audio = false;
  bool window = false;
};

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    const auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    if (flag == "--log")
      options.log = value();
    else if (flag == "--title")
      options.title = value();
    else if (flag == "--artist")
      options.artists.push_back(value());
    else if (flag == "--album")
      options.album = value();
    else if (flag == "--length-ms")
      options.length_us = std::stoll(value()) * 1000;
    else if (flag == "--position-ms")
      options.position_us = std::stoll(value()) * 1000;
    else if (flag == "--status")
      options.status = value();
    else if (flag == "--next-title")
      options.next_titles.push_back(value());
    else if (flag == "--refuse")
      options.refused.insert(value());
    else if (flag == "--no-seek")
      options.can_seek = false;
    else if (flag == "--no-track-id")
      options.track_id = false;
    else if (flag == "--audio")
      options.audio = true;
    else if (flag == "--window")
      options.window = true;
  }
  return options;
}

// The test sound server's speaker format (scripts/services/pulseaudio.sh): a stream of another rate could
// make the server switch the shared sink's rate under the other tests that use it.
constexpr std::uint32_t kStreamRate = 24000;
constexpr std::uint8_t kStreamChannels = 1;

// A playback stream on the default sink: the app's audio session, kept active by silence written for as
// long as the process lives.
pa_simple* open_audio() {
  const pa_sample_spec format{PA_SAMPLE_S16LE, kStreamRate, kStreamChannels};
  int error = 0;
  pa_simple* stream = pa_simple_new(nullptr, "spotify", PA_STREAM_PLAYBACK, nullptr, "music", &format, nullptr,
                                    nullptr, &error);
  if (!stream) std::cerr << "fake spotify: no sound server: " << pa_strerror(error) << "\n";
  return stream;
}

void play_silence(pa_simple* stream) {
  std::array<char, kStreamRate * kStreamChannels * 2 / 50> silence{};  // 20 ms
  int error = 0;
  while (pa_simple_write(stream, silence.data(), silence.size(), &error) >= 0) {
  }
}

// A titled top-level window that names this process; the connection stays open for the process's life.
xcb_connection_t* show_window() {
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(connection)) return nullptr;
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
  const xcb_window_t window = xcb_generate_id(connection);
  const std::uint32_t values[] = {screen->white_pixel};
  xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, 40, 40, 640, 480, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL, values);
  const auto atom = [&](const char* name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
        nullptr);
    const xcb_atom_t out = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return out;
  };
  const std::string title = "Spotify";
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                      static_cast<std::uint32_t>(title.size()), title.data());
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8,
                      static_cast<std::uint32_t>(title.size()), title.data());
  const std::uint32_t pid = static_cast<std::uint32_t>(getpid());
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32,
                      1, &pid);
  xcb_map_window(connection, window);
  xcb_flush(connection);
  return connection;
}

}  // namespace

int main(int argc, char** argv) {
  Options options = parse(argc, argv);
  std::ofstream log;
  if (!options.log.empty()) log.open(options.log, std::ios::app);
  const auto note = [&](const std::string& line) {
    if (log) log << line << std::endl;
  };

  std::unique_ptr<sdbus::IConnection> connection;
  try {
    connection = sdbus::createSessionBusConnection("org.mpris.MediaPlayer2.spotify");
  } catch (const sdbus::Error& error) {
    std::cerr << "fake spotify: " << error.what() << "\n";
    return 1;
  }
  auto object = sdbus::createObject(*connection, "/org/mpris/MediaPlayer2");

  std::string status = options.status;
  std::string title = options.title;
  std::int64_t position_us = options.position_us;
  // A refused method answers with an error, as a player that cannot do it does.
  const auto command = [&](const std::string& name, auto&& effect) {
    note(name);
    if (options.refused.count(name))
      throw sdbus::Error("org.mpris.MediaPlayer2.Player.Error.Refused", "refused");
    effect();
  };
  object->registerMethod("Play").onInterface(kPlayer).implementedAs(
      [&] { command("Play", [&] { status = "Playing"; }); });
  object->registerMethod("Pause").onInterface(kPlayer).implementedAs(
      [&] { command("Pause", [&] { status = "Paused"; }); });
  object->registerMethod("Stop").onInterface(kPlayer).implementedAs(
      [&] { command("Stop", [&] { status = "Stopped"; }); });
  object->registerMethod("PlayPause").onInterface(kPlayer).implementedAs([&] {
    command("PlayPause", [&] { status = status == "Playing" ? "Paused" : "Playing"; });
  });
  const auto skip = [&] {
    if (options.next_titles.empty()) return;
    title = options.next_titles.front();
    options.next_titles.erase(options.next_titles.begin());
    position_us = 0;
  };
  object->registerMethod("Next").onInterface(kPlayer).implementedAs([&] { command("Next", skip); });
  object->registerMethod("Previous").onInterface(kPlayer).implementedAs([&] { command("Previous", skip); });
  object->registerMethod("Seek").onInterface(kPlayer).implementedAs([&](std::int64_t offset) {
    command("Seek " + std::to_string(offset),
            [&] { position_us = std::max<std::int64_t>(position_us + offset, 0); });
  });
  object->registerMethod("SetPosition")
      .onInterface(kPlayer)
      .implementedAs([&](sdbus::ObjectPath track, std::int64_t to) {
        command("SetPosition " + std::string(track) + " " + std::to_string(to), [&] {
          if (std::string(track) == kTrackPath) position_us = to;
        });
      });
  object->registerMethod("OpenUri").onInterface(kPlayer).implementedAs(
      [&](std::string uri) { note("OpenUri " + uri); });
  object->registerProperty("PlaybackStatus").onInterface(kPlayer).withGetter([&] { return status; });
  object->registerProperty("Position").onInterface(kPlayer).withGetter([&] { return position_us; });
  object->registerProperty("Metadata").onInterface(kPlayer).withGetter([&] {
    std::map<std::string, sdbus::Variant> metadata;
    if (options.track_id) metadata["mpris:trackid"] = sdbus::Variant(sdbus::ObjectPath(kTrackPath));
    if (!title.empty()) metadata["xesam:title"] = sdbus::Variant(title);
    if (!options.artists.empty()) metadata["xesam:artist"] = sdbus::Variant(options.artists);
    if (!options.album.empty()) metadata["xesam:album"] = sdbus::Variant(options.album);
    if (options.length_us > 0) metadata["mpris:length"] = sdbus::Variant(options.length_us);
    return metadata;
  });
  for (const char* flag : {"CanPlay", "CanPause", "CanGoNext", "CanGoPrevious", "CanControl"})
    object->registerProperty(flag).onInterface(kPlayer).withGetter([] { return true; });
  object->registerProperty("CanSeek").onInterface(kPlayer).withGetter([&] { return options.can_seek; });
  object->registerProperty("Identity").onInterface(kRoot).withGetter([] { return std::string("Spotify"); });
  object->finishRegistration();

  if (options.audio) {
    pa_simple* stream = open_audio();
    if (!stream) return 1;
    std::thread(play_silence, stream).detach();
  }
  xcb_connection_t* display = options.window ? show_window() : nullptr;
  if (options.window && !display) std::cerr << "fake spotify: no X display\n";
  std::cout << "ready" << std::endl;
  connection->enterEventLoop();
  if (display) xcb_disconnect(display);
  return 0;
}
