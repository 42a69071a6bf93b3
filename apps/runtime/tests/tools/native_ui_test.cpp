// The native UI tools' own side: the argument checks, the element references made from the held snapshot,
// and the client of the worker process, driven against the scripted stand-in worker
// (testing/ui_worker/scripted_ui_worker.sh) as real child processes on a single-threaded io_context.
#include "agent/tools/native_ui/native_ui.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "agent/tools/computer_use/computer_use.hpp"
#include "agent/tools/native_desktop/native_desktop.hpp"
#include "testing/build_paths.hpp"
#include "testing/run_coroutine.hpp"
#include "testing/temp_dir.hpp"

namespace nuvel::runtime::native_ui {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using computer_use::ComputerUseState;
using computer_use::UiSnapshot;
using test_support::run_coroutine;
using test_support::run_coroutine_on;

// Builds requests for the native UI tools as JSON and checks them in compact form, then sends some
// through run_with_deadline to a worker process. The snapshot tests hold one UiSnapshot tagged
// with a turn id; an action is first resolved against it and then parsed. The worker tests share a
// ComputerUseState, whose ui_worker slot keeps the live worker between requests, and count starts
// and requests from what the worker logged. A fault, a time-out or a reset empties that slot, so
// the next request starts another process.
const std::string kTurn = "0f8fad5b-d9cb-469f-a165-70867728950e";
// Differs from kTurn in its first digit only, so it is a well-formed turn id that does not match
// the snapshot's.
const std::string kOtherTurn = "1f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kSnapshotId = "5a1c1a9e-2a8e-4bb8-9f53-7b8f7c3d1e20";

// Text that is not JSON fails the test and gives a default value, so a slip in a case is reported
// instead of an empty result being dereferenced.
json::Value parse(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value();
}

// Lets one EXPECT_EQ cover both outcomes: a success reads as "(no error)", which no case expects,
// so an unexpected success shows up as a plain mismatch and not as a read of an absent error.
template <class T>
std::string message_of(const Result<T>& outcome) {
  return outcome ? std::string("(no error)") : outcome.error().message;
}

TEST(NativeUiArgumentsTest, InspectArgumentsAreAWindowIdAndAnOptionalQuery) {
  const std::string kRefused(kInspectArgumentsError);
  // Sixteen hex digits are the widest id accepted; seventeen are refused below. Digits may be
  // upper case, but the prefix has to be a lower-case 0x.
  const std::string sixteen = "0x" + std::string(16, 'F');
  std::string query_160;
  // Each of these characters takes two bytes in UTF-8, so the query is 160 characters in 320
  // bytes. Its acceptance shows that the limit counts characters, not bytes.
  for (int i = 0; i < 160; ++i) query_160 += "\u00e9";
  // A query left out is passed on as null, yet a null written by the caller is refused, as are an
  // empty query and an extra key.
  const struct {
    std::string arguments;
    std::string request;  // empty: refused
  } cases[] = {
      {R"({"window_id":"0x1f"})", R"({"operation":"inspect","query":null,"window_id":"0x1f"})"},
      {R"({"window_id":")" + sixteen + R"("})",
       R"({"operation":"inspect","query":null,"window_id":")" + sixteen + R"("})"},
      {R"({"window_id":"0x1f","query":"Press"})",
       R"({"operation":"inspect","query":"Press","window_id":"0x1f"})"},
      {R"({"window_id":"0x1f","query":")" + query_160 + R"("})",
       R"({"operation":"inspect","query":")" + query_160 + R"(","window_id":"0x1f"})"},
      {R"({"window_id":"0x"})", ""},
      {R"({"window_id":"0X1f"})", ""},
      {R"({"window_id":"0x)" + std::string(17, 'a') + R"("})", ""},
      {R"({"window_id":31})", ""},
      {R"({"window_id":"0x1g"})", ""},
      {R"({"query":"Press"})", ""},
      {R"({"window_id":"0x1f","query":""})", ""},
      {R"({"window_id":"0x1f","query":null})", ""},
      {R"({"window_id":"0x1f","query":")" + std::string(161, 'q') + R"("})", ""},
      {R"({"window_id":"0x1f","limit":3})", ""},
      {R"([])", ""},
  };
  for (const auto& c : cases) {
    const Result<json::Value> request = parse_inspect_args(parse(c.arguments));
    if (c.request.empty()) {
      EXPECT_EQ(message_of(request), kRefused) << c.arguments;
    } else {
      ASSERT_TRUE(request) << c.arguments << ": " << request.error().message;
      EXPECT_EQ(json::to_compact(*request), c.request) << c.arguments;
    }
  }
  // The loop compares against the constant itself and would pass whatever it said, so its wording
  // is pinned here. The escapes are an en dash in UTF-8, and the literal is split after them
  // because the digits of 160 would otherwise be read as part of the last hex escape.
  EXPECT_EQ(kRefused,
            "ui_inspect requires a window_id and an optional query of 1\xE2\x80\x93"
            "160 characters.");
}

// Holds a snapshot of window 0x1f with two elements, 77.1 offering invoke and 77.2 offering
// set_value. The fixture is built anew for each test, so a test may drop the snapshot without
// touching the others.
class SnapshotChecksTest : public ::testing::Test {
 protected:
  SnapshotChecksTest() {
    snapshot_ = UiSnapshot{kTurn, parse(R"({"snapshot_id":")" + kSnapshotId +
                                        R"(","window_id":"0x1f","pid":77,"elements":[)"
                                        R"({"element_id":"77.1","name":"Press me","actions":["invoke"]},)"
                                        R"({"element_id":"77.2","name":"Name","actions":["set_value"]}]})")};
  }
  // Runs the two checks in the order that decides which message wins: the element is looked up in
  // the snapshot for the given turn, and only if that succeeds are the action and its text looked
  // at. An error of the first step is returned as it is.
  Result<json::Value> action(std::string_view arguments, std::string_view turn = kTurn) {
    const json::Value given = parse(arguments);
    Result<json::Value> target = native_desktop::resolve_snapshot_element(snapshot_, turn, given);
    if (!target) return target;
    return parse_action(std::move(*target), given);
  }
  // Takes the remaining members with their leading comma and without the closing brace, which is
  // added here. An empty rest would give an object with the snapshot id alone.
  std::string with_id(std::string_view rest) {
    return R"({"snapshot_id":")" + kSnapshotId + "\"" + std::string(rest) + "}";
  }

  std::optional<UiSnapshot> snapshot_;
};

TEST_F(SnapshotChecksTest, AnActionIsCheckedStepByStepAgainstTheSnapshot) {
  // Exactly the longest text accepted; the refused case appends one more t to reach 2,049.
  const std::string text_2048(2048, 't');
  const struct {
    std::string name;
    std::string arguments;
    std::string error;  // empty: accepted
  } cases[] = {
      {"invoke", with_id(R"(,"element_id":"77.1","action":"invoke")"), ""},
      {"set_value of 2,048 characters",
       with_id(R"(,"element_id":"77.2","action":"set_value","text":")" + text_2048 + "\""), ""},
      {"no snapshot_id", R"({"element_id":"77.1","action":"invoke"})",
       "The UI snapshot is stale. Inspect the UI again."},
      {"an earlier snapshot_id",
       R"({"snapshot_id":"00000000-0000-4000-8000-000000000000","element_id":"77.1","action":"invoke"})",
       "The UI snapshot is stale. Inspect the UI again."},
      {"no element_id", with_id(R"(,"action":"invoke")"), "element_id is required"},
      {"an element_id that is a number", with_id(R"(,"element_id":77,"action":"invoke")"),
       "element_id is required"},
      {"an unknown element", with_id(R"(,"element_id":"77.9","action":"invoke")"),
       "The element is not in the current UI snapshot."},
      {"no action", with_id(R"(,"element_id":"77.1")"), "UI action is required"},
      {"focus with a null text", with_id(R"(,"element_id":"77.1","action":"focus","text":null)"),
       "Invalid UI action or text."},
      {"set_value with an empty text", with_id(R"(,"element_id":"77.2","action":"set_value","text":"")"),
       "Invalid UI action or text."},
      {"set_value of 2,049 characters",
       with_id(R"(,"element_id":"77.2","action":"set_value","text":")" + text_2048 + "t\""),
       "Invalid UI action or text."},
      {"another action word", with_id(R"(,"element_id":"77.1","action":"expand")"),
       "Invalid UI action or text."},
  };
  for (const auto& c : cases) {
    const Result<json::Value> request = action(c.arguments);
    if (c.error.empty()) {
      EXPECT_TRUE(request) << c.name << ": " << message_of(request);
    } else {
      EXPECT_EQ(message_of(request), c.error) << c.name;
    }
  }
  // The accepted request carries the element as the snapshot recorded it, with the snapshot's pid
  // and window_id, so the worker gets details the caller never supplied. The text that was left
  // out becomes null.
  const Result<json::Value> invoke = action(with_id(R"(,"element_id":"77.1","action":"invoke")"));
  ASSERT_TRUE(invoke);
  EXPECT_EQ(
      json::to_compact(*invoke),
      R"({"action":"invoke","operation":"act","target":{"element":{"actions":["invoke"],"element_id":"77.1",)"
      R"("name":"Press me"},"pid":77,"window_id":"0x1f"},"text":null})");
  // These arguments passed just above under kTurn. Only the turn differs now, so a matching
  // snapshot_id is not enough by itself.
  EXPECT_EQ(message_of(action(with_id(R"(,"element_id":"77.1","action":"invoke")"), kOtherTurn)),
            "The UI snapshot is stale. Inspect the UI again.")
      << "a snapshot of an earlier turn";
  // Holding no snapshot at all has its own message, distinct from the stale one.
  snapshot_.reset();
  EXPECT_EQ(message_of(action(with_id(R"(,"element_id":"77.1","action":"invoke")"))),
            "Inspect the UI before acting on an element.");
}

// One bad entry fails the whole call: in the last case two valid actions come before the unknown
// element 77.9, and still no request is returned.
TEST_F(SnapshotChecksTest, ABatchIsCheckedWholeBeforeAnythingIsSent) {
  const auto batch = [&](std::string_view arguments) {
    return native_desktop::ui_batch(snapshot_, kTurn, parse(arguments));
  };
  // Two valid entries without the array brackets, so that a case can wrap them as they are or add
  // a third entry behind them.
  const std::string two =
      R"({"element_id":"77.2","action":"set_value","text":"hi"},{"element_id":"77.1","action":"invoke"})";
  const Result<native_desktop::BatchRequest> ok = batch(with_id(R"(,"actions":[)" + two + "]"));
  ASSERT_TRUE(ok) << ok.error().message;
  // The arguments name no window, so this id can only come from the snapshot.
  EXPECT_EQ(ok->window_id, json::Value("0x1f"));
  EXPECT_EQ(*ok->request.find("operation"), json::Value("batch"));
  EXPECT_EQ(ok->request.find("actions")->as_array().size(), 2u);

  // One entry past the limit of 8, each of them valid when taken alone.
  std::string nine;
  for (int i = 0; i < 9; ++i)
    nine += std::string(i ? "," : "") + R"({"element_id":"77.1","action":"invoke"})";
  const struct {
    std::string name;
    std::string arguments;
    std::string error;
  } cases[] = {
      {"no actions", with_id(R"(,"actions":[])"), "ui_batch requires 1 to 8 observed UI actions."},
      {"nine actions", with_id(R"(,"actions":[)" + nine + "]"),
       "ui_batch requires 1 to 8 observed UI actions."},
      {"an extra key", with_id(R"(,"actions":[)" + two + R"(],"window_id":"0x1f")"),
       "ui_batch requires snapshot_id and actions."},
      {"no snapshot_id", R"({"actions":[)" + two + "]}", "The UI snapshot is stale. Inspect the UI again."},
      {"a snapshot_id inside an entry",
       with_id(R"(,"actions":[{"element_id":"77.1","action":"invoke","snapshot_id":"x"}])"),
       "Invalid grouped UI action fields."},
      {"the third entry unknown",
       with_id(R"(,"actions":[)" + two + R"(,{"element_id":"77.9","action":"invoke"}])"),
       "The element is not in the current UI snapshot."},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(batch(c.arguments)), c.error) << c.name;
}

// The scripted worker as the slot's program, with its log of starts and requests in a temporary folder.
class WorkerClientTest : public ::testing::Test {
 protected:
  // Also called by hand in the fault test: a new folder means a new log, so starts() counts from
  // zero again. The state, the io_context and the modes variable are left as they are.
  void SetUp() override {
    auto dir = testing::TempDir::create("nuvel-ui-worker-client");
    ASSERT_TRUE(dir) << dir.error().message;
    dir_.emplace(std::move(*dir));
    ::setenv("SCRIPTED_UI_WORKER_LOG", log_path().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("SCRIPTED_UI_WORKER_LOG");
    ::unsetenv("SCRIPTED_UI_WORKER_MODES");
  }

  // The worker reads these words from its environment, so they have to be set before the process
  // they are meant for starts. With "wrong_id answer" the first request meets the fault and the
  // second, on a fresh worker, succeeds.
  static void modes(const char* words) { ::setenv("SCRIPTED_UI_WORKER_MODES", words, 1); }
  static fs::path program() {
    return fs::path(testing::build_paths::kSourceDir) / "testing/ui_worker/scripted_ui_worker.sh";
  }
  fs::path log_path() const { return dir_->path() / "worker.log"; }

  // Each start is logged as three words, of which the pid is kept, in order of starting. A log
  // that does not exist yet gives an empty list, which the polling in the reset test relies on.
  std::vector<pid_t> starts() const {
    std::vector<pid_t> pids;
    std::ifstream lines(log_path());
    std::string word, mode;
    pid_t pid = 0;
    while (lines >> word >> pid >> mode) pids.push_back(pid);
    return pids;
  }
  // Counts the lines in the log's companion file, which tell what reached the worker and not just
  // what the client tried to send. A missing file counts as 0.
  std::size_t requests_written() const {
    std::ifstream lines(log_path().string() + ".requests");
    std::size_t count = 0;
    for (std::string line; std::getline(lines, line);) ++count;
    return count;
  }
  // Signal 0 delivers nothing and only asks whether the pid exists. A zombie still exists, so
  // ESRCH shows that the child was reaped as well as killed; the errno check keeps a refusal for
  // lack of permission from passing as gone.
  static bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

  // Runs on the fixture's io_ and not on a context made for the call, because a worker kept from
  // one request has to be usable by the next. A coroutine that does not finish becomes an ordinary
  // error, so tests handle it like any failed request.
  tools::ToolOutcome run(json::Value request, std::chrono::milliseconds deadline = kRequestDeadline) {
    auto outcome = run_coroutine_on(io_, run_with_deadline(state_, program(), std::move(request), deadline));
    return outcome ? std::move(*outcome) : tools::ToolOutcome(fail("did not finish"));
  }
  static json::Value inspect_request() {
    return parse(R"({"operation":"inspect","window_id":"0x1","query":null})");
  }

  std::optional<testing::TempDir> dir_;
  // The kept worker's socket and process belong to this context, so it goes after the state.
  asio::io_context io_{1};
  ComputerUseState state_;
};

TEST_F(WorkerClientTest, TheFirstRequestStartsTheWorkerAndLaterOnesReuseIt) {
  const tools::ToolOutcome first = run(inspect_request());
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first->find("ok"), json::Value(true));
  ASSERT_TRUE(run(inspect_request()));
  EXPECT_EQ(starts().size(), 1u);
  EXPECT_NE(state_.ui_worker.worker, nullptr) << "kept for the next request";
  // The first logged line shows the envelope around a request: an id of 36 characters, the length
  // of a UUID in text form, and the request itself unchanged.
  std::ifstream written(log_path().string() + ".requests");
  std::string line;
  ASSERT_TRUE(std::getline(written, line));
  const json::Value sent = parse(line);
  EXPECT_EQ(sent.find("id")->as_string().size(), 36u);
  EXPECT_EQ(*sent.find("request"), inspect_request());
}

TEST_F(WorkerClientTest, EveryWorkerFaultIsItsErrorTextAndDropsTheWorker) {
  const struct {
    const char* mode;
    std::string error;
  } cases[] = {
      {"wrong_id", std::string(kStaleResponse)},
      {"oversized", std::string(kClosedOrOversized)},
      {"exit", std::string(kClosedOrOversized)},
      // A socket whose peer ends with input unread is reset rather than ended; the worker closed all the
      // same.
      {"exit_unread", std::string(kClosedOrOversized)},
      {"no_ready", std::string(kDidNotInitialize)},
  };
  for (const auto& c : cases) {
    // The new log makes starts() hold just this case's pid. The state is shared by all the cases,
    // and each finds the slot empty because the one before dropped its worker.
    SetUp();
    modes(c.mode);
    EXPECT_EQ(message_of(run(inspect_request())), c.error) << c.mode;
    EXPECT_EQ(state_.ui_worker.worker, nullptr) << c.mode;
    ASSERT_EQ(starts().size(), 1u) << c.mode;
    // There is no polling here, so the client must have finished killing and reaping by the time
    // it returned the error.
    EXPECT_TRUE(gone(starts()[0])) << c.mode << ": killed and reaped";
  }
  // After a fault the next request starts a fresh worker.
  SetUp();
  modes("wrong_id answer");
  // The request that meets the fault is lost: it is not repeated on a fresh worker, and only the
  // next call makes the second start.
  EXPECT_FALSE(run(inspect_request()));
  EXPECT_TRUE(run(inspect_request()));
  EXPECT_EQ(starts().size(), 2u);
}

TEST_F(WorkerClientTest, AResponseLineOfExactlyTheBoundIsAResultAndKeepsTheWorker) {
  modes("exact");
  const tools::ToolOutcome answered = run(inspect_request());
  ASSERT_TRUE(answered) << answered.error().message;
  // An ok of false is the worker's own answer to the request, so the outcome is still a value and
  // not an error.
  EXPECT_EQ(*answered->find("ok"), json::Value(false));
  // The bound is 131,072 bytes for the line, and the 80 bytes around the error text leave 130,992
  // for the text.
  EXPECT_EQ(answered->find("error")->as_string().size(), 131'072u - 80u);
  EXPECT_NE(state_.ui_worker.worker, nullptr) << "a result with ok false keeps the worker";
}

TEST_F(WorkerClientTest, ARequestLineOverTheBoundIsRefusedBeforeAnythingIsWritten) {
  // {"id":"<36>","request":{"pad":"..."}}: 56 bytes around the request, 10 around the padding.
  const auto padded = [](std::size_t line_bytes) {
    json::Value request = json::Object{};
    // 56 + 10 = 66 bytes are not padding, so a line of 65,536 bytes takes 65,470 letters; the line
    // break is not counted. Sizes below 66 would wrap the unsigned subtraction.
    request.set("pad", std::string(line_bytes - 66, 'x'));
    return request;
  };
  ASSERT_TRUE(run(padded(65'536)));
  EXPECT_EQ(requests_written(), 1u) << "65,536 bytes are sent";
  EXPECT_EQ(message_of(run(padded(65'537))), kRequestTooLarge);
  EXPECT_EQ(requests_written(), 1u) << "65,537 bytes are not";
  // The refusal empties the slot too, although the running worker never saw the request, which is
  // why the next request makes a second start.
  EXPECT_EQ(state_.ui_worker.worker, nullptr);
  ASSERT_TRUE(run(inspect_request()));
  EXPECT_EQ(starts().size(), 2u);
}

TEST_F(WorkerClientTest, AHungWorkerTimesOutAndIsKilled) {
  modes("hang");
  // Short enough to keep the test quick, yet the script must manage to log its start within it,
  // since the next line counts that start.
  EXPECT_EQ(message_of(run(inspect_request(), 300ms)), kTimedOut);
  ASSERT_EQ(starts().size(), 1u);
  EXPECT_TRUE(gone(starts()[0]));
}

TEST_F(WorkerClientTest, AResetCancelsTheRequestInFlightAndDropsAnIdleWorker) {
  modes("hang");
  // run() blocks until its request has ended, so this request is spawned on a local context where
  // the polling can go on beside it.
  asio::io_context io;
  std::optional<tools::ToolOutcome> outcome;
  asio::co_spawn(io, run_with_deadline(state_, program(), inspect_request()),
                 [&](std::exception_ptr, tools::ToolOutcome result) { outcome = std::move(result); });
  // Reset once the worker has started and its request is on the way.
  asio::steady_timer poll(io);
  // A std::function, so that the body can call itself by name from the timer's handler. It
  // captures by reference, which holds because the context runs only inside this test.
  std::function<void()> wait_for_start = [&] {
    // Either sign is enough, so the reset may come while the worker is still starting or after the
    // request was written; both have to end in kCancelled.
    if (requests_written() > 0 || !starts().empty()) {
      computer_use::reset_interaction_state(state_);
      return;
    }
    poll.expires_after(10ms);
    poll.async_wait([&](auto) { wait_for_start(); });
  };
  wait_for_start();
  // Returns once no work is left. If the reset failed to end the request, it would stop after 10
  // seconds with outcome still empty, and the assertion below would report that.
  io.run_for(10s);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(message_of(*outcome), kCancelled);
  ASSERT_EQ(starts().size(), 1u);
  EXPECT_TRUE(gone(starts()[0]));

  modes("answer");
  ASSERT_TRUE(run(inspect_request()));
  ASSERT_EQ(starts().size(), 2u);
  // No request is waiting and no context runs between this call and the checks, so the reset has
  // to kill and reap the worker by itself before it returns.
  computer_use::reset_interaction_state(state_);
  EXPECT_EQ(state_.ui_worker.worker, nullptr);
  EXPECT_TRUE(gone(starts()[1])) << "the idle worker is dropped by the reset";
}

TEST_F(WorkerClientTest, AWorkerThatCannotStartSaysWhy) {
  // A context of its own is enough here, since no worker comes to life that a later request could
  // reuse. The tail of the expected message is the system's text for ENOENT.
  auto outcome = run_coroutine(run_with_deadline(state_, "/nonexistent/nuvel-ui-worker", inspect_request()));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(message_of(*outcome), "Could not start UI worker: No such file or directory");
}

}  // namespace
}  // namespace nuvel::runtime::native_ui
