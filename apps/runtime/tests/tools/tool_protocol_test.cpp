// The desktop tool protocol's pure operations: argument readers, text shorteners, result builders, the
// rate limit at the edge of its window, the web search result and the video address check.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "agent/tools/protocol.hpp"
#include "poisoned_lock.hpp"
#include "testing/log_capture.hpp"

namespace nuvel::runtime::tools {

// Gives the tests a way to the table's lock without a public method for it. It stands outside the
// unnamed namespace, because a struct in there would be a different type from the one other code
// in this namespace can name.
struct RateLimitTableTestAccess {
  static void poison(RateLimitTable& table) { test_support::poison(table.mutex_); }
};

namespace {

using namespace std::chrono_literals;

// A typing mistake in a case table shows up as a failed expectation with the text printed, and the
// test goes on with a null value.
json::Value parse(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value();
}

// The count is in pieces, not bytes: repeat("é", 121) is 121 characters but 242 bytes, which is
// what the character limits below are tested with.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

struct ReaderCase {
  std::string name;
  std::string arguments;
  std::size_t max_chars;
  std::optional<std::string> value;  // nothing: the error below
  std::string error;
};

TEST(ToolProtocolTest, TheStringArgumentReaderTrimsAndRefusesInOrder) {
  // The doubled backslash puts the two characters \t into the JSON text, which the parser turns
  // into a tab; a raw tab inside a JSON string would not be valid. The decoded value has 516
  // characters and fits the limit of 512 only once its white space is trimmed.
  const std::string padded_512 = "  " + repeat("q", 512) + "\\t ";
  // The order of the checks is part of what is tested. Trimming comes first, so a value made of a
  // line break and a tab is blank and not a control character error. Blank is judged before
  // length: three spaces with a limit of 1 are still blank. A missing key, a number and a value
  // that is no object all give the same type error.
  const std::vector<ReaderCase> cases = {
      {"trimmed before counting", R"({"query":")" + padded_512 + R"("})", 512, repeat("q", 512), ""},
      {"one character too many", R"({"query":")" + repeat("q", 513) + R"("})", 512, std::nullopt,
       "query cannot exceed 512 characters"},
      {"characters, not bytes", R"({"query":"ééé"})", 3, "ééé", ""},
      {"non-breaking spaces are white space", R"({"query":"\u00a0 hi \u3000"})", 512, "hi", ""},
      {"a number", R"({"query":5})", 512, std::nullopt, "query must be a string"},
      {"missing", R"({})", 512, std::nullopt, "query must be a string"},
      {"not an object", R"(["query"])", 512, std::nullopt, "query must be a string"},
      {"blank", R"({"query":" \n\t "})", 512, std::nullopt, "query cannot be blank"},
      {"a line break inside", R"({"query":"a\nb"})", 512, std::nullopt,
       "query cannot contain control characters"},
      {"a C1 control inside", R"({"query":"a\u0085b"})", 512, std::nullopt,
       "query cannot contain control characters"},
      {"blank wins over length", R"({"url":"   "})", 1, std::nullopt, "url cannot be blank"},
  };
  for (const ReaderCase& c : cases) {
    // The argument name is taken from the case's own JSON, so a case about "query" must not have
    // "url" anywhere in its text.
    const std::string name = c.arguments.find("url") != std::string::npos ? "url" : "query";
    const Result<std::string> read = require_string_argument(parse(c.arguments), name, c.max_chars);
    if (c.value) {
      ASSERT_TRUE(read) << c.name << ": " << read.error().message;
      EXPECT_EQ(*read, *c.value) << c.name;
    } else {
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error().message, c.error) << c.name;
    }
  }
}

TEST(ToolProtocolTest, TextIsShortenedByCharacters) {
  struct Case {
    std::string name, text;
    std::size_t max;
    std::string truncated, compacted;
  };
  const std::string title_121 = repeat("é", 121);
  // Cutting alone leaves white space as it is, while compacting cleans first and counts
  // afterwards: "a        b" with a maximum of 3 is cut to "a  ...", but compacts to "a b", which
  // fits. Blank runs become one blank, whereas a line feed is removed without leaving one, hence
  // "HelloWorld". The literals with \x7f are split because the "b" after it would be read as
  // another hex digit.
  const std::vector<Case> cases = {
      {"121 characters cut to 120", title_121, 120, repeat("é", 120) + "...", repeat("é", 120) + "..."},
      {"exactly the maximum stays", "abcde", 5, "abcde", "abcde"},
      {"a line feed joins words", "Hello\nWorld", 50, "Hello\nWorld", "HelloWorld"},
      {"blank runs and non-breaking spaces become one blank", "a  \u00a0 b\u2003\u2003c ", 50,
       "a  \u00a0 b\u2003\u2003c ", "a b c"},
      {"leading white space goes", "   x", 50, "   x", "x"},
      {"a DEL and a C1 control are removed",
       "a\x7f"
       "b\u0085c",
       50,
       "a\x7f"
       "b\u0085c",
       "abc"},
      {"compacted before it is cut", "a        b", 3, "a  ...", "a b"},
      {"empty", "", 3, "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(truncate_characters(c.text, c.max), c.truncated) << c.name;
    EXPECT_EQ(compact_text(c.text, c.max), c.compacted) << c.name;
  }
  // The three dots come on top of the maximum. 120 characters of two bytes and three dots make 243
  // bytes, one more than the 242 of the uncut title, so callers can't take the maximum as the size
  // of the result.
  EXPECT_EQ(truncate_characters(title_121, 120).size(), 120 * 2 + 3u);
}

TEST(ToolProtocolTest, TheResultBuildersCapTheSummaryAndWriteKeysInByteOrder) {
  json::Value data = json::Object{};
  // The keys go in out of order on purpose. The output sorts them by byte, which puts the capital
  // "Alpha" before "opened" and "zeta".
  data.set("zeta", 1);
  data.set("Alpha", true);
  data.set("opened", false);
  EXPECT_EQ(json::to_compact(success_with_data("Opened it.", data)),
            R"({"data":{"Alpha":true,"opened":false,"zeta":1},"ok":true,"summary":"Opened it."})");
  EXPECT_EQ(json::to_compact(failure_with_data("Declined.", json::Object{})),
            R"({"data":{},"ok":false,"summary":"Declined."})");
  // One character over the limit of 500 is enough for a cut, and the dots bring the summary to
  // 503. Exactly 500 stay untouched.
  const json::Value long_one = success_with_data(repeat("s", 501), json::Object{});
  EXPECT_EQ(long_one.find("summary")->as_string(), repeat("s", 500) + "...");
  EXPECT_EQ(failure_with_data(repeat("s", 500), json::Object{}).find("summary")->as_string(),
            repeat("s", 500));
}

TEST(ToolProtocolTest, TheRateLimitWindowEndsSixtySecondsAfterACall) {
  using Clock = RateLimitTable::Clock;
  // The table is handed the time with each call, so a whole minute passes here without waiting.
  const Clock::time_point t0{};
  struct Step {
    std::string name;
    std::string session, tool;
    Clock::duration at;
    bool allowed;
  };
  // All steps share one table, so their order matters. At 60 s the first call is exactly 60 s old
  // and still counts; 1 ms later it is gone, which leaves four and lets one in. At 61.001 s the
  // second has expired too. At 61.002 s the calls from 2, 3, 4, 60.001 and 61.001 s make five
  // again. Had the two refused calls been recorded, the one at 60.001 s would have been refused as
  // well.
  const std::vector<Step> steps = {
      {"first", "s1", "play_youtube", 0s, true},
      {"second", "s1", "play_youtube", 1s, true},
      {"third", "s1", "play_youtube", 2s, true},
      {"fourth", "s1", "play_youtube", 3s, true},
      {"fifth", "s1", "play_youtube", 4s, true},
      {"sixth within the minute", "s1", "play_youtube", 59'900ms, false},
      {"the other tool counts apart", "s1", "open_in_browser", 59'900ms, true},
      {"another session counts apart", "s2", "play_youtube", 59'900ms, true},
      {"exactly 60 seconds after the first, it still counts", "s1", "play_youtube", 60s, false},
      {"a moment later the first has expired", "s1", "play_youtube", 60s + 1ms, true},
      {"the refused calls did not extend the wait", "s1", "play_youtube", 61s + 1ms, true},
      {"full again", "s1", "play_youtube", 61s + 2ms, false},
  };
  RateLimitTable table;
  for (const Step& step : steps) {
    const Result<void> checked = table.check(step.session, step.tool, 5, t0 + step.at);
    EXPECT_EQ(checked.has_value(), step.allowed) << step.name;
    // The second condition keeps the error from being read when the call was allowed against
    // expectation; the line above has already reported that.
    if (!step.allowed && !checked) {
      EXPECT_EQ(checked.error().message, step.tool + " rate limit exceeded for this session") << step.name;
    }
  }
}

TEST(ToolProtocolTest, APoisonedRateLimitTableIsLoggedAndStaysInUse) {
  auto capture = std::make_shared<testing::LogCapture>("nuvel_runtime::agent::tools");
  logging::install_logger(capture, logging::LogLevel::info);
  RateLimitTable table;
  const RateLimitTable::Clock::time_point t0{};
  // With a limit of 1, this single call fills the window, so the next check shows whether the
  // table kept its contents.
  ASSERT_TRUE(table.check("s", "play_youtube", 1, t0));
  RateLimitTableTestAccess::poison(table);
  EXPECT_FALSE(table.check("s", "play_youtube", 1, t0 + 1s)) << "what the table held is still counted";
  // The call from t0 is now 61 s old and has expired, so the table still drops old entries after
  // the poisoning.
  EXPECT_TRUE(table.check("s", "play_youtube", 1, t0 + 61s));
  // One line for each of the two checks made after the poisoning, and none for the one before it.
  // Recovering does not clear the mark, so every later check logs again.
  EXPECT_EQ(capture->level_lines(),
            (std::vector<std::string>{"ERROR Tool rate-limit mutex poisoned; recovering",
                                      "ERROR Tool rate-limit mutex poisoned; recovering"}));
  // The logger is shared by the whole process. Left in place, this capture would go on receiving
  // lines from the tests that run later.
  logging::install_logger(nullptr, logging::LogLevel::off);
}

struct SearchCase {
  std::string name;
  std::string reply;
  std::size_t max_results;
  std::string expected;  // the result, or the error text when it does not start with "{"
};

TEST(ToolProtocolTest, TheSearchHelpersReplyBecomesTheWebSearchResult) {
  // The time is passed in, so searched_at can be compared as a fixed text.
  const auto when =
      std::chrono::system_clock::time_point(std::chrono::seconds(1769847300));  // 2026-01-31T08:15:00Z
  // Both fragments end in a comma and fit one place only, since keys are written in byte order:
  // engine_errors, language, provider, query, results, searched_at, status.
  const std::string fixed = R"("language":"all","provider":"google_via_local_searxng","query":"cats",)";
  const std::string stamp = R"("searched_at":"2026-01-31T08:15:00Z",)";
  std::string ten_entries;
  // Ten entries numbered from 0, of which only number 1 has an address that is not http or https.
  // With a limit of 5 the expected result holds 0, 2, 3 and 4: the limit is applied to the entries
  // first, and the dropped one is not made up for by number 5.
  for (int i = 0; i < 10; ++i) {
    ten_entries += std::string(i ? "," : "") + R"({"url":")" + (i == 1 ? "ftp" : "https") + "://e.com/" +
                   std::to_string(i) + R"(","title":"t","snippet":"s"})";
  }
  std::string eleven_engines;
  for (int i = 0; i < 11; ++i)
    eleven_engines += std::string(i ? "," : "") + R"(["e)" + std::to_string(i) + R"(","x"])";
  // 14 characters of address and 2040 of path make 2054, which is over the length a result may
  // have.
  const std::string long_url = "https://e.com/" + repeat("p", 2040);
  // The status follows from two questions, whether results are left and whether engines reported
  // errors: results alone are "complete", both are "partial", errors alone are "failed" and
  // neither is "empty". Only "failed" sets ok to false; an empty search is still a success. A
  // helper that did not run, or results that are no array, give an error instead. A title or
  // snippet that is no string becomes empty, and an engine entry that can't be read is put down to
  // "google" with an unknown error.
  const std::vector<SearchCase> cases = {
      {"not run, no error", R"({"ok":false})", 5, "local search failed"},
      {"not run, with its error compacted", R"({"ok":false,"error":"engine\ndown  \u00a0 now"})", 5,
       "enginedown now"},
      {"ok not the value true", R"({"ok":"true","results":[]})", 5, "local search failed"},
      {"results not an array", R"({"ok":true,"results":{}})", 5, "search results must be an array"},
      {"a dropped entry is not replaced", R"({"ok":true,"results":[)" + ten_entries + "]}", 5,
       R"({"data":{"engine_errors":[],)" + fixed +
           R"("results":[{"snippet":"s","title":"t","url":"https://e.com/0"},)"
           R"({"snippet":"s","title":"t","url":"https://e.com/2"},{"snippet":"s","title":"t","url":"https://e.com/3"},)"
           R"({"snippet":"s","title":"t","url":"https://e.com/4"}],)" +
           stamp +
           R"("status":"complete"},"ok":true,)"
           R"("summary":"Found 4 web result(s) for \"cats\"."})"},
      {"user information, an overlong address, no host and a number are dropped",
       R"({"ok":true,"results":[{"url":"https://u:p@e.com/"},{"url":")" + long_url +
           R"("},{"url":"https://"},{"url":5},{"url":"HTTPS://E.COM"}]})",
       8,
       R"({"data":{"engine_errors":[],)" + fixed +
           R"("results":[{"snippet":"","title":"","url":"https://e.com/"}],)" + stamp +
           R"("status":"complete"},"ok":true,)"
           R"("summary":"Found 1 web result(s) for \"cats\"."})"},
      {"addresses are read as a browser reads them",
       R"({"ok":true,"results":[{"url":"https://de.wikipedia.org/wiki/M\u00fcnchen"},)"
       R"({"url":"https://m\u00fcnchen.de/"},{"url":"https://example.com/a b"},)"
       R"({"url":"HTTP://Example.COM:80/a/./b/../c?q=\u00e9#top"},{"url":"https:/x"}]})",
       8,
       R"({"data":{"engine_errors":[],)" + fixed +
           R"("results":[{"snippet":"","title":"","url":"https://de.wikipedia.org/wiki/M%C3%BCnchen"},)"
           R"({"snippet":"","title":"","url":"https://xn--mnchen-3ya.de/"},)"
           R"({"snippet":"","title":"","url":"https://example.com/a%20b"},)"
           R"({"snippet":"","title":"","url":"http://example.com/a/c?q=%C3%A9#top"},)"
           R"({"snippet":"","title":"","url":"https://x/"}],)" +
           stamp +
           R"("status":"complete"},"ok":true,)"
           R"("summary":"Found 5 web result(s) for \"cats\"."})"},
      {"results with engine errors are partial",
       R"({"ok":true,"results":[{"url":"http://e.com:80/a","title":"A\tB","snippet":5}],)"
       R"("unresponsive_engines":[["bing","timeout"]]})",
       5,
       R"({"data":{"engine_errors":[{"engine":"bing","error":"timeout"}],)" + fixed +
           R"("results":[{"snippet":"","title":"AB","url":"http://e.com/a"}],)" + stamp +
           R"("status":"partial"},"ok":true,)"
           R"("summary":"Found 1 web result(s) for \"cats\"."})"},
      {"nothing found with engine errors failed",
       R"({"ok":true,"results":[],"unresponsive_engines":[["bing"],7]})", 5,
       R"({"data":{"engine_errors":[{"engine":"bing","error":"unknown error"},)"
       R"({"engine":"google","error":"unknown error"}],)" +
           fixed + R"("results":[],)" + stamp +
           R"("status":"failed"},"ok":false,)"
           R"("summary":"Google search could not complete; see engine_errors."})"},
      {"nothing found without engine errors is empty", R"({"ok":true,"results":[]})", 5,
       R"({"data":{"engine_errors":[],)" + fixed + R"("results":[],)" + stamp +
           R"("status":"empty"},"ok":true,"summary":"Found 0 web result(s) for \"cats\"."})"},
  };
  for (const SearchCase& c : cases) {
    const Result<json::Value> formatted = format_search_results("cats", c.max_results, parse(c.reply), when);
    if (c.expected.starts_with("{")) {
      ASSERT_TRUE(formatted) << c.name << ": " << formatted.error().message;
      EXPECT_EQ(json::to_compact(*formatted), c.expected) << c.name;
    } else {
      ASSERT_FALSE(formatted) << c.name;
      EXPECT_EQ(formatted.error().message, c.expected) << c.name;
    }
  }
  // Eleven engines report errors and eight are kept, so a helper with many failing engines can't
  // swell the result. A failed search is still a value with ok set to false, which is why the
  // check for a result passes.
  const Result<json::Value> many = format_search_results(
      "cats", 5, parse(R"({"ok":true,"results":[],"unresponsive_engines":[)" + eleven_engines + "]}"), when);
  ASSERT_TRUE(many);
  EXPECT_EQ(many->find("data")->find("engine_errors")->as_array().size(), 8u);
  // Engine names are cut as well: 40 characters become 32 and three dots.
  const json::Value engine = summarize_unresponsive_engine(parse(R"([")" + repeat("n", 40) + R"(", "e"])"));
  EXPECT_EQ(engine.find("engine")->as_string(), repeat("n", 32) + "...");
}

TEST(ToolProtocolTest, OnlyAYoutubeVideoAddressIsPlayable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://www.youtube.com/watch?v=dQw4w9WgXcQ", ""},
      {"  http://youtube.com/watch?feature=x&v=abc  ", ""},
      {"https://WWW.YouTube.COM./watch?v=abc", ""},
      {"https://m.youtube.com/watch?v=abc#t=10", ""},
      {"https://music.youtube.com:443/watch?v=abc", ""},
      {"https://youtu.be/dQw4w9WgXcQ", ""},
      {"https://www.youtube.com/watch", "YouTube watch URL must include a video id"},
      {"https://www.youtube.com/watch?v=%20", "YouTube watch URL must include a video id"},
      {"https://www.youtube.com/watch?v", "YouTube watch URL must include a video id"},
      {"https://www.youtube.com/shorts/abc?v=abc", "YouTube watch URL must include a video id"},
      {"https://www.youtube.com/embed/abc", "YouTube watch URL must include a video id"},
      {"https://youtu.be//", "short YouTube URL must include a video id"},
      {"https://www.youtube.com.evil.example/watch?v=abc", "refusing non-YouTube URL for YouTube playback"},
      {"https://evil.example/watch?v=abc", "refusing non-YouTube URL for YouTube playback"},
      {"ftp://www.youtube.com/watch?v=abc", "YouTube URL must be http(s)"},
      {"https:/watch?v=abc", "YouTube URL must include a host"},
  };
  for (const auto& [address, error] : cases) {
    const Result<void> checked = validate_youtube_url(address);
    if (error.empty()) {
      // The error is read only if the expectation fails, as the message behind a gtest macro is
      // not evaluated otherwise.
      EXPECT_TRUE(checked) << address << ": " << checked.error().message;
    } else {
      ASSERT_FALSE(checked) << address;
      EXPECT_EQ(checked.error().message, error) << address;
    }
  }
  // Kept out of the table because only the start of this text is fixed; what follows describes the
  // parse failure and is not compared.
  const Result<void> not_a_url = validate_youtube_url("not a url");
  ASSERT_FALSE(not_a_url);
  EXPECT_TRUE(not_a_url.error().message.starts_with("invalid URL: ")) << not_a_url.error().message;
}

}  // namespace
}  // namespace nuvel::runtime::tools
