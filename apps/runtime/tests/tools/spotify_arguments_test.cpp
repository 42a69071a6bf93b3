// The music app tool's pure parts: argument checks with their exact texts, the seek target, the outcome
// builders' key sets and order, a reading's JSON form, the read-back comparisons, and the search helpers.
#include "agent/tools/spotify_windows/spotify_arguments.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "agent/tools/spotify_windows/linux_music_app.hpp"
#include "agent/tools/spotify_windows/spotify_playback.hpp"

namespace nuvel::runtime::spotify_windows {
namespace {

// Dereferences the parse result unchecked, so the texts in these tests must be valid JSON even
// where the tool is to refuse them.
json::Value parsed(std::string_view text) { return *json::parse(text); }

// The "ok:" prefix keeps an accepted value from being mistaken for an error message, so one string
// comparison covers both outcomes.
std::string error_or(const Result<std::string>& result) {
  return result ? "ok:" + *result : result.error().message;
}

TEST(SpotifyArgumentsTest, TextArgumentsAreTrimmedAndBounded) {
  struct Case {
    std::string arguments;
    std::string key;
    std::size_t max;
    std::string expected;
  };
  // Exactly at the limit for query; the table adds one more letter to show that 201 characters are
  // refused.
  const std::string q200(200, 'q');
  // White space is trimmed before the length and the characters are checked. Three spaces
  // therefore become empty and are refused, and "ab" with a newline at its end passes as "ab",
  // while a newline or tab inside the text is refused. A missing key, a null and arguments that
  // are no object all count as not being a string.
  const std::vector<Case> cases = {
      {R"({"action":"  Play  "})", "action", 40, "ok:Play"},
      {R"({"action":""})", "action", 40, "action must contain 1 to 40 safe characters"},
      {R"({"action":"   "})", "action", 40, "action must contain 1 to 40 safe characters"},
      {R"({"action":")" + std::string(41, 'a') + R"("})", "action", 40,
       "action must contain 1 to 40 safe characters"},
      {R"({"action":"pa\tuse"})", "action", 40, "action must contain 1 to 40 safe characters"},
      {R"({"action":5})", "action", 40, "action must be a string"},
      {R"({})", "action", 40, "action must be a string"},
      {R"([1])", "action", 40, "action must be a string"},
      {R"({"query":null})", "query", 200, "query must be a string"},
      {R"({"query":")" + q200 + R"("})", "query", 200, "ok:" + q200},
      {R"({"query":")" + q200 + R"(q"})", "query", 200, "query must contain 1 to 200 safe characters"},
      {R"({"query":"a\nb"})", "query", 200, "query must contain 1 to 200 safe characters"},
      {R"({"query":"ab\n"})", "query", 200, "ok:ab"},
      // Characters, not bytes: 200 two-byte letters fit.
      {R"({"query":")" +
           [] {
             std::string s;
             for (int i = 0; i < 200; ++i) s += "\u00e9";
             return s;
           }() +
           R"("})",
       "query", 200,
       "ok:" +
           [] {
             std::string s;
             for (int i = 0; i < 200; ++i) s += "\u00e9";
             return s;
           }()},
  };
  for (const Case& c : cases)
    EXPECT_EQ(error_or(read_text_argument(parsed(c.arguments), c.key, c.max)), c.expected) << c.arguments;
}

TEST(SpotifyArgumentsTest, ActionsAndTheirKeys) {
  EXPECT_TRUE(parse_action("get_playback_state"));
  // The unknown name is quoted back byte for byte, including the two-byte letter at its end.
  EXPECT_EQ(parse_action("play\xc3\x89").error().message, "unknown Spotify action: play\xc3\x89");
  // Action names are matched with their letter case, so "Pause" is not "pause".
  EXPECT_EQ(parse_action("Pause").error().message, "unknown Spotify action: Pause");
  struct Case {
    std::string arguments;
    std::string action;
    std::string expected;  // empty: accepted
  };
  // Refused keys are listed together and in byte order, query before volume_percent. A key set to
  // null still counts as given. Seek with both position_ms and delta_ms passes here, because this
  // check looks at names alone; seek_target_ms is what refuses the pair.
  const std::vector<Case> cases = {
      {R"({"action":"pause","volume_percent":10,"query":"x"})", "pause",
       "Spotify action pause does not accept parameter(s): query, volume_percent"},
      {R"({"action":"pause","query":null})", "pause",
       "Spotify action pause does not accept parameter(s): query"},
      {R"({"action":"seek","volume_delta":1,"query":"x"})", "seek",
       "Spotify action seek does not accept parameter(s): query, volume_delta"},
      {R"({"action":"seek","position_ms":1,"delta_ms":2})", "seek", ""},
      {R"({"action":"play","query":"x"})", "play", ""},
      {R"({"action":"set_volume","volume_percent":1})", "set_volume", ""},
      {R"({"action":"change_volume","volume_delta":1,"volume_percent":2})", "change_volume",
       "Spotify action change_volume does not accept parameter(s): volume_percent"},
      {R"("pause")", "pause", "Spotify tool arguments must be an object"},
  };
  for (const Case& c : cases) {
    const Result<void> checked = parse_arguments(parsed(c.arguments), c.action);
    EXPECT_EQ(checked ? std::string() : checked.error().message, c.expected) << c.arguments;
  }
}

TEST(SpotifyArgumentsTest, IntegerArgumentsAreWholeJsonIntegersInRange) {
  // Turns the number or the error into text, so that both kinds of outcome are compared in the
  // same way.
  const auto read = [](std::string_view arguments, std::string_view key, std::int64_t min, std::int64_t max) {
    const Result<std::int64_t> value = read_integer_argument(parsed(arguments), key, min, max);
    return value ? std::to_string(*value) : value.error().message;
  };
  EXPECT_EQ(read(R"({"volume_percent":50})", "volume_percent", 0, 100), "50");
  // A number written with a fraction is refused even when its value is whole: 50.0 is not taken as
  // 50.
  EXPECT_EQ(read(R"({"volume_percent":50.0})", "volume_percent", 0, 100),
            "volume_percent must be an integer from 0 to 100");
  EXPECT_EQ(read(R"({})", "volume_percent", 0, 100), "volume_percent must be an integer from 0 to 100");
  EXPECT_EQ(read(R"({"volume_percent":101})", "volume_percent", 0, 100),
            "volume_percent must be an integer from 0 to 100");
  EXPECT_EQ(read(R"({"volume_delta":-100})", "volume_delta", -100, 100), "-100");
  EXPECT_EQ(read(R"({"volume_delta":-101})", "volume_delta", -100, 100),
            "volume_delta must be an integer from -100 to 100");
  // This is the largest unsigned 64-bit value. Narrowed to a signed number it would wrap to -1,
  // which lies within -100 to 100, so it has to be refused before any such conversion.
  EXPECT_EQ(read(R"({"volume_delta":18446744073709551615})", "volume_delta", -100, 100),
            "volume_delta must be an integer from -100 to 100");
}

TEST(SpotifyArgumentsTest, SeekTargets) {
  struct Case {
    std::string arguments;
    // The player's last known position and the track's length; either may be unknown.
    std::optional<std::int64_t> position, duration;
    std::string expected;
  };
  const std::string both = "seek requires exactly one of position_ms or delta_ms";
  // A delta is added to the position, or to 0 when that is unknown, and the sum is held between 0
  // and the duration: 3000 - 5000 gives 0, and 170000 + 10000 gives 180000. Without a duration
  // there is no upper limit, and a negative duration gives 0. A value that is not an integer
  // counts as absent, so 1000 beside 5.5 is a valid seek to 1000. The largest 64-bit delta plus 10
  // stays at that largest value instead of overflowing.
  const std::vector<Case> cases = {
      {R"({"delta_ms":-5000})", 3000, std::nullopt, "0"},
      {R"({"delta_ms":10000})", 170000, 180000, "180000"},
      {R"({"delta_ms":2000})", std::nullopt, std::nullopt, "2000"},
      {R"({"position_ms":-7})", std::nullopt, std::nullopt, "0"},
      {R"({"position_ms":200000})", 0, 180000, "180000"},
      {R"({"position_ms":5})", 0, -3, "0"},
      {R"({"delta_ms":-999999})", 3000, 180000, "0"},
      {R"({"position_ms":1000,"delta_ms":5.5})", std::nullopt, std::nullopt, "1000"},
      {R"({"position_ms":1000,"delta_ms":5})", std::nullopt, std::nullopt, both},
      {R"({"position_ms":1.5})", std::nullopt, std::nullopt, both},
      {R"({"position_ms":null,"delta_ms":"5"})", std::nullopt, std::nullopt, both},
      {R"({"delta_ms":9223372036854775807})", 10, std::nullopt, "9223372036854775807"},
  };
  for (const Case& c : cases) {
    const Result<std::int64_t> target = seek_target_ms(parsed(c.arguments), c.position, c.duration);
    EXPECT_EQ(target ? std::to_string(*target) : target.error().message, c.expected) << c.arguments;
  }
}

TEST(SpotifyArgumentsTest, OutcomesKeepTheirKeysInByteOrder) {
  // Action, method and status appear twice, at the top and inside data, and the two must agree.
  // Whole texts are compared, so the order of the keys is tested along with their values.
  EXPECT_EQ(
      json::to_compact(focus_outcome("open")),
      R"({"action":"open","data":{"action":"open","method":"local_window","status":"confirmed"},)"
      R"("method":"local_window","status":"confirmed","summary":"Spotify's main window is restored and focused."})");
  // The message passed in also appears twice, as the summary and as safe_message inside the error.
  EXPECT_EQ(
      json::to_compact(not_available_outcome("get_now_playing", "M")),
      R"({"action":"get_now_playing","data":{"action":"get_now_playing","error":{"code":"spotify_not_available",)"
      R"("recoverable":true,"retry_after_ms":null,"safe_message":"M","user_action_required":"open_spotify"},)"
      R"("method":"local","status":"not_available"},"method":"local","status":"not_available","summary":"M"})");
  // A null data stays null; no object is made just to hold the three repeated keys.
  EXPECT_EQ(json::to_compact(build_outcome("failed", "pause", "m", "s", nullptr)),
            R"({"action":"pause","data":null,"method":"m","status":"failed","summary":"s"})");
  // The caller's data is kept (q stays 1), but its own status "x" is overwritten by the outcome's
  // status, so data cannot contradict the top level.
  EXPECT_EQ(
      json::to_compact(build_outcome("confirmed", "pause", "m", "s", parsed(R"({"status":"x","q":1})"))),
      R"({"action":"pause","data":{"action":"pause","method":"m","q":1,"status":"confirmed"},)"
      R"("method":"m","status":"confirmed","summary":"s"})");
}

// Builds a reading with the fields the comparisons look at. The rest keep their defaults, and a
// position left out stays unknown rather than 0.
PlaybackState reading(std::optional<std::string> title, std::string status = "playing",
                      std::optional<std::uint64_t> position = std::nullopt) {
  PlaybackState state;
  state.title = std::move(title);
  state.playback_status = std::move(status);
  state.position_ms = position;
  return state;
}

TEST(SpotifyPlaybackTest, AReadingAsJson) {
  PlaybackState state = reading("T", "playing", 1234);
  state.source_application = "S";
  // Three of the six capabilities are set, so the expected text shows both true and false ones;
  // unknown fields are written as null, not left out.
  state.can_pause = state.can_toggle = state.can_seek = true;
  EXPECT_EQ(json::to_compact(playback_state_json(state)),
            R"({"album":null,"artists":[],"capabilities":{"can_pause":true,"can_play":false,"can_seek":true,)"
            R"("can_skip_next":false,"can_skip_previous":false,"can_toggle":true},"duration_ms":null,)"
            R"("playback_status":"playing","position_ms":1234,"source_application":"S","title":"T"})");
  // The artist text becomes a single list entry and is not split at the comma, since a comma may
  // belong to a name. Without an artist the list is empty.
  state.artist = "A, B";
  EXPECT_EQ(json::to_compact(*playback_state_json(state).find("artists")), R"(["A, B"])");
}

TEST(SpotifyPlaybackTest, CommandsShowInTheLaterReading) {
  struct Case {
    MediaCommand command;
    // The wanted position in milliseconds, which matters for seek; the other commands pass 0.
    std::int64_t target;
    std::optional<PlaybackState> before;
    PlaybackState after;
    bool took_effect;
  };
  // Pause counts when the later reading is paused and the earlier one, if known, was not. Toggle
  // needs an earlier reading and a flip between playing and paused, so stopped does not count.
  // Next and previous need an earlier reading with a different title, and a missing title counts
  // as different. Seek allows 1500 ms either way: for 60000, both 58500 and 61500 pass, 61501 does
  // not, and an unknown position fails.
  const std::vector<Case> cases = {
      {MediaCommand::pause, 0, std::nullopt, reading("T", "paused"), true},
      {MediaCommand::pause, 0, reading("T", "paused"), reading("T", "paused"), false},
      {MediaCommand::play, 0, reading("T", "paused"), reading("T", "playing"), true},
      {MediaCommand::toggle, 0, std::nullopt, reading("T", "paused"), false},
      {MediaCommand::toggle, 0, reading("T", "playing"), reading("T", "paused"), true},
      {MediaCommand::toggle, 0, reading("T", "playing"), reading("T", "stopped"), false},
      {MediaCommand::next, 0, reading("T"), reading("T"), false},
      {MediaCommand::next, 0, reading(std::nullopt), reading("T"), true},
      {MediaCommand::previous, 0, reading("T"), reading("U"), true},
      {MediaCommand::next, 0, std::nullopt, reading("U"), false},
      {MediaCommand::seek, 60000, std::nullopt, reading("T", "playing", 61500), true},
      {MediaCommand::seek, 60000, std::nullopt, reading("T", "playing", 61501), false},
      {MediaCommand::seek, 60000, std::nullopt, reading("T", "playing", 58500), true},
      {MediaCommand::seek, 60000, std::nullopt, reading("T"), false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(command_took_effect(c.command, c.target, c.before, c.after), c.took_effect) << "case " << i;
  }
}

TEST(SpotifyPlaybackTest, SearchTokensAndMatches) {
  // Tokens are lower-cased and split at anything that is not a letter or digit, so AC/DC gives
  // two; "by" is dropped as a filler word.
  EXPECT_EQ(match_tokens("Back in Black by AC/DC"),
            (std::vector<std::string>{"back", "in", "black", "ac", "dc"}));
  // Every word here is a filler, so no token is left to search with.
  EXPECT_EQ(match_tokens("Play Song by Spotify"), std::vector<std::string>{});
  EXPECT_EQ(match_tokens("\u00c9t\u00e9 2024!"), (std::vector<std::string>{"\u00e9t\u00e9", "2024"}));
  // The slash in the query and the space in the text split alike, so both sides give the tokens ac
  // and dc.
  EXPECT_TRUE(query_matches_text("Back in Black by AC/DC", " Back in Black AC DC Song"));
  // A query without tokens must match nothing; otherwise "all tokens found" would hold for any
  // text.
  EXPECT_FALSE(query_matches_text("play song by spotify", "Play Song Spotify"));
  EXPECT_FALSE(query_matches_text("Thunderstruck", "Back in Black"));

  EXPECT_EQ(search_uri("AC/DC Back in Black"), "spotify:search:AC%2FDC%20Back%20in%20Black");
  // Letters outside ASCII are escaped byte by byte from their UTF-8 form, so the accented e
  // becomes %C3%A9, while the marks - . _ ~ stay as they are.
  EXPECT_EQ(search_uri("caf\u00e9 -._~"), "spotify:search:caf%C3%A9%20-._~");
  EXPECT_EQ(search_uri("a&b=c?d#e"), "spotify:search:a%26b%3Dc%3Fd%23e");

  // The name must be "Play" alone or "Play" followed by a space and more text. "Playlist" lacks
  // the space, and a tab does not stand in for it.
  for (std::string_view name : {"Play", "Play Back in Black by AC/DC"})
    EXPECT_TRUE(is_play_control_name(name)) << name;
  for (std::string_view name : {"play", "Playlist", "Pause", "Play\tx", ""})
    EXPECT_FALSE(is_play_control_name(name)) << name;

  // The same track is playing before and after, so the title proves nothing and the position has
  // to show a restart: falling from 95000 to 1000 counts, falling to 94000 does not.
  PlaybackState before = reading("Back in Black", "playing", 95000);
  before.artist = "AC/DC";
  PlaybackState restarted = before;
  restarted.position_ms = 1000;
  EXPECT_TRUE(search_playback_matches("back in black", before, restarted));
  restarted.position_ms = 94000;
  EXPECT_FALSE(search_playback_matches("back in black", before, restarted));
  PlaybackState other = reading("Thunderstruck", "playing", 0);
  other.artist = "AC/DC";
  // With no earlier reading to compare, a playing track whose title holds the query's tokens is
  // enough. "acdc" is one token here, so the title has to spell it the same way.
  EXPECT_TRUE(search_playback_matches("thunderstruck acdc", std::nullopt, reading("Thunderstruck acdc")));
  // Title and artist are searched together: the title supplies thunderstruck, the artist ac and
  // dc. The track differs from the earlier one, so no restart is needed.
  EXPECT_TRUE(search_playback_matches("thunderstruck ac/dc", before, other));
  // The right track is not enough by itself; it must also be playing.
  other.playback_status = "paused";
  EXPECT_FALSE(search_playback_matches("thunderstruck ac/dc", before, other));
}

TEST(SpotifyPlaybackTest, TheAppsExecutableName) {
  // Letter case is ignored, but the whole name must match: a suffix, a prefix or a trailing space
  // is refused.
  for (std::string_view name : {"spotify", "SPOTIFY", "Spotify"})
    EXPECT_TRUE(is_spotify_image_name(name)) << name;
  for (std::string_view name : {"spotify.bak", "myspotify", "spotify ", ""})
    EXPECT_FALSE(is_spotify_image_name(name)) << name;
  // Process id 0 names no ordinary process, so it must be answered with false.
  EXPECT_FALSE(is_spotify_process(0));
}

}  // namespace
}  // namespace nuvel::runtime::spotify_windows
