// The web tools through the desktop tool dispatch: page opening and the video search with its results
// page on a loopback TLS server that stands in for the video site through the test host routes.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "agent/tools/desktop_dispatch.hpp"
#include "agent/transport/web/web_client.hpp"
#include "doubles/platform/prompts/fake_prompt.hpp"
#include "doubles/platform/shell/recording_opener.hpp"
#include "testing/run_coroutine.hpp"
#include "testing/test_backend.hpp"

namespace nuvel::runtime::tools {
namespace {

using test_support::run_coroutine;

std::string fresh_web_session() {
  static int next = 0;
  return "web-dispatch-test-" + std::to_string(next++);
}

// The prompt and the opener are shared with the services in context_, so a test can set answers
// after SetUp and read the opened URLs after a call.
class WebDispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto site = testing::TestBackend::start({true, {"www.youtube.com"}});
    ASSERT_TRUE(site) << site.error().message;
    site_ = std::move(*site);
    // The route needs the server's port and certificate, so the server has to be running first.
    // The certificate is handed over so that the client can accept the TLS connection under the
    // site's real name.
    web::install_test_host_routes({{"www.youtube.com", site_->port()}}, site_->certificate_pem());
    auto prompts = std::make_shared<confirmation::Prompts>();
    prompts->prompt = prompt_;
    context_.services.prompts = prompts;
    context_.services.opener = opener_;
  }
  // The routes are installed through a free function and not through the context, so they would
  // outlast this fixture. Left in place, they would point later tests at a port whose server is
  // gone.
  void TearDown() override { web::install_test_host_routes({}); }

  // The error text, or the result as compact JSON.
  std::string dispatch(std::string name, std::string arguments) {
    ToolCall call;
    call.name = std::move(name);
    call.arguments = *json::parse(arguments);
    call.session_id = fresh_web_session();
    auto outcome = run_coroutine(execute_desktop_tool(context_, std::move(call)));
    if (!outcome) return "the call did not finish";
    return *outcome ? json::to_compact(**outcome) : outcome->error().message;
  }

  // Adds one reply for the results path. A test that dispatches several times calls this before
  // each dispatch, and that dispatch gets the reply just added.
  void results_page(std::string body, unsigned status = 200) {
    testing::ScriptedReply reply;
    reply.status = status;
    reply.headers = {{"Content-Type", "text/html; charset=utf-8"}};
    reply.body = std::move(body);
    site_->add_reply("GET", "/results", reply);
  }

  std::unique_ptr<testing::TestBackend> site_;
  std::shared_ptr<test_support::FakePrompt> prompt_ = std::make_shared<test_support::FakePrompt>();
  std::shared_ptr<test_support::RecordingOpener> opener_ = std::make_shared<test_support::RecordingOpener>();
  DesktopContext context_;
};

TEST_F(WebDispatchTest, TheFirstVideoIsOpenedWithItsTitle) {
  // Waives the confirmation, so no prompt answer has to be scripted and the result reports
  // requires_local_confirmation as false.
  context_.skip_all_permissions = true;
  results_page(R"(<script>var d = {"videoId":"dQw4w9WgXcQ","x":1,"title":{"runs":[{"text":"Cats \u0026 dogs"}]}};</script>)");
  const std::string outcome = dispatch("play_youtube", R"({"query":"cats & dogs"})");
  EXPECT_EQ(outcome,
            R"({"data":{"opened":true,"query":"cats & dogs","requires_local_confirmation":false,"title":"Cats & dogs",)"
            R"("url":"https://www.youtube.com/watch?v=dQw4w9WgXcQ"},"ok":true,)"
            R"("summary":"Opened \"Cats & dogs\" on YouTube in the default browser."})");
  EXPECT_EQ(opener_->opened, std::vector<std::string>{"https://www.youtube.com/watch?v=dQw4w9WgXcQ"});
  const std::vector<testing::RecordedRequest> requests = site_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/results?search_query=cats+%26+dogs&hl=en");
  EXPECT_EQ(requests[0].header("cookie"), std::optional<std::string_view>("CONSENT=YES+1"));
  EXPECT_EQ(requests[0].header("accept-language"), std::optional<std::string_view>("en-US,en;q=0.9"));
}

TEST_F(WebDispatchTest, AResultsPageThatCannotBeUsed) {
  // The first marker decides. "short12" has 7 characters where the usable id has 11, and the good
  // id after it is not tried as a fallback.
  results_page(R"("videoId":"short12","videoId":"dQw4w9WgXcQ")");
  EXPECT_EQ(dispatch("play_youtube", R"({"query":"q"})"), "could not parse a valid YouTube video id");
  results_page("no videos here");
  EXPECT_EQ(dispatch("play_youtube", R"({"query":"q"})"), "no video found for that YouTube search");
  results_page("busy", 429);
  EXPECT_EQ(dispatch("play_youtube", R"({"query":"q"})"), "YouTube HTTP 429 Too Many Requests");
  // One byte more than 8 x 1024 x 1024, the smallest size that is refused.
  results_page(std::string(8'388'609, 'x'), 503);
  EXPECT_EQ(dispatch("play_youtube", R"({"query":"q"})"),
            "YouTube response too large: 8388609 bytes (limit 8388608 bytes)")
      << "the body is read before the status is looked at";
  EXPECT_TRUE(opener_->opened.empty());
}

TEST_F(WebDispatchTest, PageOpeningAsksUnlessWaived) {
  // A declined prompt is not an error: the call answers with ok and opened both false. The URL in
  // the answer has lost its outer blanks.
  prompt_->answers = {platform::prompts::PromptOutcome::no};
  EXPECT_EQ(dispatch("open_in_browser", R"({"url":" https://example.com "})"),
            R"({"data":{"opened":false,"requires_local_confirmation":true,"url":"https://example.com"},"ok":false,)"
            R"("summary":"Did not open https://example.com because local confirmation was declined."})");
  context_.skip_all_permissions = true;
  EXPECT_EQ(dispatch("open_in_browser", R"({"url":"https://Example.com"})"),
            R"({"data":{"opened":true,"requires_local_confirmation":false,"url":"https://Example.com"},"ok":true,)"
            R"("summary":"Opened https://Example.com in the default browser."})");
  // The opener receives the normalised URL, with a lower-case host and a closing slash, while the
  // answer repeats the text the caller gave. The single entry also shows that the declined call
  // opened nothing.
  EXPECT_EQ(opener_->opened, std::vector<std::string>{"https://example.com/"});
  // Permissions are still waived at this point, yet the address is refused: the waiver skips the
  // question, not the address rules.
  EXPECT_EQ(dispatch("open_in_browser", R"({"url":"http://[::ffff:127.0.0.1]/"})"),
            "refusing to open private or non-routable IP addresses");
}

}  // namespace
}  // namespace nuvel::runtime::tools
