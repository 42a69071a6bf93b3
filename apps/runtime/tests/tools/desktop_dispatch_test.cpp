// The desktop tool dispatch: exact-name routing, the page-opening rate limit (a refused call changes
// nothing), the tools that drop the latest screen observation, and the result shapes of page opening.
#include "agent/tools/desktop_dispatch.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "agent/vision/screenshot/screenshot.hpp"
#include "testing/run_coroutine.hpp"

namespace nuvel::runtime::tools {
namespace {

using test_support::run_coroutine;

// Every test gets sessions of its own, so that the process-wide rate-limit table never mixes them.
std::string fresh_session() {
  // Atomic, so two callers cannot draw the same number even from different threads.
  static std::atomic<int> next{0};
  return "dispatch-test-session-" + std::to_string(next++);
}

// What a test can see of one dispatch: its text and whether the screen observation survived it.
struct Dispatched {
  std::string outcome;  // the error text, or the result as compact JSON
  bool observation_kept = false;
};

// Stores an observation, runs one call in the given session and then checks whether the
// observation is still there. As it is stored anew each time, observation_kept speaks of this call
// alone. The arguments must be valid JSON, because the parse result is dereferenced unchecked.
Dispatched dispatch(const std::string& session, std::string name, std::string arguments = "{}") {
  screenshot::store_latest_observation({"obs", 0, 0, 10, 10});
  ToolCall call;
  call.name = std::move(name);
  call.arguments = *json::parse(arguments);
  call.session_id = session;
  const DesktopContext context;
  auto outcome = run_coroutine(execute_desktop_tool(context, std::move(call)));
  Dispatched dispatched;
  // The outer layer tells whether the coroutine finished, the inner one whether the tool
  // succeeded. If it did not finish, the text stays empty, which matches no expected outcome in
  // these tests.
  if (outcome) dispatched.outcome = *outcome ? json::to_compact(**outcome) : (*outcome).error().message;
  dispatched.observation_kept = screenshot::latest_observation().latest().has_value();
  return dispatched;
}

// Names must match to the letter: a capital, an empty name or a trailing space gives an unknown
// tool, and the error repeats the name as it came.
TEST(DesktopDispatchTest, ToolsAreRoutedByTheirExactName) {
  struct Case {
    std::string name, arguments, outcome;
    bool observation_kept;
  };
  // The last column shows which calls drop the observation: those that may change what is on the
  // screen, even when they fail. For run_powershell the mode decides, again by exact match:
  // "mutate" drops it, "Mutate" and "inspect" do not. The web_search rows show that the query is
  // checked before availability is reported.
  const std::vector<Case> cases = {
      {"Web_Read", "{}", "unknown desktop tool: Web_Read", true},
      {"", "{}", "unknown desktop tool: ", true},
      {"pointer_click ", "{}", "unknown desktop tool: pointer_click ", true},
      {"web_read", "{}", "web_read is not available in this build.", true},
      {"web_find", "{}", "web_find is not available in this build.", true},
      {"web_search", R"({"query":"cats"})", "web_search is not available in this build.", true},
      {"web_search", R"({"query":"  "})", "query cannot be blank", true},
      {"web_search", R"({"query":"a\nb"})", "query cannot contain control characters", true},
      {"file_open", R"({"path":"/nonexistent/nuvel"})",
       R"({"code":"file_not_found","effect":"none","error":"The requested file or folder does not exist.",)"
       R"("ok":false,"retryable":false,"summary":"The requested file or folder does not exist."})",
       true},
      {"file_find", R"({"query":"x","root":"/nonexistent/nuvel"})",
       "file_find root must be an existing directory", true},
      {"system_mute", R"({"volume_percent":101})", "volume_percent must be between 0 and 100", true},
      {"spotify_control", R"({"action":"play"})", "spotify_control is not available in this build.", false},
      {"run_powershell", R"({"mode":"mutate"})", "run_powershell is not available in this build.", false},
      {"run_powershell", R"({"mode":"Mutate"})", "run_powershell is not available in this build.", true},
      {"run_powershell", R"({"mode":"inspect"})", "run_powershell is not available in this build.", true},
      {"play_youtube", R"({"query":"  "})", "query cannot be blank", false},
      {"open_in_browser", R"({"url":5})", "url must be a string", false},
  };
  for (const Case& c : cases) {
    // A session for each row keeps the page-opening rows from using up a shared limit.
    const Dispatched dispatched = dispatch(fresh_session(), c.name, c.arguments);
    EXPECT_EQ(dispatched.outcome, c.outcome) << c.name << " " << c.arguments;
    EXPECT_EQ(dispatched.observation_kept, c.observation_kept) << c.name << " " << c.arguments;
  }
}

// The same blank query is sent six times. Five calls reach the argument check and fail there, yet
// each uses up one of the five openings. The sixth gets the rate-limit error instead, so the limit
// is checked before the arguments are read and before the observation is dropped.
TEST(DesktopDispatchTest, TheSixthPageOpeningOfAMinuteIsRefusedAndChangesNothing) {
  const std::string session = fresh_session();
  for (int i = 0; i < 5; ++i) {
    const Dispatched counted = dispatch(session, "play_youtube", R"({"query":""})");
    EXPECT_EQ(counted.outcome, "query cannot be blank") << "a failed call counts too";
  }
  const Dispatched refused = dispatch(session, "play_youtube", R"({"query":""})");
  EXPECT_EQ(refused.outcome, "play_youtube rate limit exceeded for this session");
  EXPECT_TRUE(refused.observation_kept) << "the refused call read no argument and cleared nothing";
  // The count belongs to a pair of session and tool, so changing either one gives a fresh
  // allowance.
  EXPECT_EQ(dispatch(session, "open_in_browser", R"({"url":""})").outcome, "url cannot be blank")
      << "open_in_browser is counted apart";
  EXPECT_EQ(dispatch(fresh_session(), "play_youtube", R"({"query":""})").outcome, "query cannot be blank")
      << "another session is counted apart";
}

// Integers are clamped: 0 and -4 become 1, 9 becomes 8. Everything else falls back to 5, including
// a number in quotes, true, and 3.0, which is whole but not written as an integer.
// 18446744073709551615 is too large for a signed 64-bit integer, so it gives 5 and not the upper
// bound 8. Arguments that are not an object give 5 too.
TEST(DesktopDispatchTest, TheSearchCountIsHeldToOneToEight) {
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {R"({"max_results":0})", 1},
      {R"({"max_results":9})", 8},
      {R"({"max_results":-4})", 1},
      {R"({"max_results":2.5})", 5},
      {R"({"max_results":"3"})", 5},
      {R"({})", 5},
      {R"({"max_results":3})", 3},
      {R"({"max_results":3.0})", 5},
      {R"({"max_results":18446744073709551615})", 5},
      {R"({"max_results":true})", 5},
      {R"(["max_results"])", 5},
  };
  for (const auto& [arguments, count] : cases)
    EXPECT_EQ(search_result_count(*json::parse(arguments)), count) << arguments;
}

// The last two arguments are whether local confirmation was required and whether the page was
// opened, in that order; swapping them would compile without a word.
TEST(DesktopDispatchTest, PageOpeningResultsSayWhatHappened) {
  // One character over what the summary shows: it keeps 120 and adds three dots, while data
  // carries the full title.
  const std::string title_121(121, 't');
  const json::Value opened =
      video_opened_result("cats", title_121, "https://www.youtube.com/watch?v=abc", true, true);
  EXPECT_EQ(opened.find("summary")->as_string(),
            "Opened \"" + std::string(120, 't') + "...\" on YouTube in the default browser.");
  EXPECT_EQ(opened.find("data")->find("title")->as_string(), title_121);
  // A title of only spaces is replaced by a general phrase in the summary but stays as it is in
  // data.
  EXPECT_EQ(
      json::to_compact(video_opened_result("cats", "  ", "u", false, true)),
      R"({"data":{"opened":true,"query":"cats","requires_local_confirmation":false,"title":"  ","url":"u"},)"
      R"("ok":true,"summary":"Opened the top YouTube result in the default browser."})");
  EXPECT_EQ(video_opened_result("cats", "t", "u", true, false).find("summary")->as_string(),
            "YouTube was not opened because local confirmation was declined.");
  // ok follows whether the page was opened, so a declined confirmation is a result with ok false
  // rather than an error.
  EXPECT_EQ(
      json::to_compact(page_opened_result("https://example.com/", true, false)),
      R"({"data":{"opened":false,"requires_local_confirmation":true,"url":"https://example.com/"},"ok":false,)"
      R"("summary":"Did not open https://example.com/ because local confirmation was declined."})");
  EXPECT_EQ(page_opened_result("https://example.com/", false, true).find("summary")->as_string(),
            "Opened https://example.com/ in the default browser.");
}

}  // namespace
}  // namespace nuvel::runtime::tools
