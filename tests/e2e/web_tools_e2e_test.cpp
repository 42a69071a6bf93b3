// The web tools through the real program: `web_read` and `web_find` of pages on a loopback fixture server
// reached through the development build's host routes, `open_in_browser` with the recording opener and the
// scripted prompt, and `web_search` with a fixture search bundle whose helper runs under python3.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/json.hpp"
#include "testing/build_paths.hpp"
#include "voice_session_fixture.hpp"

namespace nuvel::e2e {
namespace {

// Runs whole tool turns against a page server on loopback, then checks both what the tools
// answered and what was left behind: requests seen by the server and logs written by the scripts.
// SetUp puts the routes, scripts and log paths into environment_. Each test then registers its
// pages or adds its own settings, and this must happen before run_turn sends the calls. Answers
// come back from last_results keyed by call id, and shut_down closes the session.
class WebToolsEndToEndTest : public VoiceSessionFixture {
 protected:
  void SetUp() override {
    VoiceSessionFixture::SetUp();
    auto pages = TestBackend::start();
    ASSERT_TRUE(pages) << pages.error().message;
    pages_ = std::move(*pages);
    environment_["NUVEL_TEST_WEB_HOSTS"] = "pages.test=" + std::to_string(pages_->port());
    environment_["NUVEL_TEST_PROMPT"] =
        (fs::path(testing::build_paths::kSourceDir) / "testing/prompts/scripted_prompt.sh").string();
    environment_["SCRIPTED_PROMPT_LOG"] = (*dir_ / "prompt.log").string();
    // Declining is the default, so a test that reaches the prompt opens nothing, and a test that
    // does open a URL shows that this answer was not used.
    environment_["SCRIPTED_PROMPT_ANSWER"] = "no";
    environment_["NUVEL_TEST_OPENER"] =
        (fs::path(testing::build_paths::kSourceDir) / "testing/openers/recording_opener.sh").string();
    environment_["RECORDING_OPENER_LOG"] = opener_log().string();
  }

  // Tests treat the mere existence of this file as evidence that the opener ran.
  fs::path opener_log() const { return *dir_ / "opener.log"; }

  void run_turn(const std::vector<std::string>& requests) {
    // A fatal failure here is recorded but returns only from run_turn, so the calling test carries
    // on to its own checks.
    ASSERT_TRUE(run_calls_one_at_a_time(kDesktopTools, requests, "final read it for me\n"));
  }

  std::unique_ptr<TestBackend> pages_;
};

TEST_F(WebToolsEndToEndTest, APageIsReadPagedAndSearchedWithOneRequest) {
  // Thirty links come before the article. The content must still begin with the article's first
  // words, so the navigation has to be dropped.
  std::string navigation = "<nav>";
  for (int i = 0; i < 30; ++i) navigation += "<a href=\"/n\">Navigation entry " + std::to_string(i) + "</a> ";
  navigation += "</nav>";
  std::string article = "Opening words of the story. ";
  // The article is 2718 characters in a single paragraph, long enough to need both paging and line
  // wrapping, with one "abc" in each of its 100 sentences.
  for (int i = 0; i < 100; ++i) article += "Sentence " + std::to_string(i) + " says abc once. ";
  testing::ScriptedReply reply;
  reply.headers = {{"Content-Type", "text/html; charset=utf-8"}};
  reply.body = "<html><body>" + navigation + "<main><p>" + article + "</p></main></body></html>";
  pages_->add_reply("GET", "/story", reply);
  run_turn({tool_request("read", "web_read", R"({"url":"http://pages.test/story","max_chars":500})"),
            tool_request("page", "web_read", R"({"url":"http://pages.test/story","start_char":500})"),
            tool_request("find", "web_find", R"({"url":"http://pages.test/story","query":"ABC","max_results":2,"start_char":300})"),
            tool_request("home", "open_in_browser", R"({"url":"http://localhost/"})")});
  std::map<std::string, json::Value> by_call = last_results();

  const json::Value* read = by_call["read"].find("data");
  ASSERT_NE(read, nullptr) << json::to_compact(by_call["read"]);
  const std::string content = read->find("content")->as_string();
  EXPECT_TRUE(content.starts_with("Opening words of the story.")) << content;
  std::istringstream lines(content);
  std::string line;
  while (std::getline(lines, line)) EXPECT_LE(line.size(), 120u);
  // The first read was capped at 500 characters, 0 to 499, so the next page starts at 500, the
  // offset that the second call passes.
  EXPECT_EQ(read->find("next_start_char")->as_u64(), 500u);

  const json::Value* page = by_call["page"].find("data");
  ASSERT_NE(page, nullptr) << json::to_compact(by_call["page"]);
  EXPECT_EQ(page->find("start_char")->as_u64(), 500u);
  EXPECT_EQ(pages_->requests().size(), 1u) << "paging and finding send no request";

  const json::Value* found = by_call["find"].find("data");
  ASSERT_NE(found, nullptr) << json::to_compact(by_call["find"]);
  const json::Array& matches = found->find("matches")->as_array();
  ASSERT_EQ(matches.size(), 2u);
  // The excerpt starts 180 characters before its match. In the article string the first "abc" from
  // offset 300 on is in sentence 10, at 305, which would put the start at 125.
  const std::uint64_t at = matches[0].find("match_start_char")->as_u64();
  EXPECT_EQ(matches[0].find("start_char")->as_u64(), at - 180);
  // The query was "ABC", so this also shows that matching ignores case.
  EXPECT_EQ(matches[0].find("content")->as_string().substr(180, 3), "abc");
  // Two of the many matches were returned, so there must be a position to continue from.
  EXPECT_FALSE(found->find("next_start_char")->is_null());

  // The scripted "no" would also keep the opener from running, so it is this error text that shows
  // the URL itself was refused.
  EXPECT_EQ(text_member(by_call["home"], "error"), "refusing to open localhost URLs");
  EXPECT_FALSE(fs::exists(opener_log()));
  shut_down();
}

TEST_F(WebToolsEndToEndTest, DeeplyNestedPagesAreReadAndTheSessionGoesOn) {
  testing::ScriptedReply reply;
  reply.headers = {{"Content-Type", "text/html"}};
  // About 2 MB of inline elements never closed, then 200 KB of unclosed blocks.
  reply.body.reserve(900000);
  // Each round leaves two elements open, giving 200000 levels. Code that recursed once per level
  // could exhaust the stack.
  for (int i = 0; i < 100000; ++i) reply.body += "<span><i>";
  reply.body += "bottom of the inline page";
  pages_->add_reply("GET", "/inline", reply);
  // Only the body is replaced, so the later replies keep the Content-Type set above.
  reply.body.clear();
  for (int i = 0; i < 40000; ++i) reply.body += "<div>";
  reply.body += "bottom of the blocks";
  pages_->add_reply("GET", "/blocks", reply);
  // An ordinary page comes last to show that the session still answers after the deep ones.
  reply.body = "<p>A plain page.</p>";
  pages_->add_reply("GET", "/plain", reply);
  run_turn({tool_request("inline", "web_read", R"({"url":"http://pages.test/inline"})"),
            tool_request("blocks", "web_read", R"({"url":"http://pages.test/blocks"})"),
            tool_request("plain", "web_read", R"({"url":"http://pages.test/plain"})")});
  std::map<std::string, json::Value> by_call = last_results();
  const std::pair<const char*, const char*> expected[] = {{"inline", "bottom of the inline page"},
                                                          {"blocks", "bottom of the blocks"},
                                                          {"plain", "A plain page."}};
  for (const auto& [call, content] : expected) {
    const json::Value* data = by_call[call].find("data");
    ASSERT_NE(data, nullptr) << call << ": " << json::to_compact(by_call[call]);
    EXPECT_EQ(data->find("content")->as_string(), content) << call;
  }
  shut_down();
}

TEST_F(WebToolsEndToEndTest, AWaivedConfirmationOpensTheNormalisedUrlWithoutAPrompt) {
  // Has to be set before run_turn, like the environment.
  skip_all_permissions_ = true;
  run_turn({tool_request("open", "open_in_browser", R"({"url":" HTTPS://Example.COM:443/a/./b "})")});
  // Held by value because the map returned by last_results is a temporary that ends with this
  // statement.
  const json::Value result = last_results()["open"];
  const json::Value* data = result.find("data");
  ASSERT_NE(data, nullptr) << json::to_compact(result);
  EXPECT_EQ(*data->find("requires_local_confirmation"), json::Value(false));
  EXPECT_EQ(*data->find("opened"), json::Value(true));
  // The summary keeps the caller's spelling, with only the outer spaces removed, while the opener
  // receives the normalised form.
  EXPECT_EQ(text_member(result, "summary"), "Opened HTTPS://Example.COM:443/a/./b in the default browser.");
  // Scheme and host become lower case, the default port 443 goes and "/./" collapses. The NUL is
  // appended as a char because a string literal converted to std::string would stop at it.
  EXPECT_EQ(read_file(opener_log()), std::string("https://example.com/a/b") + '\0' + "\n");
  EXPECT_FALSE(fs::exists(*dir_ / "prompt.log")) << "no prompt was shown";
  shut_down();
}

TEST_F(WebToolsEndToEndTest, ADeclinedPromptOpensNothing) {
  run_turn({tool_request("open", "open_in_browser", R"({"url":"https://example.com/"})")});
  const json::Value result = last_results()["open"];
  EXPECT_EQ(text_member(result, "summary"), "Did not open https://example.com/ because local confirmation was declined.");
  EXPECT_FALSE(fs::exists(opener_log()));
  const std::string arguments = read_file((*dir_ / "prompt.log").string() + ".args");
  EXPECT_NE(arguments.find("Nuvel wants to open this URL in your browser:\n\nhttps://example.com/\n\nAllow this action?"),
            std::string::npos)
      << arguments;
  shut_down();
}

TEST_F(WebToolsEndToEndTest, ASearchGoesThroughTheLocalHelper) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "needs /usr/bin/python3";
  const fs::path bundle = *dir_ / "web-search";
  fs::create_directories(bundle / "python");
  // The link puts the interpreter at the relative path that the manifest names.
  fs::create_symlink("/usr/bin/python3", bundle / "python" / "python3");
  fs::copy_file(fs::path(testing::build_paths::kSourceDir) / "testing/web_search/helper.py", bundle / "helper.py");
  std::ofstream(bundle / "manifest.json") << R"({"protocol":1,"python":"python/python3"})";
  environment_["NUVEL_WEB_SEARCH_BUNDLE"] = bundle.string();
  environment_["FIXTURE_SEARCH_LOG"] = (*dir_ / "search.log").string();
  run_turn({tool_request("search", "web_search", R"({"query":" cats ","max_results":2})"),
            tool_request("again", "web_search", R"({"query":"dogs"})")});
  std::map<std::string, json::Value> by_call = last_results();
  const json::Value* data = by_call["search"].find("data");
  ASSERT_NE(data, nullptr) << json::to_compact(by_call["search"]);
  EXPECT_EQ(data->find("status")->as_string(), "complete");
  EXPECT_EQ(data->find("query")->as_string(), "cats");
  const json::Array& found = data->find("results")->as_array();
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].find("url")->as_string(), "https://example.com/cats/0");
  EXPECT_EQ(found[0].find("title")->as_string(), "Result 0 for cats");
  EXPECT_EQ(text_member(by_call["search"], "summary"), "Found 2 web result(s) for \"cats\".");
  // This call gave no max_results and gets five results.
  EXPECT_EQ(by_call["again"].find("data")->find("results")->as_array().size(), 5u);
  shut_down();

  // One helper served the session, and it ended with it.
  std::istringstream starts(read_file(*dir_ / "search.log"));
  // Each start is logged as a word followed by a process id, so two searches with one entry mean
  // that the helper was reused.
  std::string word;
  pid_t pid = 0;
  std::vector<pid_t> pids;
  while (starts >> word >> pid) pids.push_back(pid);
  ASSERT_EQ(pids.size(), 1u);
  // Signal 0 delivers nothing and only tests whether the process exists. ESRCH means it is gone
  // and also reaped, since a zombie would still be found. This holds only after shut_down, and
  // errno is read only once kill has failed.
  EXPECT_TRUE(::kill(pids[0], 0) != 0 && errno == ESRCH);
}

}  // namespace
}  // namespace nuvel::e2e
