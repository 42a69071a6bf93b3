/*
 * Checks how three JSON records, the stored sign-in, the overlay window placement and the runtime
 * config snapshot, are read and, for the first two, written back. Most tests turn a result into
 * one string with outcome, so that success and error texts are compared in the same way, and
 * without_position drops the place in the input where it does not matter. The records differ in
 * strictness: the sign-in reader skips an unknown member, while the placement reader refuses it.
 * The tests share no state, so they can run in any order.
 */
#include "desktop_records/local_state.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "testing/fixture_files.hpp"

namespace nuvel::records {
namespace {

using testing::fixture;
using testing::outcome;
using testing::without_position;

// One row of a reader table. The input owns its text because some rows are joined at run time from
// a shared head. The expected text is either the success marker or an error message with its
// position removed.
struct LocalStateCase {
  const char* name;
  std::string input;
  const char* expected;
};

// A file with a plain token still loads and the token is usable in memory, but write_stored_auth
// leaves it out. Saving the record therefore drops it from the text.
TEST(StoredAuthFile, PlainTokenIsReadButNeverWrittenBack) {
  auto auth = read_stored_auth(fixture("desktop-records/tests/fixtures/auth-legacy-plain-token.json"));
  ASSERT_TRUE(auth) << auth.error().message;
  EXPECT_EQ(auth->backend_base_url, "https://api.example.test");
  EXPECT_EQ(auth->token, "plain-session-token");
  EXPECT_EQ(auth->token_dpapi, "");
  EXPECT_EQ(auth->token_keychain_account, "ada");

  const std::string rewritten = write_stored_auth(*auth);
  EXPECT_EQ(rewritten, fixture("desktop-records/tests/fixtures/auth-legacy-plain-token.rewritten.json"));
  // The comparison above is only as strict as its fixture. This search still fails if the token is
  // ever added to both the writer and the fixture.
  EXPECT_EQ(rewritten.find("plain-session-token"), std::string::npos);
}

// email_status is assigned an empty string and is still written, while members left untouched,
// such as token_dpapi, get no key at all.
TEST(StoredAuthFile, WritesOnlyTheMembersThatHoldText) {
  StoredAuth auth;
  auth.backend_base_url = "https://api.example.test";
  auth.email_status = "";
  EXPECT_EQ(write_stored_auth(auth), R"({"backend_base_url":"https://api.example.test","email_status":""})");
  auto back = read_stored_auth(write_stored_auth(auth));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, auth);

  // Both token members are set here, so the text shows that token_dpapi is written and token is
  // dropped even when they occur together.
  auth.token_dpapi = "bm9uY2U=";
  auth.token = "secret";
  const std::string text = write_stored_auth(auth);
  EXPECT_NE(text.find(R"("token_dpapi":"bm9uY2U=")"), std::string::npos);
  EXPECT_EQ(text.find("secret"), std::string::npos);
}

TEST(StoredAuthFile, ReaderTexts) {
  // Only backend_base_url is required. In the array form members go by position, so one element is
  // enough, none fails at length 0, and an eighth is left over once the seven members are filled,
  // which gives the trailing characters error.
  const LocalStateCase cases[] = {
      {"only the url", R"({"backend_base_url":"u"})", "<ok>"},
      {"without the url", R"({"email":"a","token_dpapi":"b"})", "missing field `backend_base_url`"},
      {"email null", R"({"backend_base_url":"u","email":null})", "invalid type: null, expected a string"},
      {"unknown array member", R"({"backend_base_url":"u","later":[1,[2]]})", "<ok>"},
      {"repeated url", R"({"backend_base_url":"u","backend_base_url":"u"})",
       "duplicate field `backend_base_url`"},
      {"one-element array", R"(["u"])", "<ok>"},
      {"empty array", "[]", "invalid length 0, expected struct StoredAuth with 7 elements"},
      {"eight elements", R"(["u","","","","","","",""])", "trailing characters"},
      {"a number", "7", "invalid type: integer `7`, expected struct StoredAuth"},
  };
  // The row name is printed on failure, since the line number is the same for all rows.
  for (const auto& c : cases)
    EXPECT_EQ(without_position(outcome(read_stored_auth(c.input))), c.expected) << c.name;

  // The second position fills email_status. Positions past the end of the array take their
  // defaults instead of causing an error.
  auto short_array = read_stored_auth(R"(["u","verified"])");
  ASSERT_TRUE(short_array);
  EXPECT_EQ(short_array->email_status, "verified");
  EXPECT_EQ(short_array->token_keychain_account, "");
}

// Equality of the whole text fixes key order, spacing and number format, so a change to the
// writer's layout fails here even if the values still read back correctly.
TEST(OverlayPlacementFile, ReadsAndRewritesTheFileByteForByte) {
  const std::string text = fixture("desktop-records/tests/fixtures/overlay-window.json");
  auto placement = read_overlay_placement(text);
  ASSERT_TRUE(placement) << placement.error().message;
  EXPECT_EQ(placement->x, -5);
  EXPECT_EQ(placement->character_scale, 1.25);
  EXPECT_EQ(placement->screen_name, "HDMI-1");
  auto written = write_overlay_placement(*placement);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, text);
}

// The position is kept in this comparison, so the line and column reported for an unknown key are
// checked too. The key list follows the same order as the positions of the array form.
TEST(OverlayPlacementFile, NinthMemberIsRefusedWithTheKeyList) {
  EXPECT_EQ(outcome(read_overlay_placement(
                fixture("desktop-records/tests/fixtures/overlay-window-ninth-member.json"))),
            "unknown field `monitor`, expected one of `schemaVersion`, `x`, `y`, `width`, `height`, "
            "`characterScale`, `screenName`, `devicePixelRatio` at line 10 column 11");
}

TEST(OverlayPlacementFile, ReaderTexts) {
  const std::string head = R"("schemaVersion":7,"x":1,"y":2,"width":1,"height":3,)";
  // Wrong types and ranges are reported as soon as the member is read, so a lone fractional x is
  // named before any missing field. In array form the sixth position, characterScale, has a
  // default. With five elements that default is used and reading stops at the next position, hence
  // length 6 and not 5. With seven elements the last member is missing, hence length 7.
  const LocalStateCase cases[] = {
      {"without characterScale", "{" + head + R"("screenName":"s","devicePixelRatio":1})", "<ok>"},
      {"without devicePixelRatio", "{" + head + R"("screenName":"s"})", "missing field `devicePixelRatio`"},
      {"ninth member of value null", "{" + head + R"("screenName":"s","devicePixelRatio":1,"z":null})",
       "unknown field `z`, expected one of `schemaVersion`, `x`, `y`, `width`, `height`, `characterScale`, "
       "`screenName`, `devicePixelRatio`"},
      {"x fractional", R"({"x":1.5})", "invalid type: floating point `1.5`, expected i32"},
      {"width negative", R"({"width":-1})", "invalid value: integer `-1`, expected u32"},
      {"width too wide", R"({"width":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {"screenName null", R"({"screenName":null})", "invalid type: null, expected a string"},
      {"full array", R"([1,-5,2,3,4,1.5,"s",2])", "<ok>"},
      {"array of five", "[1,2,3,4,5]", "invalid length 6, expected struct OverlayPlacement with 8 elements"},
      {"array of seven", R"([1,2,3,4,5,1.0,"s"])",
       "invalid length 7, expected struct OverlayPlacement with 8 elements"},
      {"array of nine", R"([1,2,3,4,5,1.0,"s",1,0])", "trailing characters"},
      {"a string", R"("overlay")", "invalid type: string \"overlay\", expected struct OverlayPlacement"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(without_position(outcome(read_overlay_placement(c.input))), c.expected) << c.name;
  }

  // Leaving out characterScale must give 1.0, and devicePixelRatio written as the integer 2 must
  // be accepted for a floating point member.
  auto defaults = read_overlay_placement(R"({"schemaVersion":7,"x":-5,"y":2,"width":1,"height":3,)"
                                         R"("screenName":"s","devicePixelRatio":2})");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->character_scale, 1.0);
  EXPECT_EQ(defaults->device_pixel_ratio, 2.0);
  EXPECT_EQ(defaults->schema_version, 7);
}

// JSON has no notation for infinity or NaN. The writer fails and names the member, so no file text
// is produced, while to_json_value succeeds and puts null in its place.
TEST(OverlayPlacementFile, NonFiniteScaleIsRefusedOnSaveAndNullInTheValueForm) {
  OverlayPlacement placement{1, 10, 20, 300, 400, std::numeric_limits<double>::infinity(), "eDP-1", 1.5};
  EXPECT_EQ(outcome(write_overlay_placement(placement)),
            "cannot save `characterScale`: the number is not finite");
  EXPECT_EQ(
      json::to_compact(placement.to_json_value()),
      R"({"characterScale":null,"devicePixelRatio":1.5,"height":400,"schemaVersion":1,"screenName":"eDP-1",)"
      R"("width":300,"x":10,"y":20})");
  // The scale is made finite again first, otherwise its own error could be reported instead of the
  // one for devicePixelRatio.
  placement.character_scale = 1.0;
  placement.device_pixel_ratio = std::nan("");
  EXPECT_EQ(outcome(write_overlay_placement(placement)),
            "cannot save `devicePixelRatio`: the number is not finite");
}

// These values are easy to damage on the way. The sum 0.1 + 0.2 is 0.30000000000000004 and needs
// 17 digits to read back exactly, the quotes in the screen name need escaping, and x is negative.
TEST(OverlayPlacementFile, WrittenPlacementReadsBackEqual) {
  const OverlayPlacement placement{3, -1920, 0, 1, 65535, 0.1 + 0.2, "DP-2 \"left\"", 1.25};
  auto text = write_overlay_placement(placement);
  ASSERT_TRUE(text);
  auto back = read_overlay_placement(*text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, placement);
}

TEST(RuntimeConfigSnapshotFile, ReadsTheHandoffFile) {
  auto config =
      read_runtime_config_snapshot(fixture("desktop-records/tests/fixtures/runtime-config-v1.json"));
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->schema_version, 1u);
  // Nothing for the microphone and an empty name for the speaker must stay distinct after reading.
  EXPECT_EQ(config->mic_device, std::nullopt);
  // An empty device name is a value, not nothing.
  EXPECT_EQ(config->speaker_device, std::optional<std::string>(""));
  EXPECT_EQ(config->speech_model_dir, std::optional<std::string>("/data/models/whisper"));
  EXPECT_TRUE(config->vision_default_on);
  EXPECT_EQ(config->overlay_render_quality, "balanced");
  EXPECT_FALSE(config->skip_all_permissions);
}

TEST(RuntimeConfigSnapshotFile, ReaderTexts) {
  const std::string nine = R"([1,"u","c","en","screen",null,null,"open_mic",true])";
  const std::string thirteen = R"([1,"u","c","en","screen",null,"","open_mic",true,null,false,"high",true])";
  // Three optional members may be left out of an object. An array gets no such help: with nine
  // elements reading stops at the tenth position, although the thirteen-element row shows that
  // null is accepted there. A wrong type in micMode is again reported before the missing members.
  const LocalStateCase cases[] = {
      {"absent optionals",
       R"({"schemaVersion":1,"backendBaseUrl":"u","character":"c","language":"en",)"
       R"("visionSource":"camera","micMode":"push_to_talk","openMicConsentAccepted":false,)"
       R"("visionDefaultOn":false,"overlayRenderQuality":"high","skipAllPermissions":true})",
       "<ok>"},
      {"without skipAllPermissions",
       R"({"schemaVersion":1,"backendBaseUrl":"u","character":"c","language":"en",)"
       R"("visionSource":"camera","micMode":"push_to_talk",)"
       R"("openMicConsentAccepted":false,"visionDefaultOn":false,)"
       R"("overlayRenderQuality":"high"})",
       "missing field `skipAllPermissions`"},
      {"array of nine", nine, "invalid length 9, expected struct RuntimeConfigSnapshot with 13 elements"},
      {"array of thirteen", thirteen, "<ok>"},
      {"micMode not a string", R"({"micMode":1})", "invalid type: integer `1`, expected a string"},
      {"null", "null", "invalid type: null, expected struct RuntimeConfigSnapshot"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(without_position(outcome(read_runtime_config_snapshot(c.input))), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace nuvel::records
