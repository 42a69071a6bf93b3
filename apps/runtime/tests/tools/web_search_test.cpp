// The local web-search helper through a fixture bundle whose helper.py runs under python3: the bundle and
// manifest checks, the ready line, the request line, replies at the size limit, and helpers that hang,
// die or break the protocol, each of which is terminated and replaced by the next search.
#include "agent/transport/web_search/web_search.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "agent/tools/protocol.hpp"
#include "testing/build_paths.hpp"
#include "testing/run_coroutine.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"

namespace nuvel::runtime::web_search {
namespace {

namespace fs = std::filesystem;
using test_support::run_coroutine_on;

constexpr std::string_view kPython = "/usr/bin/python3";

class WebSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp at once, so dir_ stays empty; TearDown tests it for that
    // reason.
    if (!fs::exists(kPython)) GTEST_SKIP() << "needs " << kPython;
    auto dir = testing::TempDir::create("nuvel-web-search");
    ASSERT_TRUE(dir) << dir.error().message;
    dir_.emplace(std::move(*dir));
    bundle_ = dir_->path() / "bundle";
    fs::create_directories(bundle_ / "python");
    // The interpreter has to be reachable by a path inside the bundle, because a manifest that
    // names /usr/bin/python3 itself is refused.
    fs::create_symlink(kPython, bundle_ / "python" / "python3");
    fs::copy_file(fs::path(testing::build_paths::kSourceDir) / "testing/web_search/helper.py", bundle_ / "helper.py");
    write_manifest(R"({"protocol":1,"python":"python/python3","name":"fixture"})");
    env_.set(std::string(kBundleVariable), bundle_.string());
    env_.set("FIXTURE_SEARCH_LOG", (dir_->path() / "starts.log").string());
    env_.set("FIXTURE_SEARCH_MODE", "normal");
  }

  void TearDown() override {
    // The helper is shut down here while io_ still exists, since the shutdown is a coroutine that
    // needs a context to run on.
    if (dir_) (void)run_coroutine_on(io_, shutdown_helper(slot_));
  }

  void write_manifest(const std::string& text) { std::ofstream(bundle_ / "manifest.json") << text; }

  // Two failures are kept apart: an empty outcome means the coroutine was not done within 60
  // seconds, while the inner Result carries the search's own error. The 60 seconds must stay above
  // the search's own timeout, or the timeout test would see the wrong message.
  Result<json::Value> search_for(std::string query, std::size_t count = 3) {
    auto outcome = run_coroutine_on(io_, search(slot_, std::move(query), count), std::chrono::seconds(60));
    if (!outcome) return fail("the search did not finish");
    return *outcome;
  }

  // Each start of the fixture adds a word and a pid to the log, so the size is the number of
  // starts and the last entry is the newest helper. A log that does not exist yet gives an empty
  // list.
  std::vector<pid_t> starts() const {
    std::vector<pid_t> pids;
    std::ifstream lines(dir_->path() / "starts.log");
    std::string word;
    pid_t pid = 0;
    while (lines >> word >> pid) pids.push_back(pid);
    return pids;
  }

  // Signal 0 delivers nothing and only asks whether the pid exists. A child that has exited but
  // was not waited for still exists, so ESRCH shows that it was reaped as well as ended.
  static bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

  std::optional<testing::TempDir> dir_;
  fs::path bundle_;
  testing::ScopedEnv env_;
  // Members are destroyed in reverse order, so slot_ goes before the io_context declared above it;
  // keep them in this order.
  boost::asio::io_context io_{1};
  SearchSlot slot_;
};

TEST_F(WebSearchTest, TheHelperIsStartedOnceAndAnswersEachQuery) {
  const Result<json::Value> first = search_for("cats \"and\" dogs", 2);
  ASSERT_TRUE(first) << first.error().message;
  // The request is one line of compact JSON ended by a newline. The count 2 arrives as
  // max_results, and the quotes inside the query are escaped.
  EXPECT_EQ(first->find("raw_request")->as_string(), "{\"max_results\":2,\"query\":\"cats \\\"and\\\" dogs\"}\n");
  const Result<json::Value> formatted = tools::format_search_results("cats", 2, *first);
  ASSERT_TRUE(formatted) << formatted.error().message;
  EXPECT_EQ(formatted->find("data")->find("status")->as_string(), "complete");
  EXPECT_EQ(formatted->find("data")->find("results")->as_array().size(), 2u);

  const Result<json::Value> second = search_for("birds", 1);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->find("results")->as_array().size(), 1u);
  EXPECT_EQ(starts().size(), 1u) << "the helper is kept between searches";

  const pid_t helper = starts().front();
  (void)run_coroutine_on(io_, shutdown_helper(slot_));
  EXPECT_TRUE(gone(helper));
}

TEST_F(WebSearchTest, AHelperThatNeverAnswersTimesOutAndIsGone) {
  env_.set("FIXTURE_SEARCH_MODE", "sleep");
  const auto began = std::chrono::steady_clock::now();
  const Result<json::Value> outcome = search_for("slow");
  const auto waited = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "local Google search timed out");
  // The lower bound tells a real wait from a helper that failed early with the same message.
  EXPECT_GE(waited, std::chrono::seconds(19));
  ASSERT_EQ(starts().size(), 1u);
  EXPECT_TRUE(gone(starts()[0])) << "the helper was terminated and reaped";

  // The mode can change without a shutdown here because the helper that was started as "sleep" is
  // already gone.
  env_.set("FIXTURE_SEARCH_MODE", "normal");
  ASSERT_TRUE(search_for("again"));
  EXPECT_EQ(starts().size(), 2u) << "the next search starts a new helper";
}

// The helper answers once and then exits, so the second search finds a dead process in the slot.
// The test waits for the exit first; otherwise the second request could race with it.
TEST_F(WebSearchTest, AHelperThatExitedIsReplacedWithoutAnError) {
  env_.set("FIXTURE_SEARCH_MODE", "exit_after");
  ASSERT_TRUE(search_for("one"));
  ASSERT_EQ(starts().size(), 1u);
  // Its exit is seen once it has happened.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // kill alone would not end this loop, since it keeps succeeding for an exited child that nobody
  // has waited for; try_wait is what notices the exit. After 10 seconds the loop gives up and the
  // search goes ahead anyway.
  while (::kill(starts()[0], 0) == 0 && std::chrono::steady_clock::now() < deadline) {
    if (slot_.helper && slot_.helper->child.try_wait()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const Result<json::Value> two = search_for("two");
  ASSERT_TRUE(two) << two.error().message;
  EXPECT_EQ(starts().size(), 2u);
}

TEST_F(WebSearchTest, RepliesAreReadUpToTheirLimit) {
  env_.set("FIXTURE_SEARCH_MODE", "bytes");
  // The limit is tested from both sides: 65536 is accepted and 65537 is refused.
  env_.set("FIXTURE_REPLY_BYTES", "65536");
  const Result<json::Value> exact = search_for("limit");
  ASSERT_TRUE(exact) << exact.error().message;

  // A fresh helper for the longer reply: the kept one still answers with 65,536 bytes.
  (void)run_coroutine_on(io_, shutdown_helper(slot_));
  env_.set("FIXTURE_REPLY_BYTES", "65537");
  const Result<json::Value> over = search_for("over");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "search helper closed or exceeded its response limit");
  // An empty slot also means that the next search starts a new helper, which is why the modes set
  // below take effect without another shutdown.
  EXPECT_FALSE(slot_.helper) << "the helper was dropped";

  // A reply that lacks its closing newline is reported with the same message as one that is too
  // long.
  env_.set("FIXTURE_SEARCH_MODE", "no_newline");
  const Result<json::Value> unended = search_for("unended");
  ASSERT_FALSE(unended);
  EXPECT_EQ(unended.error().message, "search helper closed or exceeded its response limit");

  env_.set("FIXTURE_SEARCH_MODE", "failing");
  const Result<json::Value> failing = search_for("down");
  ASSERT_TRUE(failing) << "a reply with ok false is a reply";
  EXPECT_TRUE(slot_.helper) << "and the helper is kept";
  // The refusal appears only at this step: the search hands the reply on as a success, and
  // format_search_results turns its ok false into an error with the helper's own text.
  const Result<json::Value> formatted = tools::format_search_results("down", 3, *failing);
  ASSERT_FALSE(formatted);
  EXPECT_EQ(formatted.error().message, "engines are down");
}

TEST_F(WebSearchTest, BundlesAndHelpersThatCannotServe) {
  struct Case {
    const char* manifest;
    const char* error;
  };
  // The first four manifests can be parsed but are turned down for their content: a protocol other
  // than 1, or a python path that is absolute or holds a "." or ".." part. The last one passes
  // that check and fails only when the program is started.
  const Case cases[] = {
      {R"({"protocol":2,"python":"python/python3"})", "unsupported search bundle manifest"},
      {R"({"protocol":1,"python":"/usr/bin/python3"})", "unsupported search bundle manifest"},
      {R"({"protocol":1,"python":"../python/python3"})", "unsupported search bundle manifest"},
      {R"({"protocol":1,"python":"./python/python3"})", "unsupported search bundle manifest"},
      {R"({"protocol":1,"python":"python/missing"})", "could not start local search: No such file or directory"},
  };
  // The manifest is read again for each search here, as no case leaves a helper in the slot.
  for (const Case& c : cases) {
    write_manifest(c.manifest);
    const Result<json::Value> outcome = search_for("x");
    ASSERT_FALSE(outcome) << c.manifest;
    EXPECT_EQ(outcome.error().message, c.error) << c.manifest;
  }
  write_manifest(R"({"protocol":1})");
  const Result<json::Value> invalid = search_for("x");
  ASSERT_FALSE(invalid);
  // Only the prefix is compared, because the parser's own message follows it.
  EXPECT_TRUE(invalid.error().message.starts_with("invalid search bundle manifest: ")) << invalid.error().message;
  fs::remove(bundle_ / "manifest.json");
  const Result<json::Value> missing = search_for("x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "local search bundle is missing or unreadable: No such file or directory");

  write_manifest(R"({"protocol":1,"python":"python/python3"})");
  env_.set("FIXTURE_SEARCH_MODE", "not_ready");
  const Result<json::Value> not_ready = search_for("x");
  ASSERT_FALSE(not_ready);
  EXPECT_EQ(not_ready.error().message, "local search helper did not become ready");
  // Guards the back() below, which must not be called on an empty list. A helper that never became
  // ready has still logged its start, and it too must be reaped.
  ASSERT_FALSE(starts().empty());
  EXPECT_TRUE(gone(starts().back()));

  // A bundle variable naming nothing fails even while a helper runs.
  env_.set("FIXTURE_SEARCH_MODE", "normal");
  ASSERT_TRUE(search_for("x"));
  env_.set(std::string(kBundleVariable), (dir_->path() / "nowhere").string());
  const Result<json::Value> unavailable = search_for("x");
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error().message, "local search bundle is unavailable: No such file or directory");
}

}  // namespace
}  // namespace nuvel::runtime::web_search
