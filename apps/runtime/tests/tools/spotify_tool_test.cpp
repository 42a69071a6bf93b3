// The music app tool on a fake platform: each action's outcome and what it did to the app, the read-backs
// that confirm or leave a command unverified, the failures the backend sees as failures, that a call with a
// bad argument touches nothing, and that a stalled or throwing reading ends the call with its label.
#include "agent/tools/spotify_windows/spotify_tool.hpp"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agent/tools/spotify_windows/spotify_window.hpp"
#include "asio/coroutine_frames.hpp"
#include "doubles/agent/tools/spotify_windows/fake_music_app.hpp"
#include "support/system_words.hpp"
#include "testing/run_coroutine.hpp"

namespace nuvel::runtime::spotify_windows {
namespace {

using fakes::FakeMusicApp;
using Strings = std::vector<std::string>;

// Only the waiting is taken out: the number of read-backs stays as it is, and Seeking below counts
// four of them with these zero pauses. The third member, the limit on one reading, keeps its
// default here; the last test sets it by hand.
constexpr VerifyPauses kNoPauses{std::chrono::milliseconds(0), std::chrono::milliseconds(0)};

// A session in which every capability is on, 3 seconds into a 180 second track. Tests start from
// this and turn off or change the one field they are about, so a refused command can only stem
// from that field.
PlaybackState playing(std::string title = "First Song", std::uint64_t position = 3000) {
  PlaybackState state;
  state.title = std::move(title);
  state.artist = "The Band";
  state.album = "The Album";
  state.playback_status = "playing";
  state.position_ms = position;
  state.duration_ms = 180000;
  state.source_application = "org.mpris.MediaPlayer2.spotify";
  state.can_play = state.can_pause = state.can_toggle = state.can_skip_next = state.can_skip_previous =
      state.can_seek = true;
  return state;
}

// The outcome as compact JSON, or the error text.
std::string run(const std::shared_ptr<FakeMusicApp>& app, std::string_view arguments) {
  // There are two layers of result here. The outer one tells whether the coroutine ended at all,
  // the inner one is the tool's own value or error. The arguments have to be valid JSON, since the
  // parsed value is taken without a check; a bad argument in these tests means valid JSON that the
  // tool refuses.
  auto outcome = test_support::run_coroutine(run_spotify_tool(app, *json::parse(arguments), kNoPauses));
  if (!outcome) return "did not finish";
  return *outcome ? json::to_compact(**outcome) : (*outcome).error().message;
}

json::Value run_value(const std::shared_ptr<FakeMusicApp>& app, std::string_view arguments) {
  // For calls that must answer with an outcome object. An error text such as "the bus went away"
  // is not JSON, so the expectation fails and prints it. Tests that expect an error compare the
  // text from run instead.
  const std::string text = run(app, arguments);
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value();
}

// Strings come back bare and other values as compact JSON, so a number 40 reads "40". A missing
// key and a JSON null both read "null"; where that difference matters, the tests call find
// themselves.
std::string member(const json::Value& value, std::string_view key) {
  const json::Value* found = value.find(key);
  return found && found->is_string() ? found->as_string() : json::to_compact(found ? *found : json::Value());
}

std::shared_ptr<FakeMusicApp> app_with_window() {
  auto app = std::make_shared<FakeMusicApp>();
  // A window is given as its id, width and height, so this one has a client area and can be found
  // without a launch.
  app->windows = {{0x100, 800, 600}};
  return app;
}

TEST(SpotifyToolTest, AnInvalidCallTouchesNothing) {
  struct Case {
    std::string arguments;
    std::string error;
  };
  // The expected texts are complete, which also pins which check answers. An empty or null query
  // is refused, not treated as a plain play without a query. The value 50.0 is refused although it
  // is a whole number, because only a JSON integer counts. Seek gives one text for both ways of
  // breaking its rule: two targets or none.
  const std::vector<Case> cases = {
      {R"({"action":"  "})", "action must contain 1 to 40 safe characters"},
      {R"({"action":"dance"})", "unknown Spotify action: dance"},
      {R"({"action":"pause","query":"x"})", "Spotify action pause does not accept parameter(s): query"},
      {R"({"action":"play","query":""})", "query must contain 1 to 200 safe characters"},
      {R"({"action":"play","query":null})", "query must be a string"},
      {R"({"action":"seek","position_ms":1,"delta_ms":2})",
       "seek requires exactly one of position_ms or delta_ms"},
      {R"({"action":"seek"})", "seek requires exactly one of position_ms or delta_ms"},
      {R"({"action":"set_volume","volume_percent":50.0})", "volume_percent must be an integer from 0 to 100"},
      {R"({"action":"change_volume","volume_delta":-101})",
       "volume_delta must be an integer from -100 to 100"},
  };
  for (const Case& c : cases) {
    auto app = std::make_shared<FakeMusicApp>();
    // Everything a call could need is in place: a launch would bring up a window and a track is
    // playing. A call that slipped past its argument check would therefore get through and show up
    // in the call log.
    app->windows_after_launch = {{0x100, 800, 600}};
    app->state = playing();
    // The audio session has to be there for the volume cases. Volume actions read the session
    // before they judge the number, so without one the answer would be "not_available" and the
    // range error would never be seen.
    app->sessions = {{0.5f, false, true}};
    EXPECT_EQ(run(app, c.arguments), c.error) << c.arguments;
    EXPECT_EQ(app->calls(), Strings{}) << c.arguments;
  }
}

TEST(SpotifyToolTest, TransportCommandsAreSentAndReadBack) {
  struct Case {
    std::string action;
    std::string start_status;
    Strings calls;
    std::string status, summary;
  };
  // "PAUSE " shows that the action is trimmed and matched without regard to case, and that the
  // summary uses the normal form. "resume" sends the same command as "play" but keeps its own name
  // in the summary. In the last case the player was playing before the command, so a reading of
  // "playing" afterwards proves nothing, and the outcome stays unverified.
  const std::vector<Case> cases = {
      {"pause", "playing", {"transport pause"}, "confirmed", "Spotify pause was confirmed."},
      {"PAUSE ", "playing", {"transport pause"}, "confirmed", "Spotify pause was confirmed."},
      {"play", "paused", {"transport play"}, "confirmed", "Spotify play was confirmed."},
      {"resume", "paused", {"transport play"}, "confirmed", "Spotify resume was confirmed."},
      {"toggle", "playing", {"transport toggle"}, "confirmed", "Spotify toggle was confirmed."},
      {"next", "playing", {"transport next"}, "confirmed", "Spotify next was confirmed."},
      {"previous", "playing", {"transport previous"}, "confirmed", "Spotify previous was confirmed."},
      {"play",
       "playing",
       {"transport play"},
       "accepted_unverified",
       "The Spotify play command was accepted, but the resulting state could not be verified."},
  };
  for (const Case& c : cases) {
    auto app = std::make_shared<FakeMusicApp>();
    app->state = playing();
    app->state->playback_status = c.start_status;
    // The action is pasted into the JSON text without escaping, so a case must not hold quotes or
    // backslashes.
    const json::Value outcome = run_value(app, R"({"action":")" + c.action + R"("})");
    EXPECT_EQ(member(outcome, "status"), c.status) << c.action;
    EXPECT_EQ(member(outcome, "summary"), c.summary) << c.action;
    EXPECT_EQ(member(outcome, "method"), "windows_media_control") << c.action;
    EXPECT_EQ(outcome.find("ok"), nullptr) << "a success carries no failure flag";
    // Never the window: a transport command goes to the media session alone.
    EXPECT_EQ(app->calls(), c.calls) << c.action;
  }
}

TEST(SpotifyToolTest, AConfirmedPauseCarriesTheReadingItWasConfirmedBy) {
  auto app = std::make_shared<FakeMusicApp>();
  app->state = playing();
  // The fake started out as "playing", so the "paused" expected below can only come from a reading
  // taken after the command. The data object repeats the action and status that also stand at the
  // top of the outcome.
  const json::Value outcome = run_value(app, R"({"action":"pause"})");
  const json::Value* data = outcome.find("data");
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(member(*data->find("playback"), "playback_status"), "paused");
  EXPECT_EQ(member(*data, "status"), "confirmed");
  EXPECT_EQ(member(*data, "action"), "pause");
}

TEST(SpotifyToolTest, WhatIsNoSuccessSaysSoAtTheTop) {
  {
    auto app = std::make_shared<FakeMusicApp>();  // no player at all
    // One fake serves all three actions, so its call log grows over the loop and is checked once
    // at the end.
    for (std::string_view action : {"get_now_playing", "pause", "next"}) {
      const json::Value outcome = run_value(app, R"({"action":")" + std::string(action) + R"("})");
      EXPECT_EQ(member(outcome, "status"), "not_available") << action;
      EXPECT_EQ(member(outcome, "summary"), "Spotify is not exposing a local media session on this PC.");
      // The failure flag, code and error text appear only on outcomes that are no success. The
      // code is "spotify_" followed by the status, and the error repeats the summary, as the cases
      // below show for "failed" and "unsupported" as well.
      EXPECT_EQ(*outcome.find("ok"), json::Value(false));
      EXPECT_EQ(member(outcome, "code"), "spotify_not_available");
      EXPECT_EQ(member(outcome, "error"), "Spotify is not exposing a local media session on this PC.");
    }
    // get_now_playing leaves no entry, since the log holds commands and not readings. The other
    // two commands do reach the media service even without a player, and its answer is what
    // becomes "not_available".
    EXPECT_EQ(app->calls(), (Strings{"transport pause", "transport next"})) << "nothing was launched";
  }
  {
    auto app = std::make_shared<FakeMusicApp>();
    app->state = playing();
    // A declined command is different from one without effect: it is reported as failed at once,
    // whereas an accepted command that changes nothing ends as unverified.
    app->answer = FakeMusicApp::CommandAnswer::declined;
    const json::Value outcome = run_value(app, R"({"action":"pause"})");
    EXPECT_EQ(member(outcome, "status"), "failed");
    EXPECT_EQ(member(outcome, "summary"), NUVEL_SYSTEM_NAME " rejected the Spotify media command.");
    EXPECT_EQ(*outcome.find("ok"), json::Value(false));
    EXPECT_EQ(member(outcome, "code"), "spotify_failed");
    const json::Value seek = run_value(app, R"({"action":"seek","position_ms":60000})");
    EXPECT_EQ(member(seek, "status"), "failed");
    // Both calls went to the same fake, so both commands are in the log. The seek was sent
    // although the pause before it had been declined: no failure is remembered between calls.
    EXPECT_EQ(app->calls(), (Strings{"transport pause", "position 60000"}));
  }
  {
    auto app = std::make_shared<FakeMusicApp>();
    app->state = playing();
    // The capability is checked before anything is sent, hence the empty log. The track stands at
    // 3000 ms, too far from zero to be answered as already there, so the missing capability is
    // what decides.
    app->state->can_seek = false;
    const json::Value outcome = run_value(app, R"({"action":"restart_track"})");
    EXPECT_EQ(member(outcome, "status"), "unsupported");
    EXPECT_EQ(member(outcome, "summary"), "The current Spotify media session does not support that action.");
    EXPECT_EQ(member(outcome, "code"), "spotify_unsupported");
    EXPECT_EQ(app->calls(), Strings{});
  }
  {
    auto app = std::make_shared<FakeMusicApp>();
    app->reading_error = "the bus went away";
    // A reading that fails is an error of the call itself and not an outcome with a status, so run
    // returns the bare text. The relative seek fails in the same way, because it needs the current
    // position to work out its target.
    EXPECT_EQ(run(app, R"({"action":"get_playback_state"})"), "the bus went away");
    EXPECT_EQ(run(app, R"({"action":"seek","delta_ms":1})"), "the bus went away");
  }
}

TEST(SpotifyToolTest, Seeking) {
  struct Case {
    std::string arguments;
    std::uint64_t position;
    Strings calls;
    std::string status, summary;
  };
  // Targets are held within the track: 3000 - 5000 would be -2000 and becomes 0, and 999999
  // becomes the duration of 180000. A target close to the current position sends no command: 3800
  // is 800 ms from 3000, and 900 is 900 ms from the start, so both count as already there.
  // restart_track is a seek to 0 that keeps its own name in the summary.
  const std::vector<Case> cases = {
      {R"({"action":"seek","delta_ms":-5000})",
       3000,
       {"position 0"},
       "confirmed",
       "Spotify seek was confirmed."},
      {R"({"action":"seek","position_ms":999999})",
       3000,
       {"position 180000"},
       "confirmed",
       "Spotify seek was confirmed."},
      {R"({"action":"seek","position_ms":3800})",
       3000,
       {},
       "confirmed",
       "Spotify is already at the requested position."},
      {R"({"action":"restart_track"})",
       900,
       {},
       "confirmed",
       "Spotify is already at the requested position."},
      {R"({"action":"restart_track"})",
       90000,
       {"position 0"},
       "confirmed",
       "Spotify restart_track was confirmed."},
  };
  for (const Case& c : cases) {
    auto app = std::make_shared<FakeMusicApp>();
    app->state = playing("First Song", c.position);
    const json::Value outcome = run_value(app, c.arguments);
    EXPECT_EQ(member(outcome, "status"), c.status) << c.arguments;
    EXPECT_EQ(member(outcome, "summary"), c.summary) << c.arguments;
    EXPECT_EQ(app->calls(), c.calls) << c.arguments;
  }
  auto silent = std::make_shared<FakeMusicApp>();
  silent->state = playing("First Song", 90000);
  // The player accepts the command but stays at 90000 ms. No read-back ever shows the target, so
  // the loop runs to its last try and the reading count below is the full cost of an unverified
  // seek.
  silent->effective = false;
  EXPECT_EQ(member(run_value(silent, R"({"action":"seek","position_ms":0})"), "summary"),
            "The Spotify seek command was accepted, but the resulting state could not be verified.");
  EXPECT_EQ(silent->readings(), 2u + 4u)
      << "a reading for the target, one before the command, four read-backs";
  // Without a session a seek is "unsupported", not "not_available" as for pause. The playback key
  // is still written, with a null value.
  auto gone = std::make_shared<FakeMusicApp>();
  const json::Value no_session = run_value(gone, R"({"action":"seek","position_ms":0})");
  EXPECT_EQ(member(no_session, "status"), "unsupported");
  EXPECT_EQ(json::to_compact(*no_session.find("data")->find("playback")), "null");
}

TEST(SpotifyToolTest, VolumeIsSetAndReadBack) {
  struct Case {
    std::string arguments;
    float level;
    bool muted;
    std::string expected_data;
    std::string call;
  };
  // Levels are fractions in the session and whole percentages in the outcome. Setting or changing
  // the volume also lifts the mute: 40 percent on a muted session gives "muted":false. A change is
  // held to the range, so 20 - 30 would be -10 and becomes 0. Mute and unmute send the current
  // level back unchanged. The whole data object is compared, with its keys in byte order.
  const std::vector<Case> cases = {
      {R"({"action":"set_volume","volume_percent":40})", 0.8f, true,
       R"({"action":"set_volume","method":"local_audio_session","muted":false,"previous_muted":true,)"
       R"("previous_volume_percent":80,"status":"confirmed","volume_percent":40})",
       "volume 0.40"},
      {R"({"action":"change_volume","volume_delta":-30})", 0.2f, true,
       R"({"action":"change_volume","method":"local_audio_session","muted":false,"previous_muted":true,)"
       R"("previous_volume_percent":20,"status":"confirmed","volume_percent":0})",
       "volume 0.00"},
      {R"({"action":"mute"})", 0.5f, false,
       R"({"action":"mute","method":"local_audio_session","muted":true,"previous_muted":false,)"
       R"("previous_volume_percent":50,"status":"confirmed","volume_percent":50})",
       "volume 0.50 muted"},
      {R"({"action":"unmute"})", 0.5f, true,
       R"({"action":"unmute","method":"local_audio_session","muted":false,"previous_muted":true,)"
       R"("previous_volume_percent":50,"status":"confirmed","volume_percent":50})",
       "volume 0.50"},
  };
  for (const Case& c : cases) {
    auto app = std::make_shared<FakeMusicApp>();
    app->sessions = {{c.level, c.muted, true}};
    const json::Value outcome = run_value(app, c.arguments);
    EXPECT_EQ(member(outcome, "summary"), "Spotify application volume was confirmed.") << c.arguments;
    EXPECT_EQ(json::to_compact(*outcome.find("data")), c.expected_data) << c.arguments;
    EXPECT_EQ(app->calls(), Strings{c.call}) << c.arguments;
  }
  auto ignored = std::make_shared<FakeMusicApp>();
  ignored->sessions = {{0.5f, false, true}};
  // The session takes the call but keeps its level, so the read-back shows 50 where 10 was asked
  // for. That is unverified, not failed.
  ignored->volume_ignored = true;
  EXPECT_EQ(member(run_value(ignored, R"({"action":"set_volume","volume_percent":10})"), "status"),
            "accepted_unverified");

  // Read first: without an audio session even a bad level is answered as not available.
  auto none = std::make_shared<FakeMusicApp>();
  const json::Value outcome = run_value(none, R"({"action":"set_volume","volume_percent":150})");
  EXPECT_EQ(member(outcome, "status"), "not_available");
  EXPECT_EQ(member(outcome, "summary"), "Spotify does not currently have a local audio session.");
  EXPECT_EQ(none->calls(), Strings{}) << "the app was not started";
}

TEST(SpotifyToolTest, OpeningFindsLaunchesAndFocuses) {
  auto app = app_with_window();
  // Windows are ranked by area, not by width or height. The first has no width and drops out; 400
  // x 300, 800 x 150 and 400 x 300 all come to 120000. On a tie the earlier one stays, so 0x200 is
  // chosen although 0x300 is wider.
  app->windows = {{0x100, 0, 600}, {0x200, 400, 300}, {0x300, 800, 150}, {0x400, 400, 300}};
  app->minimized = true;
  EXPECT_EQ(
      run(app, R"({"action":"focus"})"),
      R"({"action":"focus","data":{"action":"focus","method":"local_window","status":"confirmed"},)"
      R"("method":"local_window","status":"confirmed","summary":"Spotify's main window is restored and focused."})");
  EXPECT_EQ(app->calls(), (Strings{"restore", "activate", "activate"}));
  EXPECT_EQ(*find_window(*app), std::optional<WindowId>(0x200)) << "the first of the largest";

  auto closed = std::make_shared<FakeMusicApp>();
  closed->windows = {{0x100, 0, 0}};  // no client area: as if there were none
  // This window shows up only after the launch, so finding it proves that the tool looked again
  // after opening the address.
  closed->windows_after_launch = {{0x500, 640, 480}};
  EXPECT_EQ(member(run_value(closed, R"({"action":"open"})"), "status"), "confirmed");
  // The launch has to come before any window call, as there is no window to restore until then.
  EXPECT_EQ(closed->calls().front(), "open_uri spotify:");

  auto missing = std::make_shared<FakeMusicApp>();
  // Here the launch itself succeeds but no window follows, which gives the tool's own text. Once
  // launch_error is set on the same fake, the platform's text is passed on unchanged.
  EXPECT_EQ(run(missing, R"({"action":"open"})"), "Spotify did not expose a visible desktop window.");
  missing->launch_error =
      "Spotify is not installed or could not be launched (" NUVEL_SYSTEM_NAME " error 3).";
  EXPECT_EQ(run(missing, R"({"action":"open"})"), *missing->launch_error);

  auto stuck = app_with_window();
  // Asking for a restore is not enough: the tool looks whether the window is still minimized and
  // reports that, instead of claiming the app was opened.
  stuck->minimized = stuck->stays_minimized = true;
  EXPECT_EQ(run(stuck, R"({"action":"open"})"),
            NUVEL_SYSTEM_NAME " did not restore Spotify from its minimized state.");
  auto refused = app_with_window();
  refused->focus_refused = true;
  EXPECT_EQ(run(refused, R"({"action":"open"})"),
            NUVEL_SYSTEM_NAME " did not allow Spotify to receive keyboard focus.");
}

TEST(SpotifyToolTest, SearchAndPlay) {
  using enum SearchStep;
  auto app = app_with_window();
  app->state = playing("First Song");
  // The fake answers one look at the page with each step, in this order. After "page_settling" the
  // next look is marked "settled", as the last entry of the expected calls shows, and "invoked"
  // ends the search.
  app->search_steps = {page_not_shown, page_settling, invoked};
  app->plays_after_search = playing("Back in Black", 0);
  // The query's words are spread over the artist and the title, so a match that wanted the whole
  // query in one field would leave this unverified.
  app->plays_after_search->artist = "AC/DC";
  const json::Value outcome = run_value(app, R"({"action":"play","query":" AC/DC Back in Black "})");
  EXPECT_EQ(member(outcome, "status"), "confirmed");
  EXPECT_EQ(member(outcome, "method"), "local_ui");
  EXPECT_EQ(member(outcome, "summary"), "Spotify search playback was confirmed.");
  // The window is brought to the front twice, before the search address is opened and again after
  // it. The restore is sent although the window is not minimized. The blanks around the query are
  // gone in both places, but only the address is percent-encoded: "/" becomes %2F and a blank %20.
  EXPECT_EQ(app->calls(),
            (Strings{"restore", "activate", "activate", "open_uri spotify:search:AC%2FDC%20Back%20in%20Black",
                     "restore", "activate", "activate", "search AC/DC Back in Black",
                     "search AC/DC Back in Black", "search AC/DC Back in Black settled"}));

  // A result opened but not started gets one play command.
  auto opened = app_with_window();
  opened->state = playing("First Song");
  opened->search_steps = {invoked};
  opened->plays_after_search = playing("Back in Black", 0);
  opened->plays_after_search->playback_status = "paused";
  EXPECT_EQ(member(run_value(opened, R"({"action":"play","query":"back in black"})"), "status"), "confirmed");
  EXPECT_EQ(opened->calls().back(), "transport play");

  // The result was invoked, but the player still shows the old track because nothing is set to
  // play after the search. The tool can't tell what happened, so it answers unverified and hands
  // the query back in the data.
  auto unmatched = app_with_window();
  unmatched->state = playing("First Song");
  unmatched->search_steps = {invoked};
  const json::Value unverified = run_value(unmatched, R"({"action":"play","query":"back in black"})");
  EXPECT_EQ(member(unverified, "status"), "accepted_unverified");
  EXPECT_EQ(member(*unverified.find("data"), "query"), "back in black");

  auto loading = app_with_window();
  // One step serves every look, since the fake keeps giving its last one. The page never appears,
  // and the tool gives up after a fixed number of looks.
  loading->search_steps = {page_not_shown};
  const json::Value failed = run_value(loading, R"({"action":"play","query":"x"})");
  EXPECT_EQ(member(failed, "status"), "failed");
  EXPECT_EQ(member(failed, "summary"), "Spotify is still loading the requested search page.");
  EXPECT_EQ(member(failed, "code"), "spotify_failed");
  std::size_t looks = 0;
  // Adds one for each call that starts with "search " and its blank. The opened address starts
  // with "open_uri", so it is not counted.
  for (const std::string& call : loading->calls()) looks += call.starts_with("search ");
  EXPECT_EQ(looks, 16u);

  auto broken = app_with_window();
  // An error in the middle of the search becomes a failed outcome with the error as its summary. A
  // failed playback reading, in contrast, ends the whole call with a plain error.
  broken->search_steps = {page_settling,
                          Result<SearchStep>(fail("Spotify did not expose an enabled Play result."))};
  EXPECT_EQ(member(run_value(broken, R"({"action":"play","query":"x"})"), "summary"),
            "Spotify did not expose an enabled Play result.");
}

// A media service that stalls past the limit ends the reading with its label at the limit; the stalled
// reading is let go only once the call has answered, so its late result finds nobody waiting. A reading
// that throws is reported with the worker's text.
TEST(SpotifyToolTest, AStalledOrThrowingReadingEndsWithItsLabel) {
  static constexpr VerifyPauses kShortLimit{std::chrono::milliseconds(0), std::chrono::milliseconds(0),
                                            std::chrono::milliseconds(50)};
  // The lambda captures nothing, and the app is taken by value, so the coroutine's own frame keeps
  // it alive across the wait. The arguments are only a view, which is enough for the string
  // literal passed below.
  auto answered_then_released = [](std::shared_ptr<FakeMusicApp> app,
                                   std::string_view arguments) -> boost::asio::awaitable<std::string> {
    tools::ToolOutcome outcome = co_await run_spotify_tool(app, *json::parse(arguments), kShortLimit);
    // This has to stay after the wait above. Let go any earlier, the reading could answer within
    // the 50 ms and the limit would not be tested.
    app->release_readings();
    co_return outcome ? json::to_compact(*outcome) : outcome.error().message;
  };
  {
    auto app = std::make_shared<FakeMusicApp>();
    app->state = playing();
    // A track is there to be read, so only the hold can keep the reading from answering. It must
    // be set before the call starts.
    app->hold_readings();
    EXPECT_EQ(test_support::run_coroutine(answered_then_released(app, R"({"action":"get_playback_state"})")),
              "Spotify media state timed out.");
  }
  {
    auto app = std::make_shared<FakeMusicApp>();
    // Unlike reading_error, whose text arrives bare, a thrown text gets the worker's label in
    // front.
    app->reading_throws = "the bus crashed";
    EXPECT_EQ(run(app, R"({"action":"get_now_playing"})"),
              "Spotify media state worker failed: the bus crashed");
  }
}

}  // namespace
}  // namespace nuvel::runtime::spotify_windows
