// Page opening: the waiver, the prompt's answers, and a request that a newer one replaced while its
// prompt was open (stale, or superseded once the newer one is gone); what each writes to the log.
#include "agent/transport/web/browser_open.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/transport/web/url_safety.hpp"
#include "doubles/platform/prompts/fake_prompt.hpp"
#include "doubles/platform/shell/recording_opener.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_coroutine.hpp"

namespace nuvel::runtime::web {
namespace {

using platform::prompts::PromptOutcome;
using test_support::run_coroutine;

// Runs the page-opening coroutine to its end against a scripted prompt, an opener that records
// URLs and a captured log, then compares the result, the opened URLs and the log lines. A test
// sets the prompt's answers, and where needed a hook that runs while the prompt is up, before it
// calls open. The pending request and the id counter live behind the free functions that stage,
// confirm and cancel, outside the fixture, so they carry over from one test to the next.
class BrowserOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    prompts_.prompt = prompt_;
    logging::install_logger(logs_, logging::LogLevel::info);
  }
  // The installed logger outlives the fixture, so it is replaced here; otherwise later tests would
  // still write into this capture.
  void TearDown() override { logging::install_logger(nullptr, logging::LogLevel::off); }

  // A coroutine that does not finish becomes an ordinary error, so the test fails with a message
  // instead of dereferencing an empty value. In the outcome, the first flag is true when the user
  // was asked, the second when the page was opened.
  Result<OpenOutcome> open(std::string url, bool waived = false) {
    auto outcome = run_coroutine(open_url_with_confirmation(std::move(url), waived, {&prompts_, &opener_}));
    if (!outcome) return fail("the opening did not finish");
    return *outcome;
  }

  // The log lines so far, which are then forgotten.
  std::vector<std::string> lines() { return logs_->take_level_lines(); }

  std::shared_ptr<test_support::FakePrompt> prompt_ = std::make_shared<test_support::FakePrompt>();
  confirmation::Prompts prompts_;
  test_support::RecordingOpener opener_;
  std::shared_ptr<testing::LogCapture> logs_ = std::make_shared<testing::LogCapture>(std::string(kLogTarget));
};

TEST_F(BrowserOpenTest, AWaivedConfirmationOpensTheNormalisedUrlWithoutAPrompt) {
  // Normalising trims the spaces, lowers the scheme and host, drops 443 because it is the default
  // port of https, and adds the slash of the root path.
  const Result<OpenOutcome> outcome = open("  HTTPS://Example.COM:443  ", true);
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(*outcome, (OpenOutcome{false, true}));
  EXPECT_EQ(opener_.opened, std::vector<std::string>{"https://example.com/"});
  EXPECT_TRUE(prompt_->asked.empty());
  EXPECT_EQ(lines(), std::vector<std::string>{"INFO Browser-open dispatched without local confirmation host=example.com"});
}

TEST_F(BrowserOpenTest, ARefusedUrlIsNeitherAskedNorOpened) {
  // The waiver is on and the URL is still refused: waiving skips the question, not the check.
  const Result<OpenOutcome> outcome = open("http://localhost/", true);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "refusing to open localhost URLs");
  EXPECT_TRUE(opener_.opened.empty());
  EXPECT_EQ(lines(), std::vector<std::string>{"WARN Browser-open request rejected: refusing to open localhost URLs"});
}

TEST_F(BrowserOpenTest, TheUserIsAskedAndTheAnswerDecides) {
  prompt_->answers = {PromptOutcome::no, PromptOutcome::yes};
  const Result<OpenOutcome> declined = open("https://example.com/a");
  ASSERT_TRUE(declined) << declined.error().message;
  EXPECT_EQ(*declined, (OpenOutcome{true, false}));
  EXPECT_TRUE(opener_.opened.empty());
  ASSERT_EQ(prompt_->asked.size(), 1u);
  EXPECT_EQ(prompt_->asked[0].title, "Nuvel confirmation");
  EXPECT_EQ(prompt_->asked[0].text,
            "Nuvel wants to open this URL in your browser:\n\nhttps://example.com/a\n\nAllow this action?");
  std::vector<std::string> logged = lines();
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_TRUE(logged[0].starts_with("INFO Browser-open confirmation queued id=")) << logged[0];
  // A decline first cancels the pending request, which logs a line of its own, and then logs the
  // decline.
  EXPECT_TRUE(logged[1].starts_with("INFO Browser-open confirmation canceled id=")) << logged[1];
  EXPECT_TRUE(logged[1].ends_with(" host=example.com")) << logged[1];
  EXPECT_TRUE(logged[2].starts_with("INFO Browser-open confirmation declined id=")) << logged[2];

  const Result<OpenOutcome> accepted = open("https://example.com/b");
  ASSERT_TRUE(accepted) << accepted.error().message;
  EXPECT_EQ(*accepted, (OpenOutcome{true, true}));
  EXPECT_EQ(opener_.opened, std::vector<std::string>{"https://example.com/b"});
  logged = lines();
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_TRUE(logged[1].starts_with("INFO Browser-open confirmation accepted id=")) << logged[1];
  EXPECT_TRUE(logged[2].starts_with("INFO Browser-open dispatched id=")) << logged[2];
}

TEST_F(BrowserOpenTest, AcceptingAPromptThatANewerRequestReplacedIsStale) {
  std::uint64_t newer = 0;
  prompt_->answers = {PromptOutcome::yes};
  // The hook stages the newer request after the older one was queued and before its yes is
  // handled, so the yes carries an id that no longer matches the pending one.
  prompt_->while_open = [&] { newer = stage_browser_open("https://newer.example/"); };
  const Result<OpenOutcome> outcome = open("https://older.example/");
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "browser-open confirmation is stale; review the current prompt");
  EXPECT_TRUE(opener_.opened.empty());
  EXPECT_TRUE(lines().back().starts_with("WARN Browser-open confirmation stale id="));

  // The newer request is still pending, and its own prompt opens it.
  auto confirmed = run_coroutine(confirm_browser_open(newer, opener_));
  // Two layers are checked before the URL is read: the coroutine finished, and the confirmation
  // did not fail.
  ASSERT_TRUE(confirmed && *confirmed);
  EXPECT_EQ(**confirmed, std::optional<std::string>("https://newer.example/"));
  EXPECT_EQ(opener_.opened, std::vector<std::string>{"https://newer.example/"});
}

TEST_F(BrowserOpenTest, AcceptingOnceTheNewerRequestWasDeclinedIsSuperseded) {
  prompt_->answers = {PromptOutcome::yes};
  // Staging replaces the older request and the cancel then empties the slot, so the yes finds
  // nothing pending. That gives the superseded error; the stale one needs another request still
  // waiting.
  prompt_->while_open = [&] { cancel_browser_open(stage_browser_open("https://newer.example/")); };
  const Result<OpenOutcome> outcome = open("https://older.example/");
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "browser-open confirmation was superseded by a newer request");
  EXPECT_TRUE(opener_.opened.empty());
  EXPECT_TRUE(lines().back().ends_with("; no pending request"));
}

TEST_F(BrowserOpenTest, DecliningAReplacedRequestLeavesTheNewerOnePending) {
  std::uint64_t newer = 0;
  prompt_->answers = {PromptOutcome::no};
  prompt_->while_open = [&] { newer = stage_browser_open("https://newer.example/"); };
  const Result<OpenOutcome> outcome = open("https://older.example/");
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(*outcome, (OpenOutcome{true, false}));
  const std::vector<std::string> logged = lines();
  // Cancelling goes by id: the older id no longer matches, so the newer request stays and no
  // cancel line is written. Staging through the hook adds no line either.
  ASSERT_EQ(logged.size(), 2u) << "queued and declined, no cancel";
  EXPECT_TRUE(logged[1].starts_with("INFO Browser-open confirmation declined id="));
  auto confirmed = run_coroutine(confirm_browser_open(newer, opener_));
  ASSERT_TRUE(confirmed && *confirmed && **confirmed);
}

TEST_F(BrowserOpenTest, RequestIdsCountUpAndAnOpenerFailureIsTheError) {
  const std::uint64_t first = stage_browser_open("https://a.example/");
  const std::uint64_t second = stage_browser_open("https://b.example/");
  // Compared relative to the first id, because earlier tests in the same process may have moved
  // the counter.
  EXPECT_EQ(second, first + 1);
  cancel_browser_open(first);  // another id: nothing happens
  opener_.failure = platform::shell::OpenFailure{platform::shell::OpenFailure::Kind::refused, 3, false, {}};
  auto confirmed = run_coroutine(confirm_browser_open(second, opener_));
  ASSERT_TRUE(confirmed);
  ASSERT_FALSE(*confirmed);
  EXPECT_EQ(confirmed->error().message, "the browser opener failed with code 3");
  // Confirming an id that is no longer pending is not an error: the result succeeds and holds an
  // empty optional.
  auto again = run_coroutine(confirm_browser_open(second, opener_));
  ASSERT_TRUE(again && *again);
  EXPECT_FALSE(**again) << "the slot was emptied by the failed opening";
}

}  // namespace
}  // namespace nuvel::runtime::web
