// What the direct tools share: the catalogue, the post-observation rule, the result builders, the bounded
// readers, the script quote escape and the trace summaries that keep argument values out of the trace.
#include "agent/tools/direct/direct_tools/direct_tools.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/digest.hpp"
#include "support/system_words.hpp"
#include "testing/run_coroutine.hpp"

namespace nuvel::runtime::direct_tools {
namespace {

// Reports bad JSON with EXPECT, because ASSERT cannot be used in a function that returns a value.
// The null value it then returns lets the caller go on, so the failure shows the text that did not
// parse.
json::Value parse(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value();
}

// Written out by hand, so that the test compares the runtime's list with a second copy. A new
// direct tool needs its name here too, and the computer-use count below changes unless it is a
// file or system tool.
const std::vector<std::string> kCatalogue = {
    "file_find",    "file_open",         "window_list",          "window_focus",        "window_close",
    "window_move",  "window_resize",     "window_minimize",      "window_maximize",     "window_restore",
    "pointer_move", "pointer_click",     "pointer_double_click", "pointer_right_click", "pointer_scroll",
    "pointer_drag", "keyboard_key",      "keyboard_type",        "keyboard_hotkey",     "text_entry",
    "app_control",  "system_get_volume", "system_set_volume",    "system_mute",         "system_unmute"};

TEST(DirectToolsTest, TheCatalogueHoldsExactlyItsTwentyFiveNames) {
  for (const std::string& name : kCatalogue) EXPECT_TRUE(tools::is_direct_tool(name)) << name;
  // Names are compared exactly: a capital or one trailing blank is enough to be refused. The other
  // names are the empty one and those of tools that run by another way.
  for (const char* name : {"File_Find", "file_find ", "run_powershell", "", "screen_observe", "js"})
    EXPECT_FALSE(tools::is_direct_tool(name)) << name;
  // Two file tools and four system tools are left out of the twenty-five, which gives 25 - 2 - 4 =
  // 19.
  std::size_t computer_use = 0;
  for (const std::string& name : kCatalogue) computer_use += tools::is_computer_use_tool(name) ? 1 : 0;
  EXPECT_EQ(computer_use, 19u) << "all but the file and system tools";
  for (const char* name : {"file_open", "system_mute"}) EXPECT_FALSE(tools::is_computer_use_tool(name));
  // The two groups overlap, and neither holds the other: file_open above is direct but not
  // computer use, while screen_observe is computer use but was refused as a direct tool.
  for (const char* name : {"ui_inspect", "ui_action", "ui_batch", "screen_observe", "browser_open",
                           "browser_observe", "browser_action"})
    EXPECT_TRUE(tools::is_computer_use_tool(name)) << name;
  EXPECT_TRUE(tools::is_js_tool("js_reset"));
  EXPECT_FALSE(tools::is_js_tool("JS"));
}

TEST(DirectToolsTest, OnlyActionsThatChangeTheDesktopAreObservedAfterwards) {
  // For most rows the name alone decides, whatever the arguments. For app_control the action
  // decides first: open, launch and focus are observed, close and a non-string action are not. A
  // boolean false in observe then turns the observation off, while the string "no" is ignored and
  // leaves it on.
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"file_open", "{}", true},
      {"text_entry", "{}", true},
      {"window_move", "{}", true},
      {"pointer_scroll", "{}", true},
      {"keyboard_hotkey", "{}", true},
      {"window_list", "{}", false},
      {"file_find", "{}", false},
      {"system_set_volume", "{}", false},
      {"run_powershell", "{}", false},
      {"app_control", R"({"action":"open","observe":false})", false},
      {"app_control", R"({"action":"launch","observe":true})", true},
      {"app_control", R"({"action":"focus"})", true},
      {"app_control", R"({"action":"open"})", true},
      {"app_control", R"({"action":"close"})", false},
      {"app_control", R"({"action":3})", false},
      {"app_control", R"({"action":"open","observe":"no"})", true},
  };
  for (const auto& [name, arguments, wanted] : cases)
    EXPECT_EQ(wants_post_observation(name, parse(arguments)), wanted) << name << " " << arguments;
}

TEST(DirectToolsTest, TheBuildersPlaceStatusAndEffect) {
  // The caller's data is kept, but its own status gives way to the one passed in: "old" becomes
  // "confirmed" and x stays 1. Keys come out in alphabetical order, which is what lets these tests
  // compare whole texts.
  EXPECT_EQ(json::to_compact(
                success_result("Moved.", "confirmed", "dispatched", parse(R"({"status":"old","x":1})"))),
            R"({"data":{"effect":"dispatched","status":"confirmed","x":1},"ok":true,"summary":"Moved."})");
  // The one message fills both error and summary, and a failure built here states the effect
  // "none" at the top level.
  EXPECT_EQ(
      json::to_compact(error_result("file_not_found", "The requested file or folder does not exist.", false)),
      R"({"code":"file_not_found","effect":"none","error":"The requested file or folder does not exist.",)"
      R"("ok":false,"retryable":false,"summary":"The requested file or folder does not exist."})");
  // With data, status and effect are written twice over: the caller's effect "x" is replaced by
  // "none" inside data, the status there becomes "failed", and the top level still carries its own
  // effect.
  EXPECT_EQ(json::to_compact(
                error_result_with_data("app_not_ready", "Not ready.", true, parse(R"({"effect":"x"})"))),
            R"({"code":"app_not_ready","data":{"effect":"none","status":"failed"},"effect":"none",)"
            R"("error":"Not ready.","ok":false,"retryable":true,"summary":"Not ready."})");
}

TEST(DirectToolsTest, TheBoundedReadersCountTheUntrimmedValue) {
  // An empty trimmed means that both readers must refuse the value. Otherwise trimmed is what
  // require_bounded_string returns and untrimmed what require_bounded_text returns.
  struct Case {
    std::string name, arguments;
    std::size_t max;
    std::optional<std::string> trimmed, untrimmed;
  };
  // The value "  abc  " has seven characters, so a maximum of 5 refuses it although the trimmed
  // word has three. The emoji row fixes the unit: each emoji takes four bytes in UTF-8, so a count
  // of bytes would give 12 and break the maximum of 3.
  const std::vector<Case> cases = {
      {"padding counts against the maximum", R"({"v":"  abc  "})", 5, std::nullopt, std::nullopt},
      {"within the maximum with its padding", R"({"v":"  abc  "})", 7, "abc", "  abc  "},
      {"blanks only", R"({"v":"   "})", 7, std::nullopt, std::nullopt},
      {"a number", R"({"v":1})", 7, std::nullopt, std::nullopt},
      {"null", R"({"v":null})", 7, std::nullopt, std::nullopt},
      {"missing", R"({})", 7, std::nullopt, std::nullopt},
      {"three emoji are three characters", R"({"v":"😀😀😀"})", 3, "😀😀😀", "😀😀😀"},
  };
  for (const Case& c : cases) {
    const auto string = require_bounded_string(parse(c.arguments), "v", c.max);
    const auto text = require_bounded_text(parse(c.arguments), "v", c.max);
    if (c.trimmed) {
      // Both results are read through just below, so a refusal has to end the test here.
      ASSERT_TRUE(string && text) << c.name;
      EXPECT_EQ(*string, *c.trimmed) << c.name;
      EXPECT_EQ(*text, *c.untrimmed) << c.name;
    } else {
      ASSERT_FALSE(string || text) << c.name;
      // Too long, blank, of another type, null and missing all give one message, which states the
      // rule and the maximum. The two readers differ in one phrase, "a non-empty string" against
      // "non-empty text".
      EXPECT_EQ(string.error().message,
                "v must be a non-empty string of at most " + std::to_string(c.max) + " characters")
          << c.name;
      EXPECT_EQ(text.error().message,
                "v must be non-empty text of at most " + std::to_string(c.max) + " characters")
          << c.name;
    }
  }
}

// Inside a single-quoted PowerShell string two apostrophes stand for one, so a doubled apostrophe
// stays part of the value instead of ending the string. Double quotes have no meaning there and
// pass unchanged.
TEST(DirectToolsTest, ApostrophesAreDoubledForSingleQuotedScripts) {
  EXPECT_EQ(powershell_quote_escape("it's"), "it''s");
  // Each apostrophe is doubled on its own: a pair already in the value becomes four, or the script
  // would read it back as one.
  EXPECT_EQ(powershell_quote_escape("''"), "''''");
  EXPECT_EQ(powershell_quote_escape("plain \"text\""), "plain \"text\"");
}

TEST(DirectToolsTest, TheArgumentSummaryKeepsNoValueAndNoGuessableDigest) {
  const TraceKey key = random_trace_key();
  // text and query hold the same value so that their digests can be compared, and submit is a
  // boolean so that one argument appears among the keys but not among the strings.
  const json::Value arguments = parse(R"({"text":"héllo","submit":true,"query":"héllo"})");
  const json::Value summary = summarize_arguments_for_trace("text_entry", arguments, key);
  const std::string text = json::to_compact(summary);
  // Searches for the ASCII tail of the value, which would be found even if the é before it had
  // been written as an escape.
  EXPECT_EQ(text.find("llo"), std::string::npos) << text;
  // A plain SHA-256 of a short text can be found by hashing likely words. The keyed digest cannot
  // be recomputed without the key.
  EXPECT_EQ(text.find(util::sha256_hex("héllo")), std::string::npos)
      << "no plain digest a reader could match";
  EXPECT_EQ(json::to_compact(*summary.find("argument_keys")), R"(["query","submit","text"])");
  // A reference into summary, which must outlive it. The size is asserted before the entries are
  // read by index.
  const json::Array& strings = summary.find("strings")->as_array();
  ASSERT_EQ(strings.size(), 2u);
  EXPECT_EQ(strings[0].find("key")->as_string(), "query");
  EXPECT_EQ(strings[1].find("key")->as_string(), "text");
  // Counts characters, not bytes: "héllo" has five characters but takes six bytes in UTF-8.
  EXPECT_EQ(*strings[1].find("characters"), json::Value(5));
  const std::string digest = strings[1].find("hmac_sha256")->as_string();
  // SHA-256 gives 32 bytes, written as 64 hex digits.
  EXPECT_EQ(digest.size(), 64u);
  EXPECT_EQ(strings[0].find("hmac_sha256")->as_string(), digest) << "equal values match within the session";
  // The same arguments under a fresh key give another digest, so traces of two sessions cannot be
  // matched by value.
  const json::Value other_session =
      summarize_arguments_for_trace("text_entry", arguments, random_trace_key());
  EXPECT_NE(other_session.find("strings")->as_array()[1].find("hmac_sha256")->as_string(), digest);
  EXPECT_EQ(summary.find("tool")->as_string(), "text_entry");

  // Arguments that are an array have no keys to list. The summary then says just that they were no
  // object, and the "x" inside does not appear.
  EXPECT_EQ(json::to_compact(summarize_arguments_for_trace("pointer_click", parse(R"(["x"])"), key)),
            R"({"arguments_object":false,"tool":"pointer_click"})");
}

TEST(DirectToolsTest, TheResultSummaryNamesShapesNotValues) {
  // Fields that are absent come out as null, so the summary has the same six keys for each row.
  // The effect is taken from data in the second row and from the top level in the first and last.
  // Arrays in data are counted by name (windows has 4 items), q shows as a key without its value,
  // and data that is itself an array gives no keys.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"ok":false,"summary":"s","error":"e","code":"file_not_found","effect":"none","retryable":false})",
       R"({"code":"file_not_found","data_keys":[],"effect":"none","item_counts":{},"ok":false,"status":null})"},
      {R"({"ok":true,"summary":"Listed.","data":{"windows":[1,2,3,4],"status":"observed","effect":"none","q":"x"}})",
       R"({"code":null,"data_keys":["effect","q","status","windows"],"effect":"none","item_counts":{"windows":4},)"
       R"("ok":true,"status":"observed"})"},
      {R"({"error":"could not parse"})",
       R"({"code":null,"data_keys":[],"effect":null,"item_counts":{},"ok":null,"status":null})"},
      {R"({"ok":true,"data":[1],"effect":"unknown"})",
       R"({"code":null,"data_keys":[],"effect":"unknown","item_counts":{},"ok":true,"status":null})"},
  };
  for (const auto& [result, summary] : cases)
    EXPECT_EQ(json::to_compact(summarize_result_for_trace(parse(result))), summary) << result;
}

}  // namespace
}  // namespace nuvel::runtime::direct_tools

namespace nuvel::runtime::direct_tools {
namespace {

using namespace std::chrono_literals;

TEST(DirectToolsTest, ThePostActionObservationWaitsAndSettlesWithinItsBounds) {
  // Zero is a valid wait and stays zero, while 45000 is cut to 30000. A negative, fractional or
  // missing value is not clamped but replaced by the default of 750.
  const std::vector<std::pair<std::string, std::chrono::milliseconds>> waits = {
      {R"({"wait_after_ms":0})", 0ms},
      {R"({"wait_after_ms":45000})", 30000ms},
      {R"({"wait_after_ms":-5})", 750ms},
      {R"({"wait_after_ms":2.5})", 750ms},
      {R"({})", 750ms},
      {R"({"wait_after_ms":1200})", 1200ms},
  };
  for (const auto& [arguments, wait] : waits) EXPECT_EQ(wait_after(parse(arguments)), wait) << arguments;
  // The timeout is held between 500 and 30000, so 100 is raised and 60000 is cut. A value of
  // another type, such as the string "900", gives the default of 8000. A settle string is passed
  // on as it stands, even "bogus"; one that is no string becomes "immediate".
  const std::vector<std::pair<std::string, std::string>> observations = {
      {R"({})", R"({"settle_timeout_ms":8000,"wait_until":"immediate"})"},
      {R"({"settle_timeout_ms":100})", R"({"settle_timeout_ms":500,"wait_until":"immediate"})"},
      {R"({"settle_timeout_ms":60000})", R"({"settle_timeout_ms":30000,"wait_until":"immediate"})"},
      {R"({"settle_timeout_ms":"900","settle":"bogus"})",
       R"({"settle_timeout_ms":8000,"wait_until":"bogus"})"},
      {R"({"settle":5})", R"({"settle_timeout_ms":8000,"wait_until":"immediate"})"},
  };
  for (const auto& [arguments, observation] : observations)
    EXPECT_EQ(json::to_compact(post_observation_arguments(parse(arguments))), observation) << arguments;
}

TEST(DirectToolsTest, TheObservationIsMergedIntoTheToolsDataOnly) {
  // The action's own status and effect differ from those in the observation below, so a merge that
  // overwrote them would show.
  const std::string action =
      R"({"ok":true,"summary":"s","data":{"status":"accepted_unverified","effect":"dispatched"}})";
  struct Case {
    std::string name, result;
    // Holds either a result value or the error made by fail, since an observation can go wrong in
    // both ways.
    tools::ToolOutcome observation;
    std::string merged;
  };
  // The error text comes from the first source there is: the error message, then the summary of a
  // result with ok false, then a fixed sentence. It lands in data under post_observation_error and
  // leaves ok true, because the action itself went through. Without a data object the result stays
  // as it was.
  const std::vector<Case> cases = {
      {"observed fields but status and effect", action,
       parse(R"({"ok":true,"data":{"status":"observed","effect":"none","observation_id":"o","origin_x":0}})"),
       R"({"data":{"effect":"dispatched","observation_id":"o","origin_x":0,"status":"accepted_unverified"},)"
       R"("ok":true,"summary":"s"})"},
      {"an error text, cut to 240 characters", action, fail(std::string(300, 'e')),
       R"({"data":{"effect":"dispatched","post_observation_error":")" + std::string(240, 'e') +
           R"(","status":"accepted_unverified"},"ok":true,"summary":"s"})"},
      {"a failed observation's summary", action, parse(R"({"ok":false,"summary":"no screen"})"),
       R"({"data":{"effect":"dispatched","post_observation_error":"no screen","status":"accepted_unverified"},)"
       R"("ok":true,"summary":"s"})"},
      {"a failed observation without words", action, parse(R"({"ok":false})"),
       R"({"data":{"effect":"dispatched","post_observation_error":"The post-action screen could not be captured.",)"
       R"("status":"accepted_unverified"},"ok":true,"summary":"s"})"},
      {"no data object to merge into", R"({"ok":true,"summary":"s"})", fail("x"),
       R"({"ok":true,"summary":"s"})"},
  };
  for (const Case& c : cases) {
    // The merge changes its first argument in place, so each case parses a fresh copy.
    json::Value result = parse(c.result);
    merge_post_observation(result, c.observation);
    EXPECT_EQ(json::to_compact(result), c.merged) << c.name;
  }
}

TEST(DirectToolsTest, ANameOutsideTheCatalogueIsNoDirectTool) {
  // Default-constructed services are enough, because an unknown name has to be refused before a
  // tool is run.
  const DirectServices no_services;
  for (const char* name : {"Window_List", "window_list ", "run_powershell"}) {
    auto outcome = test_support::run_coroutine(execute(name, json::Object{}, no_services));
    // The outer optional says that the coroutine finished, the inner one that it ended in an
    // error. Both must hold before the message is read.
    ASSERT_TRUE(outcome && !*outcome) << name;
    EXPECT_EQ(outcome->error().message, std::string("unknown direct " NUVEL_SYSTEM_NAME " tool: ") + name);
  }
}

}  // namespace
}  // namespace nuvel::runtime::direct_tools
