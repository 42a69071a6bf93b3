// The runtime's side of the outside computer-use helper against a real child process: the scripted helper
// of testing/lcu stands in for Node.js running the bridge and writes what its script says, so each case
// shows what the session does with exactly those lines (and what it wrote to the helper).
#include "agent/tools/computer_use/lcu_helper.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "agent/session/tool_adapters/lcu_tool.hpp"
#include "doubles/platform/prompts/fake_prompt.hpp"
#include "support/channel_coroutines.hpp"
#include "testing/build_paths.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_coroutine.hpp"
#include "testing/temp_dir.hpp"

namespace nuvel::runtime::computer_use {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::run_coroutine;

// This path goes into the node-path file, so the script itself must be absolute and executable, or
// the start is refused.
fs::path scripted_helper() {
  return fs::path(testing::build_paths::kSourceDir) / "testing/lcu/scripted_helper.mjs";
}

// A file that does not exist yet gives an empty string, which lets received() be asked before the
// helper has written anything.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Signal 0 delivers nothing and only asks whether the pid exists. A child that has exited but was
// not yet reaped still exists, so true means that it was collected as well; a failure other than
// ESRCH does not count as gone.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Takes the next value of a channel within a limit. Closing and running out of time both give
// nullopt, so a test that must tell them apart also looks at is_closed().
template <class T>
asio::awaitable<std::optional<T>> receive_within(util::Receiver<T>& receiver,
                                                 std::chrono::milliseconds limit) {
  util::AsyncWaiter waiter(co_await asio::this_coro::executor);
  waiter.watch(receiver);
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // The value is tried before the closed state and the deadline, so one that is still buffered
    // when the sender goes away is handed out and not lost.
    std::optional<T> value = receiver.try_receive();
    if (value) co_return value;
    if (receiver.is_closed() || Clock::now() >= deadline) co_return std::nullopt;
    co_await waiter.wait_until(deadline);
  }
}

// Suspends just this coroutine, so the helper's session on the same executor goes on reading and
// writing meanwhile; a blocking sleep would hold it up.
asio::awaitable<void> pause(std::chrono::milliseconds how_long) {
  asio::steady_timer timer(co_await asio::this_coro::executor, how_long);
  co_await timer.async_wait(asio::use_awaitable);
}

// Builds the call line with the session, turn and tool name that the tool route test uses too,
// which lets that test measure a line's length with it. The order of the set() calls does not
// matter: the expected lines show the keys sorted.
json::Value call_message(std::string_view id, json::Value arguments = json::Object{}) {
  json::Value message = json::Object{};
  message.set("type", "call");
  message.set("id", std::string(id));
  message.set("sessionId", "session-1");
  message.set("turnId", "turn-1");
  message.set("name", "js");
  message.set("arguments", std::move(arguments));
  return message;
}

// Queues a call and waits at most `limit` for its reply.
asio::awaitable<ReplyWait> call(LcuHelper& helper, std::string_view id,
                                std::chrono::milliseconds limit = 10s) {
  // One slot is enough, since a call gets a single reply.
  auto [reply_sender, reply_receiver] = util::make_channel<LcuReply>(1);
  // A refused request gives an empty ReplyWait, so the caller sees no reply, just as when the
  // session ends during the wait.
  if (!queue_request(helper.sender(), call_message(id), std::move(reply_sender))) co_return ReplyWait{};
  const std::stop_token no_stop;
  co_return co_await await_reply(reply_receiver, Clock::now() + limit, no_stop);
}

// Sets up a temporary LCU folder whose node-path names the scripted helper. A test writes its
// script and changes options_ before start(), then reads back the files the helper leaves in the
// folder: received.jsonl, pid and env.txt.
class LcuHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = testing::TempDir::create("nuvel-lcu-helper");
    ASSERT_TRUE(dir) << dir.error().message;
    dir_.emplace(std::move(*dir));
    fs::create_directories(lcu());
    // The blanks and the newline around the path are deliberate: the start has to trim them. The
    // temporary stream closes at the end of the statement, so the text is on disk before a helper
    // starts.
    std::ofstream(lcu() / "node-path") << "  " << scripted_helper().string() << "\n";
    // Kept in the fixture as well as in the options, so that a test can set the answers and later
    // look at what was asked.
    prompt_ = std::make_shared<test_support::FakePrompt>();
    auto prompts = std::make_shared<confirmation::Prompts>();
    prompts->prompt = prompt_;
    options_.lcu_dir = lcu().string();
    options_.runtime_environment = {"PATH=/usr/bin:/bin", "HOME=/nonexistent",
                                    "LCU_ALLOW_AGENT_HOST_APPROVAL=1"};
    options_.prompts = prompts;
    // Below the 10s that the tests pass to close(), so a helper that stays is dealt with before
    // the caller's own limit.
    options_.timings.close_wait = 8s;
  }

  fs::path lcu() const { return *dir_ / "lcu"; }
  // Replaces any earlier script, so a test that loops over cases writes a new one before each
  // start.
  void script(std::string_view json) { std::ofstream(lcu() / "scripted-helper.json") << json; }

  std::vector<std::string> received() const {
    std::vector<std::string> lines;
    std::istringstream in(read_text(lcu() / "received.jsonl"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // With no pid file the conversion throws, so a helper that never ran fails the test instead of
  // yielding a made-up pid.
  pid_t helper_pid() const { return static_cast<pid_t>(std::stol(read_text(lcu() / "pid"))); }

  // Waits, letting the session run, until the helper has received `count` lines.
  asio::awaitable<bool> wait_received(std::size_t count) const {
    const auto deadline = Clock::now() + 10s;
    // The helper is another process and gives no notice of what it wrote down, so its file is read
    // again every 10 ms, for at most 10 s.
    while (Clock::now() < deadline) {
      if (received().size() >= count) co_return true;
      co_await pause(10ms);
    }
    co_return false;
  }

  // Has three outcomes: an error when the start is refused, an empty optional when no folder is
  // configured, and otherwise the helper with its ready channel. Tests therefore check both the
  // result and the optional inside it.
  Result<std::optional<StartedLcuHelper>> start(const asio::any_io_executor& executor) {
    return start_lcu_helper(executor, options_);
  }

  std::optional<testing::TempDir> dir_;
  std::shared_ptr<test_support::FakePrompt> prompt_;
  LcuStartOptions options_;
};

// One step of a script: the helper writes the object under "line" as a line of JSON. A step with
// "raw" holds the text itself, for lines that are not valid messages.
constexpr std::string_view kReady =
    R"({"line":{"type":"ready","instructions":"Use js.","tools":[{"name":"js"}]}})";

// Compares the script carried in the runtime with the source file byte for byte, so a change to
// the module that did not reach the built runtime fails here.
TEST(LcuBridgeScriptTest, TheRuntimeCarriesTheBridgeModuleAsItStands) {
  EXPECT_EQ(lcu_bridge_script(), read_text(fs::path(testing::build_paths::kSourceDir) /
                                           "apps/runtime/src/agent/tools/computer_use/lcu_bridge.mjs"));
}

// An unset folder means the feature is off: the start succeeds and holds no helper, which differs
// from the refusals in the next test.
TEST_F(LcuHelperTest, WithoutTheFolderVariableNoHelperStarts) {
  options_.lcu_dir.reset();
  asio::io_context io;
  auto started = start(io.get_executor());
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_FALSE(*started);
}

// The io_context is never run, so each refusal has to come from the start call itself. A node-path
// that cannot be read carries the system's text, while unusable contents share one text, whether
// the path is relative, blank, a folder, not executable or missing.
TEST_F(LcuHelperTest, StartsAreRefusedWithTheirTexts) {
  fs::create_directories(*dir_ / "folder-only");
  std::ofstream(*dir_ / "plain-file") << "not a program";
  ::chmod((*dir_ / "plain-file").c_str(), 0644);
  struct Case {
    std::string name;
    std::optional<std::string> node_path;  // nullopt: no node-path file
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no node-path file", std::nullopt, "LCU node-path is unavailable: No such file or directory"},
      {"a relative path", "bin/node\n", std::string(kNodePathNotAbsolute)},
      {"an empty file", "  \n", std::string(kNodePathNotAbsolute)},
      {"a folder", (*dir_ / "folder-only").string(), std::string(kNodePathNotAbsolute)},
      {"a file that cannot be executed", (*dir_ / "plain-file").string(), std::string(kNodePathNotAbsolute)},
      {"a missing file", "/nonexistent/node", std::string(kNodePathNotAbsolute)},
  };
  asio::io_context io;
  for (const Case& c : cases) {
    // SetUp wrote a working node-path, so it has to go first for the nullopt case to really have
    // no file.
    fs::remove(lcu() / "node-path");
    if (c.node_path) std::ofstream(lcu() / "node-path") << *c.node_path;
    auto started = start(io.get_executor());
    ASSERT_FALSE(started) << c.name;
    EXPECT_EQ(started.error().message, c.error) << c.name;
  }
  // The folder is looked at before its node-path, so a missing folder is reported under its own
  // prefix.
  options_.lcu_dir = (*dir_ / "missing").string();
  auto missing = start(io.get_executor());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "LCU directory: No such file or directory");
}

TEST_F(LcuHelperTest, TheHelperGetsAFilteredEnvironmentWithTheCanonicalFolder) {
  script(R"({"start":[)" + std::string(kReady) + "]}");
  // The folder is configured through a link, so that the path the helper receives shows whether it
  // was resolved.
  fs::create_directory_symlink(lcu(), *dir_ / "link");
  options_.lcu_dir = (*dir_ / "link").string();
  // Three entries must not reach the helper: the approval switch, the handoff path and
  // ORT_DYLIB_PATH. The NUVEL_LCU_DIR given here must be replaced by the resolved folder, not
  // passed on or listed twice.
  options_.runtime_environment = {"PATH=/usr/bin:/bin",
                                  "HOME=/home/u",
                                  "XDG_RUNTIME_DIR=/run/u",
                                  "LC_ALL=C",
                                  "LCU_TRACE=1",
                                  "LCU_ALLOW_AGENT_HOST_APPROVAL=1",
                                  "NUVEL_LCU_DIR=/elsewhere",
                                  "NUVEL_RUNTIME_HANDOFF_PATH=/secret/handoff.json",
                                  "ORT_DYLIB_PATH=/x.so"};
  run_coroutine([&]() -> asio::awaitable<void> {
    auto started = start(co_await asio::this_coro::executor);
    EXPECT_TRUE(started && *started);
    // The ASSERT macros leave with a plain return, which a coroutine cannot contain. So a failed
    // start is recorded by the EXPECT and the body then leaves by itself before it would
    // dereference an empty value.
    if (!started || !*started) co_return;
    EXPECT_TRUE(co_await receive_within((*started)->ready, 10s));
    co_await (*started)->helper->close(10s);
  }());
  // The whole text is compared, so an extra variable fails the test as surely as a missing one.
  // The entries are in byte order, which puts LCU_TRACE before LC_ALL because U sorts before the
  // underscore.
  EXPECT_EQ(read_text(lcu() / "env.txt"),
            "HOME=/home/u\nLCU_TRACE=1\nLC_ALL=C\nNUVEL_LCU_DIR=" + fs::canonical(lcu()).string() +
                "\nPATH=/usr/bin:/bin\nXDG_RUNTIME_DIR=/run/u");
}

TEST_F(LcuHelperTest, TheFirstReadyIsDeliveredAndResultsCompleteTheirCalls) {
  // The replies are keyed by call id and cover the odd results: an error beside a result, neither
  // of them, an error that is no string, and results whose id is unknown or a number.
  script(R"({"start":[)" + std::string(kReady) + R"(,{"line":{"type":"ready","instructions":"later"}}],
    "replies":{
      "both":[{"line":{"type":"result","id":"both","error":"it failed","result":1}}],
      "neither":[{"line":{"type":"result","id":"neither"}}],
      "number-error":[{"line":{"type":"result","id":"number-error","error":5,"result":{"a":1}}}],
      "unknown":[{"line":{"type":"result","id":"nobody","result":1}},{"raw":"{\"type\":\"result\",\"id\":7}"},
                 {"line":{"type":"result","id":"unknown","result":"after"}}]}})");
  run_coroutine([&]() -> asio::awaitable<void> {
    auto started = start(co_await asio::this_coro::executor);
    EXPECT_TRUE(started && *started);
    if (!started || !*started) co_return;
    LcuHelper& helper = *(*started)->helper;
    auto ready = co_await receive_within((*started)->ready, 10s);
    EXPECT_TRUE(ready);
    if (ready) {
      EXPECT_EQ(json::to_compact(json::Value(*ready)),
                R"({"instructions":"Use js.","tools":[{"name":"js"}],"type":"ready"})");
    }
    // The script writes the second ready right behind the first, so 200 ms is ample for it to turn
    // up if it were passed on.
    EXPECT_FALSE(co_await receive_within((*started)->ready, 200ms)) << "a later ready is not delivered";

    auto both = co_await call(helper, "both");
    // The reply has two layers: the outer optional says whether the channel gave anything, and the
    // inner result is the helper's success or error. When a line has both fields, the error string
    // wins.
    EXPECT_TRUE(both.reply && !*both.reply && both.reply->error().message == "it failed");
    auto neither = co_await call(helper, "neither");
    EXPECT_TRUE(neither.reply && *neither.reply && (*neither.reply)->is_null());
    // An error that is not a string is ignored, so the result beside it completes the call.
    auto number_error = co_await call(helper, "number-error");
    EXPECT_TRUE(number_error.reply && *number_error.reply &&
                json::to_compact(**number_error.reply) == R"({"a":1})");
    auto unknown = co_await call(helper, "unknown");
    EXPECT_TRUE(unknown.reply && *unknown.reply && **unknown.reply == json::Value("after"))
        << "results for other ids are passed over";
    co_await helper.close(10s);
  }());
  const std::vector<std::string> lines = received();
  // Four calls and the close line. No cancel lines appear, because call() queues directly and uses
  // no LcuCallGuard.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(
      lines[0],
      R"({"arguments":{},"id":"both","name":"js","sessionId":"session-1","turnId":"turn-1","type":"call"})");
  EXPECT_EQ(lines[4], R"({"type":"close"})");
}

TEST_F(LcuHelperTest, ALineOfTheBoundIsReadAndOneByteMoreEndsTheSession) {
  // result_bytes is the length of the whole line, not of the string inside it.
  script(R"({"start":[)" + std::string(kReady) + R"(],
    "replies":{"at-bound":[{"result_bytes":2400000,"id":"at-bound"}],
               "past-bound":[{"result_bytes":2400001,"id":"past-bound"}]}})");
  run_coroutine([&]() -> asio::awaitable<void> {
    auto started = start(co_await asio::this_coro::executor);
    EXPECT_TRUE(started && *started);
    if (!started || !*started) co_return;
    LcuHelper& helper = *(*started)->helper;
    auto at_bound = co_await call(helper, "at-bound");
    constexpr std::string_view kFrame = R"({"type":"result","id":"at-bound","result":""})";
    // The frame around the string takes 45 bytes, so a line of 2,400,000 bytes carries a string of
    // 2,399,955.
    EXPECT_TRUE(at_bound.reply && *at_bound.reply && (*at_bound.reply)->is_string() &&
                (*at_bound.reply)->as_string().size() == kMaxHelperLineBytes - kFrame.size());
    auto past_bound = co_await call(helper, "past-bound");
    EXPECT_FALSE(past_bound.reply) << "the reply channel closed without a value";
    auto [reply_sender, reply_receiver] = util::make_channel<LcuReply>(1);
    EXPECT_FALSE(queue_request(helper.sender(), call_message("later"), std::move(reply_sender)))
        << "nothing can be queued once the session ended";
  }());
}

// The cases are an array, a type that is no string, a missing type, text that is not JSON, and a
// known type in the wrong case, which shows that types are matched exactly.
TEST_F(LcuHelperTest, LinesThatAreNoKnownObjectEndTheSession) {
  const std::vector<std::string> lines = {"[1,2]", R"({"type":5})", R"({"id":"x"})", "not json",
                                          R"({"type":"Ready"})"};
  for (const std::string& line : lines) {
    json::Value raw = json::Object{};
    // Going through a JSON value escapes the quotes in the line, so the script stays valid JSON
    // whatever the line contains.
    raw.set("raw", line);
    script(R"({"start":[)" + std::string(kReady) + R"(],"replies":{"c":[)" + json::to_compact(raw) + "]}}");
    // Each line ends its session, so each one needs a helper of its own.
    run_coroutine([&]() -> asio::awaitable<void> {
      auto started = start(co_await asio::this_coro::executor);
      EXPECT_TRUE(started && *started);
      if (!started || !*started) co_return;
      auto waited = co_await call(*(*started)->helper, "c");
      EXPECT_FALSE(waited.reply) << line;
      EXPECT_TRUE((*started)->helper->sender().is_closed()) << line;
    }());
  }
}

// Both ways of never getting ready must end alike: the ready channel closes without a value, the
// process is gone and the warning is logged. The silent helper also ignores the close line, so it
// has to be terminated.
TEST_F(LcuHelperTest, AHelperThatNeverGetsReadyEndsTheSessionWithTheWarning) {
  struct Case {
    std::string name;
    std::string script;
  };
  const std::vector<Case> cases = {{"exits before ready", R"({"exit_after_start":true})"},
                                   {"silent past the deadline", R"({"ignore_close":true})"}};
  // Short, so that the silent case reaches its deadline quickly. The 5 s limit below could not
  // hold if the 8 s close_wait from SetUp were waited out as well.
  options_.timings.initialization = 1s;
  for (const Case& c : cases) {
    script(c.script);
    // Installed anew for each case, so a warning from the first cannot satisfy the check for the
    // second.
    testing::InstalledLogCapture logs;
    const auto started_at = Clock::now();
    run_coroutine([&]() -> asio::awaitable<void> {
      auto started = start(co_await asio::this_coro::executor);
      EXPECT_TRUE(started && *started);
      if (!started || !*started) co_return;
      EXPECT_FALSE(co_await receive_within((*started)->ready, 10s)) << c.name;
      // Tells a closed channel from a receive that merely ran out of its 10 s.
      EXPECT_TRUE((*started)->ready.is_closed()) << c.name;
    }());
    EXPECT_LT(Clock::now() - started_at, 5s) << c.name;
    EXPECT_TRUE(process_gone(helper_pid())) << c.name;
    bool warned = false;
    for (const auto& record : logs.sink().records())
      warned = warned || (record.target == kLcuLogTarget && record.message == kNotInitialized &&
                          record.level == logging::LogLevel::warn);
    EXPECT_TRUE(warned) << c.name;
  }
}

TEST_F(LcuHelperTest, CloseEndsPendingCallsAndTerminatesAHelperThatStays) {
  struct Case {
    std::string name;
    std::string script;
    // How long the session lets the helper leave by itself; after that it is terminated.
    std::chrono::milliseconds close_wait;
    // The longest that close() itself may take. For the helpers that leave by themselves it lies
    // well below close_wait, which shows that the wait ends with the process.
    std::chrono::milliseconds at_most;
  };
  // The one that writes 4 MB as it exits would block on a full socket unless its output is drained.
  const std::vector<Case> cases = {
      {"obeys", R"(,"replies":{"slow":[]})", 8s, 3s},
      {"stays", R"(,"replies":{"slow":[]},"ignore_close":true)", 1s, 4s},
      {"writes at exit", R"(,"replies":{"slow":[]},"close_output_bytes":4000000)", 8s, 4s},
  };
  for (const Case& c : cases) {
    // The empty reply list for "slow" is needed to keep the call pending, since the scripted
    // helper echoes a call that its script does not list.
    script(R"({"start":[)" + std::string(kReady) + "]" + c.script + "}");
    options_.timings.close_wait = c.close_wait;
    std::chrono::steady_clock::duration took{};
    run_coroutine([&]() -> asio::awaitable<void> {
      auto started = start(co_await asio::this_coro::executor);
      EXPECT_TRUE(started && *started);
      if (!started || !*started) co_return;
      LcuHelper& helper = *(*started)->helper;
      auto [reply_sender, reply_receiver] = util::make_channel<LcuReply>(1);
      EXPECT_TRUE(queue_request(helper.sender(), call_message("slow"), std::move(reply_sender)));
      // Gives the session time to write the call, so that close() meets a call already waiting at
      // the helper and not one still in the queue.
      co_await pause(300ms);
      const auto closing = Clock::now();
      co_await helper.close(10s);
      took = Clock::now() - closing;
      const std::stop_token no_stop;
      // The channel should be closed by now, so this returns at once; the limit keeps a failure
      // from hanging the test.
      auto waited = co_await await_reply(reply_receiver, Clock::now() + 1s, no_stop);
      EXPECT_FALSE(waited.reply) << c.name << ": the pending call's channel closed without a value";
    }());
    EXPECT_LT(took, c.at_most) << c.name;
    EXPECT_TRUE(process_gone(helper_pid())) << c.name;
  }
}

// The guards act as they are destroyed, hence the inner scopes, which also fix the order of the
// lines. A call guard queues a cancel; a turn guard queues an end, with the event Interrupt unless
// set_stop() was called before.
TEST_F(LcuHelperTest, GuardsQueueTheirEndAndCancelLines) {
  script(R"({"start":[)" + std::string(kReady) + "]}");
  run_coroutine([&]() -> asio::awaitable<void> {
    auto started = start(co_await asio::this_coro::executor);
    EXPECT_TRUE(started && *started);
    if (!started || !*started) co_return;
    std::shared_ptr<LcuHelper> helper = (*started)->helper;
    { LcuCallGuard finished("call-1", helper->sender()); }
    {
      LcuTurnGuard completed(helper, "session-1", "turn-1");
      completed.set_stop();
    }
    { LcuTurnGuard dropped(helper, "session-1", "turn-2"); }
    // Waits for the three lines before closing, so their arrival does not depend on how close()
    // treats lines that are still queued.
    EXPECT_TRUE(co_await wait_received(3));
    co_await helper->close(10s);
  }());
  const std::vector<std::string> lines = received();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], R"({"id":"call-1","type":"cancel"})");
  EXPECT_EQ(lines[1], R"({"event":"Stop","sessionId":"session-1","turnId":"turn-1","type":"end"})");
  EXPECT_EQ(lines[2], R"({"event":"Interrupt","sessionId":"session-1","turnId":"turn-2","type":"end"})");
}

TEST_F(LcuHelperTest, ApprovalsAreAnsweredThroughThePromptAndAnApprovalCancelClosesIt) {
  // Two approvals come with the start and are answered. The third comes while "open" is served and
  // stays open until the reply to "withdraw" cancels it by its id.
  script(R"({"start":[)" + std::string(kReady) + R"(,
      {"line":{"type":"approval","id":"a-yes","message":"Open the file?"}},
      {"line":{"type":"approval","id":"a-no","message":"Delete it?"}}],
    "replies":{"open":[{"line":{"type":"approval","id":"a-open","message":"Wait?"}},
                       {"line":{"type":"result","id":"open","result":1}}],
               "withdraw":[{"line":{"type":"approval.cancel","id":"a-open"}},
                           {"line":{"type":"result","id":"withdraw","result":2}}]}})");
  // Two answers for three prompts. A prompt that timed out is reported to the helper as not
  // accepted, just like a refusal.
  prompt_->answers = {platform::prompts::PromptOutcome::yes, platform::prompts::PromptOutcome::timed_out};
  run_coroutine([&]() -> asio::awaitable<void> {
    auto started = start(co_await asio::this_coro::executor);
    EXPECT_TRUE(started && *started);
    if (!started || !*started) co_return;
    LcuHelper& helper = *(*started)->helper;
    EXPECT_TRUE(co_await receive_within((*started)->ready, 10s));
    // Lets both answers go out before the first call, which makes the order of the received lines
    // predictable.
    co_await pause(300ms);
    // The prompt that stays open has nothing left to answer with.
    (void)co_await call(helper, "open");
    (void)co_await call(helper, "withdraw");
    // Leaves time for a wrong answer to the withdrawn prompt to reach the helper, where the exact
    // comparison below would show it.
    co_await pause(300ms);
    co_await helper.close(10s);
  }());
  ASSERT_EQ(prompt_->asked.size(), 3u);
  EXPECT_EQ(prompt_->asked[0].title, "Nuvel computer use");
  EXPECT_EQ(prompt_->asked[0].text, "Open the file?");
  const std::vector<std::string> lines = received();
  const std::vector<std::string> expected = {
      R"({"accept":true,"id":"a-yes","type":"approval"})",
      R"({"accept":false,"id":"a-no","type":"approval"})",
      R"({"arguments":{},"id":"open","name":"js","sessionId":"session-1","turnId":"turn-1","type":"call"})",
      R"({"arguments":{},"id":"withdraw","name":"js","sessionId":"session-1","turnId":"turn-1","type":"call"})",
      R"({"type":"close"})"};
  EXPECT_EQ(lines, expected) << "the withdrawn prompt is never answered";
}

TEST_F(LcuHelperTest, ASecondApprovalUnderAnOpenIdClosesTheFirstPrompt) {
  script(R"({"start":[)" + std::string(kReady) + R"(,
      {"line":{"type":"approval","id":"same","message":"First?"}},
      {"line":{"type":"approval","id":"same","message":"Second?"}}]})");
  // It has no answers set, so both prompts stay open until the session closes them.
  auto prompt = std::make_shared<test_support::FakePrompt>();
  auto prompts = std::make_shared<confirmation::Prompts>();
  prompts->prompt = prompt;
  options_.prompts = prompts;
  // Starts at a value that no count can have, so a body that left early is not mistaken for zero
  // closed prompts.
  int closed_while_running = -1;
  run_coroutine([&]() -> asio::awaitable<void> {
    auto started = start(co_await asio::this_coro::executor);
    EXPECT_TRUE(started && *started);
    if (!started || !*started) co_return;
    EXPECT_TRUE(co_await receive_within((*started)->ready, 10s));
    co_await pause(300ms);
    // Read before close(), because the end of the session closes the second prompt too and the
    // count would then be 2 in any case.
    closed_while_running = prompt->closed;
    co_await (*started)->helper->close(10s);
    co_await pause(100ms);
  }());
  EXPECT_EQ(prompt->asked.size(), 2u);
  EXPECT_EQ(closed_while_running, 1) << "the first prompt closed when the second came";
  EXPECT_EQ(prompt->closed, 2) << "the session's end closed the second";
}

// The route of the tool calls: the wrapping of a value, the refusal of an oversized call (the helper and
// the next call go on), a stopped call, and a helper that has gone.
TEST_F(LcuHelperTest, TheToolRouteWrapsValuesAndRefusesWhatTheHelperCannotTake) {
  // "echo" and "at-bound" are not listed, so the helper echoes their arguments. "hanging" gets no
  // reply at all, and the raw array sent for "last" ends the session.
  script(R"({"start":[)" + std::string(kReady) + R"(],
    "replies":{"failing":[{"line":{"type":"result","id":"failing","error":"Computer use cancelled."}}],
               "hanging":[],
               "last":[{"raw":"[]"}]}})");
  run_coroutine([&]() -> asio::awaitable<void> {
    auto started = start(co_await asio::this_coro::executor);
    EXPECT_TRUE(started && *started);
    if (!started || !*started) co_return;
    auto tool = tool_adapters::make_lcu_tool((*started)->helper);
    auto context = tool->open_lcu_turn("session-1", "turn-1");
    // Not a coroutine itself: it fills in the call and returns the tool's awaitable, so nothing
    // runs until the caller awaits it.
    auto run = [&](std::string id, json::Value arguments, std::stop_token stop = {}) {
      tools::ToolCall call;
      call.name = "js";
      call.call_id = std::move(id);
      call.session_id = "session-1";
      call.turn_id = "turn-1";
      call.arguments = std::move(arguments);
      call.stop = std::move(stop);
      return tool->run_lcu_session(context, std::move(call));
    };
    // Named: g++ 12 destroys a braced temporary within a co_await expression twice.
    const json::Value empty = json::Object{};
    json::Value small = json::Object{};
    small.set("code", "return 1");
    auto echoed = co_await run("echo", small);
    EXPECT_TRUE(
        echoed &&
        json::to_compact(*echoed) ==
            R"({"data":{"mcp":{"echo":{"code":"return 1"}}},"ok":true,"summary":"Computer-use result"})")
        << (echoed ? json::to_compact(*echoed) : echoed.error().message);
    auto failing = co_await run("failing", empty);
    EXPECT_TRUE(!failing && failing.error().message == "Computer use cancelled.");

    // Padded so that the call's line is exactly one byte past the bound.
    const std::string frame = json::to_compact(call_message("oversized", json::Value("")));
    json::Value oversized(std::string(kMaxRequestLineBytes + 1 - frame.size(), 'x'));
    auto refused = co_await run("oversized", oversized);
    EXPECT_TRUE(!refused && refused.error().message == kOversizedRequest);
    // Measured again because the id is part of the line: "at-bound" is one character shorter than
    // "oversized", so the first frame would leave this line one byte short of the bound.
    const std::string at_bound_frame = json::to_compact(call_message("at-bound", json::Value("")));
    json::Value at_bound(std::string(kMaxRequestLineBytes - at_bound_frame.size(), 'x'));
    auto taken = co_await run("at-bound", at_bound);
    EXPECT_TRUE(taken) << "a line of exactly the bound is sent, and the helper goes on";

    std::stop_source stop;
    // The lambda must outlive its coroutine, which reaches stop through it. Being a named local it
    // does, since the hanging call below cannot return before the stop is requested.
    auto stopper = [&]() -> asio::awaitable<void> {
      co_await pause(200ms);
      stop.request_stop();
    };
    asio::co_spawn(co_await asio::this_coro::executor, stopper(), asio::detached);
    auto stopped = co_await run("hanging", empty, stop.get_token());
    EXPECT_TRUE(!stopped && stopped.error().message == tool_adapters::kLcuCallCancelled);

    // This call was already waiting when the session ended, so it reports the closing. The next
    // one finds a session that has ended and reports that the helper is unavailable.
    auto closed = co_await run("last", empty);
    EXPECT_TRUE(!closed && closed.error().message == tool_adapters::kLcuClosed);
    auto unavailable = co_await run("after", empty);
    EXPECT_TRUE(!unavailable && unavailable.error().message == tool_adapters::kLcuUnavailable);
    // The helper is gone by now, yet the error is about the name, so the name is checked before
    // the helper's state.
    tools::ToolCall other;
    other.name = "ui_inspect";
    auto unsupported = co_await tool->run_lcu_session(context, std::move(other));
    EXPECT_TRUE(!unsupported && unsupported.error().message == tool_adapters::kUnsupportedLcuTool);
  }());
  std::vector<std::string> ids;
  for (const std::string& line : received()) {
    auto value = json::parse(line);
    // Lines without an id, such as the end of a turn or a close, are left out, so just calls and
    // their cancels are compared.
    if (value && value->find("id"))
      ids.push_back(value->find("type")->as_string() + " " + value->find("id")->as_string());
  }
  // A refused call leaves neither a call nor a cancel line. "last" has no cancel because its own
  // answer ended the session.
  const std::vector<std::string> expected = {"call echo",      "cancel echo",    "call failing",
                                             "cancel failing", "call at-bound",  "cancel at-bound",
                                             "call hanging",   "cancel hanging", "call last"};
  EXPECT_EQ(ids, expected)
      << "every call is followed by its cancel; the oversized one never reached the helper";
}

}  // namespace
}  // namespace nuvel::runtime::computer_use
