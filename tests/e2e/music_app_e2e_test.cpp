// The music app tool through the real program: the test backend's scripted voice socket sends
// `spotify_control` calls, and the app is the stand-in player of testing/music_player (an MPRIS player on
// a session bus of the test's own, playing silence into the test sound server when asked), which notes
// every call it receives. URIs go to the recording opener instead of xdg-open.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "music_app_fixture.hpp"
#include "support/system_words.hpp"
#include "testing/pulse_server.hpp"

namespace nuvel::e2e {
namespace {

using MusicAppEndToEndTest = MusicAppFixture;

// The five calls run in order against one player, so each result depends on the calls before it.
// `run_turn` shuts the program down before it returns, while the player runs on until `TearDown`.
TEST_F(MusicAppEndToEndTest, NowPlayingAndTransportCommandsReachThePlayer) {
  // The start values feed the checks below: position 3000 is smaller than the 5000 the seek goes
  // back, and `--next-title` gives the track after the skip a title of its own.
  start_player({"--title", "First Song", "--artist", "The Band", "--artist", "Guest", "--album", "The Album",
                "--length-ms", "180000", "--position-ms", "3000", "--status", "Playing", "--next-title",
                "Second Song"});
  // " Pause " checks that the action's case and surrounding spaces don't matter; the last call
  // gives both seek arguments, of which exactly one is allowed.
  auto results = run_turn(
      {spotify("now", R"({"action":"get_now_playing"})"), spotify("pause", R"({"action":" Pause "})"),
       spotify("seek", R"({"action":"seek","delta_ms":-5000})"), spotify("next", R"({"action":"next"})"),
       spotify("bad", R"({"action":"seek","position_ms":1,"delta_ms":1})")});

  EXPECT_EQ(*results["now"].find("ok"), json::Value(true)) << json::to_compact(results["now"]);
  EXPECT_EQ(text_member(results["now"], "summary"), "Read Spotify's local playback state.");
  // Compared as one compact string, so an added, missing or reordered key fails too. The two
  // `--artist` options come back joined in a single array element, and the position is still 3000
  // because this read precedes the seek.
  EXPECT_EQ(
      json::to_compact(*data_of(results["now"]).find("playback")),
      R"({"album":"The Album","artists":["The Band, Guest"],"capabilities":{"can_pause":true,)"
      R"("can_play":true,"can_seek":true,"can_skip_next":true,"can_skip_previous":true,"can_toggle":true},)"
      R"("duration_ms":180000,"playback_status":"playing","position_ms":3000,)"
      R"("source_application":"org.mpris.MediaPlayer2.spotify","title":"First Song"})");

  EXPECT_EQ(text_member(results["pause"], "summary"), "Spotify pause was confirmed.")
      << json::to_compact(results["pause"]);
  EXPECT_EQ(text_member(data_of(results["pause"]), "status"), "confirmed");
  EXPECT_EQ(text_member(results["seek"], "summary"), "Spotify seek was confirmed.")
      << json::to_compact(results["seek"]);
  EXPECT_EQ(text_member(results["next"], "summary"), "Spotify next was confirmed.");
  // The playback in the result describes the state after the skip, not the track that was playing
  // when the call arrived.
  EXPECT_EQ(text_member(*data_of(results["next"]).find("playback"), "title"), "Second Song");
  EXPECT_EQ(text_member(results["bad"], "error"), "seek requires exactly one of position_ms or delta_ms");

  // The relative seek reaches the player as an absolute position: 3000 - 5000 = -2000, held at 0.
  // The read and the rejected seek leave no entry, so the list has three calls for five requests.
  EXPECT_EQ(player_calls(), (std::vector<std::string>{"Pause", "SetPosition /track/1 0", "Next"}));
  EXPECT_FALSE(fs::exists(*dir_ / "opener.log")) << "nothing was launched";
}

// No player is started, and the fixture's bus belongs to this test alone, so the app is certain to
// be absent from it.
TEST_F(MusicAppEndToEndTest, WithoutAPlayerNothingIsLaunchedAndARefusalFails) {
  auto results = run_turn(
      {spotify("now", R"({"action":"get_playback_state"})"), spotify("pause", R"({"action":"pause"})")});
  for (const char* call : {"now", "pause"}) {
    const json::Value& result = results[call];
    EXPECT_EQ(*result.find("ok"), json::Value(false)) << json::to_compact(result);
    EXPECT_EQ(text_member(result, "code"), "spotify_not_available");
    EXPECT_EQ(text_member(result, "error"), "Spotify is not exposing a local media session on this PC.");
    const json::Value* error = data_of(result).find("error");
    // `data_of` returns an empty value when the result has no data, so a missing error object is
    // caught here, before the dereference below.
    ASSERT_NE(error, nullptr) << json::to_compact(result);
    EXPECT_EQ(json::to_compact(*error),
              R"({"code":"spotify_not_available","recoverable":true,"retry_after_ms":null,)"
              R"("safe_message":"Spotify is not exposing a local media session on this PC.",)"
              R"("user_action_required":"open_spotify"})");
  }
  EXPECT_FALSE(fs::exists(*dir_ / "opener.log")) << "a transport command never launches the app";
}

// The player notes the Pause even though it refuses it; the single entry shows that the command
// arrived and was not sent again.
TEST_F(MusicAppEndToEndTest, APlayerThatRefusesACommandFails) {
  start_player({"--title", "First Song", "--status", "Playing", "--refuse", "Pause"});
  auto results = run_turn({spotify("pause", R"({"action":"pause"})")});
  EXPECT_EQ(*results["pause"].find("ok"), json::Value(false)) << json::to_compact(results["pause"]);
  EXPECT_EQ(text_member(results["pause"], "code"), "spotify_failed");
  // The system name is joined to the text as adjacent string literals, so the macro has to expand
  // to a literal.
  EXPECT_EQ(text_member(results["pause"], "error"), NUVEL_SYSTEM_NAME " rejected the Spotify media command.");
  EXPECT_EQ(text_member(data_of(results["pause"]), "status"), "failed");
  EXPECT_EQ(player_calls(), std::vector<std::string>{"Pause"});
}

TEST_F(MusicAppEndToEndTest, TheVolumeOfTheAppsStreamIsSetAndReadBack) {
  if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "needs the private PulseAudio daemon";
  start_player({"--title", "First Song", "--audio"});
  auto results = run_turn({spotify("set", R"({"action":"set_volume","volume_percent":40})"),
                           spotify("mute", R"({"action":"mute"})")});
  // Listed while the player still runs, since its stream would go away with it. A failed listing
  // becomes an empty string, which the search for the process id below reports.
  const std::string streams = testing::pactl({"list", "sink-inputs"}).value_or("");
  EXPECT_EQ(text_member(results["set"], "summary"), "Spotify application volume was confirmed.")
      << json::to_compact(results["set"]);
  // The previous values are whatever the sound server restored for the app's stream.
  EXPECT_EQ(*data_of(results["set"]).find("volume_percent"), json::Value(40));
  EXPECT_EQ(*data_of(results["set"]).find("muted"), json::Value(false));
  EXPECT_EQ(text_member(data_of(results["set"]), "status"), "confirmed");
  EXPECT_EQ(*data_of(results["mute"]).find("muted"), json::Value(true));
  // Muting leaves the level alone: the 40 set by the first call is still reported.
  EXPECT_EQ(*data_of(results["mute"]).find("volume_percent"), json::Value(40));
  // The sound server itself holds the new state of the stand-in's stream.
  const std::string pid = "application.process.id = \"" + std::to_string(player_->pid()) + "\"";
  // A stream's header comes before its properties, so searching backwards from the process id
  // finds the header of that same stream: with headers at 0 and 900 and the id at 1500, it gives
  // 900.
  const std::size_t block = streams.rfind("Sink Input #", streams.find(pid));
  ASSERT_NE(streams.find(pid), std::string::npos) << streams;
  // Cutting from the header to the id keeps other streams' mute and volume out of the checks.
  const std::string ours = streams.substr(block, streams.find(pid) - block);
  EXPECT_NE(ours.find("Mute: yes"), std::string::npos) << ours;
  // The leading space keeps a level such as 140% from matching.
  EXPECT_NE(ours.find(" 40% "), std::string::npos) << ours;
}

}  // namespace
}  // namespace nuvel::e2e
