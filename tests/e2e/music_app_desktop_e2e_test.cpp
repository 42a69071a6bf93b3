// The music app tool's window actions through the real program on the shared test display: the app's
// stand-in shows its window, and `open` and `focus` find it among the desktop's windows by its process,
// restore it and make it the foreground window, without launching anything; with no window of the app
// on the display, its URI is handed to the opener, by argument vector. Search and play walks the
// accessible stand-in of the app's search page (testing/ui_app) through the real UI worker.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "music_app_fixture.hpp"

namespace nuvel::e2e {
namespace {

using MusicAppDesktopTest = MusicAppFixture;

TEST_F(MusicAppDesktopTest, TheAppsWindowIsFoundRestoredAndFocused) {
  if (!std::getenv("NUVEL_TEST_XVFB")) GTEST_SKIP() << "needs the private Xvfb display";
  start_player({"--title", "First Song", "--window"});
  // The window is mapped by the time the player says it is ready; the window manager may still be
  // framing it, which the tool's own bounded retries wait out.
  auto results = run_turn({tool_request("open", "spotify_control", R"({"action":"open"})"),
                           tool_request("focus", "spotify_control", R"({"action":"FOCUS"})")});
  for (const char* call : {"open", "focus"}) {
    EXPECT_EQ(text_member(results[call], "summary"), "Spotify's main window is restored and focused.")
        << json::to_compact(results[call]);
    EXPECT_EQ(text_member(data_of(results[call]), "method"), "local_window");
  }
  EXPECT_FALSE(fs::exists(*dir_ / "opener.log")) << "the running app was not launched again";
}

TEST_F(MusicAppDesktopTest, OpeningTheAppLaunchesItsUriByArgumentVector) {
  if (!std::getenv("NUVEL_TEST_XVFB")) GTEST_SKIP() << "needs the private Xvfb display";
  auto results = run_turn({spotify("open", R"({"action":"open"})"),
                           spotify("search", R"({"action":"play","query":"AC/DC  Back in Black"})")});
  EXPECT_EQ(text_member(results["open"], "error"), "Spotify did not expose a visible desktop window.");
  EXPECT_EQ(text_member(results["search"], "error"), "Spotify did not expose a visible desktop window.");
  // Two launches of the bare URI, each its opener's one argument; the search page was never reached.
  EXPECT_EQ(read_file(*dir_ / "opener.log"), std::string("spotify:\0\nspotify:\0\n", 20));
}

TEST_F(MusicAppDesktopTest, SearchOpensTheSearchPageAndLooksAtItThroughTheUiWorker) {
  if (!std::getenv("NUVEL_TEST_XVFB") || !std::getenv("NUVEL_TEST_ACCESSIBILITY"))
    GTEST_SKIP() << "needs the private Xvfb display and the accessibility bus";
  // The accessibility bus hangs off the services' session bus; only one test on the display runs at a
  // time, so the player has that bus to itself.
  bus_address_ = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  environment_["DBUS_SESSION_BUS_ADDRESS"] = bus_address_;
  start_player({"--title", "First Song", "--window"});
  auto results = run_turn({spotify("search", R"({"action":"play","query":" AC/DC Back in Black "})")});
  // The stand-in's window has no accessible controls: every look fails, and the last one's text is the
  // answer.
  const json::Value& result = results["search"];
  EXPECT_EQ(text_member(result, "code"), "spotify_failed") << json::to_compact(result);
  EXPECT_EQ(text_member(result, "summary").rfind("Could not inspect Spotify's window: ", 0), 0u)
      << json::to_compact(result);
  EXPECT_EQ(text_member(data_of(result), "query"), "AC/DC Back in Black");
  EXPECT_EQ(read_file(*dir_ / "opener.log"),
            std::string("spotify:search:AC%2FDC%20Back%20in%20Black\0\n", 44));
}

// The search page's stand-in answers the search URI the opener was given, as the app does: its search
// box shows the query and its results table the result, whose Play button the search presses.
TEST_F(MusicAppDesktopTest, SearchAndPlayPressesThePlayButtonOfTheResults) {
  if (!std::getenv("NUVEL_TEST_XVFB") || !std::getenv("NUVEL_TEST_ACCESSIBILITY"))
    GTEST_SKIP() << "needs the private Xvfb display and the accessibility bus";
  bus_address_ = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  environment_["DBUS_SESSION_BUS_ADDRESS"] = bus_address_;
  const fs::path app = *dir_ / "bin" / "spotify";
  fs::create_directories(app.parent_path());
  fs::copy_file(testing::build_paths::kAccessibleFormProgram, app);
  ChildOptions options{app, {"--music", (*dir_ / "opener.log").string()}, {}, false};
  options.environment["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1";
  options.environment["QT_QPA_PLATFORM"] = "xcb";
  auto started = ChildProcess::start(options);
  ASSERT_TRUE(started) << started.error().message;
  ChildProcess search_page = std::move(*started);
  const std::optional<std::string> shown = search_page.read_line(kTimeout);
  ASSERT_TRUE(shown && shown->starts_with("window 0x")) << shown.value_or("(no line)");
  const std::string window = shown->substr(7);

  // Asked of the worker itself until the search box is on the accessibility bus: the toolkit registers
  // the controls a moment after the window shows.
  {
    ChildOptions probe_options{testing::build_paths::kUiWorkerProgram, {}, {}, false};
    auto probe = ChildProcess::start(probe_options);
    ASSERT_TRUE(probe) << probe.error().message;
    ASSERT_EQ(probe->read_line(kTimeout), std::optional<std::string>("{\"ready\":true}\r"));
    bool registered = false;
    for (int attempt = 0; attempt < 100 && !registered; ++attempt) {
      ASSERT_TRUE(probe->write_stdin(R"({"id":"p","request":{"operation":"inspect","window_id":")" + window +
                                     R"(","query":"Search"}})"
                                     "\n"));
      const std::optional<std::string> answer = probe->read_line(kTimeout);
      ASSERT_TRUE(answer);
      registered = answer->find("ControlType.ComboBox") != std::string::npos;
      if (!registered) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(registered) << "the search page never reached the accessibility bus";
  }

  auto results = run_turn({spotify("search", R"({"action":"play","query":" AC/DC Back in Black "})")});
  const json::Value& result = results["search"];
  // No player of the app is on the bus to confirm what plays: the press is reported as unverified.
  EXPECT_EQ(text_member(data_of(result), "status"), "accepted_unverified") << json::to_compact(result);
  EXPECT_EQ(text_member(data_of(result), "method"), "local_ui") << json::to_compact(result);
  EXPECT_EQ(text_member(data_of(result), "query"), "AC/DC Back in Black");
  EXPECT_EQ(read_file(*dir_ / "opener.log"),
            std::string("spotify:search:AC%2FDC%20Back%20in%20Black\0\n", 44));
  EXPECT_EQ(search_page.read_line(kTimeout), std::optional<std::string>("played AC/DC Back in Black"));
}

}  // namespace
}  // namespace nuvel::e2e
