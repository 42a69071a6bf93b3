// The music app tool's window actions through the real program on the shared test display: the app's
// stand-in shows its window, and `open` and `focus` find it among the desktop's windows by its process,
// restore it and make it the foreground window, without launching anything; with no window of the app
// on the display, its URI is handed to the opener, by argument vector.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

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

}  // namespace
}  // namespace nuvel::e2e
