/*
 * Checks the diagnostic trace through what it leaves on disk. Records pass from the calling thread
 * through a bounded queue to a writer, which appends JSON lines to trace.jsonl and moves large
 * model payloads to separate files. Because the last handle waits for that writer, the tests keep
 * the trace in an inner scope and read the file only after the scope has closed. Where the timing
 * inside the queue matters, the before_write hook holds the writer or makes it crash. The logger
 * and the crash report writer are shared by the process, so tests that replace them put them back.
 */
#include "agent/state/diagnostic_trace/diagnostic_trace.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "application/faults/fault.hpp"
#include "support/digest.hpp"
#include "support/log.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_files.hpp"

namespace nuvel::runtime::diagnostic_trace {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// Made only of characters that survive the clean-up of folder names, so the folder is named
// exactly like the session.
constexpr std::string_view kSessionId = "3f2b8c1e-9d4a-4b7e-8f00-1234567890ab";

// The trace writer's own lines.
constexpr const char* kTraceLogTarget = "nuvel_runtime::agent::diagnostic_trace";

using nuvel::testing::read_file;

// The complete lines of `text`: a long line reaches the file in several writes, so a reader can find the
// start of one the writer is still writing.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  // Cuts after the last line break: "a\nb" keeps "a\n". Without a line break rfind gives npos, and
  // adding 1 wraps to 0, so the result is empty.
  std::istringstream in(text.substr(0, text.rfind('\n') + 1));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The lines of the trace, read once it has ended: its last handle waits for the writer.
std::vector<json::Value> trace_lines(const fs::path& folder) {
  std::vector<json::Value> values;
  for (const auto& line : split_lines(read_file(folder / "trace.jsonl"))) {
    auto value = json::parse(line);
    EXPECT_TRUE(value) << line;
    // A line that does not parse fails the test but is skipped, so the indexes after it shift.
    if (value) values.push_back(*value);
  }
  return values;
}

// Despite the name it takes any JSON value; one test passes an array. Text that does not parse
// fails the test and gives a default value.
json::Value object(const char* text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value();
}

// Gives each test a temporary directory of its own, so traces with the same session ID never meet
// in one folder.
class DiagnosticTraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = TempDir::create("nuvel-trace");
    ASSERT_TRUE(dir) << dir.error().message;
    dir_.emplace(std::move(*dir));
  }

  // The handle returned is the only one, so the trace ends when the caller's scope does, unless
  // the caller copies it.
  DiagnosticTrace open(TraceOptions options = {}) {
    auto trace = DiagnosticTrace::open_in(*dir_ / "logs", kSessionId, std::move(options));
    EXPECT_TRUE(trace) << trace.error().message;
    return std::move(*trace);
  }

  // Spells the expected location out by hand instead of asking the trace, so a change of layout is
  // noticed.
  fs::path folder() const { return *dir_ / "logs" / "zo-ruda-traces" / std::string(kSessionId); }

  // Empty until SetUp has created the directory; the helpers above dereference it without a check.
  std::optional<TempDir> dir_;
};

// Letters, digits, "-" and "_" stay and the other characters here are dropped, not replaced:
// "a.b/c d_e-f" gives "abcd_e-f". A name with nothing left becomes "unknown", and a long one is
// cut to 128 characters. Payload file names show the same dropping of the dot, as "llmresponse".
TEST(DiagnosticTraceNames, SessionIdsBecomeSafeFolderNames) {
  EXPECT_EQ(sanitize_path_component("../..//\\:*?"), "unknown");
  EXPECT_EQ(sanitize_path_component(""), "unknown");
  EXPECT_EQ(sanitize_path_component(std::string(kSessionId)), kSessionId);
  EXPECT_EQ(sanitize_path_component("a.b/c d_e-f"), "abcd_e-f");
  EXPECT_EQ(sanitize_path_component(std::string(200, 'x') + "tail"), std::string(128, 'x'));
  EXPECT_EQ(sanitize_path_component("llm.response"), "llmresponse");
}

TEST_F(DiagnosticTraceTest, RecordsBecomeRedactedLinesInAnOwnerOnlyFolder) {
  {
    DiagnosticTrace trace = open();
    EXPECT_EQ(trace.folder(), folder());
    EXPECT_EQ(trace.session_id(), kSessionId);
    json::Value fields;
    fields.set("session_id", std::string(kSessionId));
    fields.set("headers", object(R"({"Authorization":"Token secret-token"})"));
    trace.record("session.started", kSourceDesktop, std::move(fields), true);
    // This value has no session_id to offer. Its line must carry null there, not the ID the trace
    // itself was opened with.
    trace.record("no.session", kSourceDesktop, object(R"(["not an object"])"), true);
    // Copies share the trace: the sequence goes on.
    const DiagnosticTrace copy = trace;
    copy.record("turn.cancel.sent", kSourceDesktop, object(R"({"reason":"user_interrupted"})"), true);
  }
  const auto lines = trace_lines(folder());
  ASSERT_EQ(lines.size(), 3u);
  const std::string first = json::to_compact(lines[0]);
  // Compared only up to the timestamp, which differs on each run. It sorts last among the members,
  // so the cut loses nothing else.
  EXPECT_EQ(first.substr(0, first.find(R"(,"timestamp")")),
            R"({"data":{"headers":{"Authorization":"<redacted>"},"session_id":")" + std::string(kSessionId) +
                R"("},"event":"session.started","sequence":1,"session_id":")" + std::string(kSessionId) +
                R"(","source":"desktop")");
  // Local time with milliseconds and a numeric offset such as +02:00; a plain "Z" would not match.
  const std::regex local_time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)");
  EXPECT_TRUE(std::regex_match(lines[0].find("timestamp")->as_string(), local_time))
      << lines[0].find("timestamp")->as_string();
  // The member must be present and hold null, as the pointer from find is dereferenced.
  EXPECT_EQ(*lines[1].find("session_id"), json::Value());
  EXPECT_EQ(lines[2].find("sequence")->as_u64(), 3u);
  // Searches the raw file, so the secret would be found in whatever member it had slipped into.
  EXPECT_EQ(read_file(folder() / "trace.jsonl").find("secret-token"), std::string::npos);

  EXPECT_EQ(testing::file_mode(folder()), 0700u);
  EXPECT_EQ(testing::file_mode(folder() / "trace.jsonl"), 0600u);

  // Reopening continues the file, with sequence numbers from 1 again.
  { open().record("session.started", kSourceDesktop, json::Value(), true); }
  const auto reopened = trace_lines(folder());
  // Three lines from the first trace and one from the second, which shows that opening appends and
  // does not truncate.
  ASSERT_EQ(reopened.size(), 4u);
  EXPECT_EQ(reopened[3].find("sequence")->as_u64(), 1u);
}

// The sequence number is given out before the queue is tried, so a dropped record uses one up. The
// writer holds record 1, records 2 to 65 fill the 64 places, 66 to 69 are dropped, and 70 is
// accepted once there is room. That leaves 66 lines with a jump from 65 to 70.
TEST_F(DiagnosticTraceTest, AFullQueueDropsRecordsCountsThemAndLeavesGapsInTheSequence) {
  auto sink = std::make_shared<nuvel::testing::LogCapture>(kTraceLogTarget);
  logging::install_logger(sink, logging::LogLevel::info);
  std::promise<void> entered;
  std::promise<void> release;
  // A shared_future can be copied into the hook by value, which a plain future cannot.
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> drained;
  // Touched only inside the hook, which runs on the writer's side, so it needs no lock.
  int taken = 0;
  TraceOptions options;
  options.before_write = [&, released](const TraceCommand&) {
    ++taken;
    // The last one queued has been taken: there is room again.
    if (taken == 65) drained.set_value();
    if (taken != 1) return;
    entered.set_value();
    released.wait();
  };
  {
    DiagnosticTrace trace = open(std::move(options));
    trace.record("held", kSourceDesktop, json::Value(), true);  // 1: taken by the writer, which waits
    // Until the writer has taken the first record, it still occupies a place in the queue. Without
    // this wait one of the 64 records below could be dropped and the numbers would vary from run
    // to run.
    entered.get_future().wait();
    for (int i = 0; i < 64; ++i) trace.record("queued", kSourceBackend, json::Value(), false);  // 2..65
    for (int i = 0; i < 3; ++i) trace.record("dropped", kSourceBackend, json::Value(), false);  // 66..68
    trace.record("dropped.desktop", kSourceDesktop, json::Value(), true);                       // 69
    // Read while the writer is still held, so no place can have become free between the drops.
    EXPECT_EQ(trace.dropped_total(), 4u);
    // The order matters: release the writer, wait until the queue has been emptied, then record.
    // Recording straight after the release could meet a queue that is still full.
    release.set_value();
    drained.get_future().wait();
    trace.record("after", kSourceDesktop, json::Value(), true);  // 70
  }
  const auto lines = trace_lines(folder());
  // Done before the first fatal check, so that a failure does not leave the capturing logger
  // installed for later tests.
  logging::install_logger(nullptr, logging::LogLevel::off);
  ASSERT_EQ(lines.size(), 66u);
  // Index 64 holds sequence 65, so the lines up to there have no gap.
  EXPECT_EQ(lines[64].find("sequence")->as_u64(), 65u);
  EXPECT_EQ(lines[65].find("event")->as_string(), "after");
  EXPECT_EQ(lines[65].find("sequence")->as_u64(), 70u) << "four dropped records leave a gap";
  // Backend drops are logged at the 1st, 2nd, 4th ... drop; desktop drops every time.
  EXPECT_EQ(sink->messages_at(logging::LogLevel::warn),
            (std::vector<std::string>{
                "ZO Ruda diagnostic trace dropped command (queue full); dropped_total=1",
                "ZO Ruda diagnostic trace dropped command (queue full); dropped_total=2",
                "ZO Ruda diagnostic trace dropped command (queue full); dropped_total=4",
            }));
}

TEST_F(DiagnosticTraceTest, AWriterThatCrashesIsReportedThroughThePanicHookAndRefusesLaterRecords) {
  constexpr std::string_view kDisconnected = "ZO Ruda diagnostic trace dropped command (writer disconnected)";
  auto sink = std::make_shared<nuvel::testing::LogCapture>(kTraceLogTarget);
  logging::install_logger(sink, logging::LogLevel::info);
  // Carries the report from the crashing writer to the test. It can be set only once, which fits a
  // single crash.
  std::promise<std::string> reported;
  faults::set_crash_report_writer(
      [&reported](std::string_view text) { reported.set_value(std::string(text)); });
  TraceOptions options;
  // Throws on the first command the writer takes. The exception text stands for private content
  // and must not reach the report.
  options.before_write = [](const TraceCommand&) { throw std::runtime_error("user words"); };
  {
    DiagnosticTrace trace = open(std::move(options));
    trace.record("session.started", kSourceDesktop, json::Value(), true);
    // Blocks until the report has arrived, so the checks below run after the crash and not beside
    // it.
    const std::string text = reported.get_future().get();
    EXPECT_EQ(text.find("PANIC at apps/runtime/src/agent/state/diagnostic_trace/diagnostic_trace.cpp:"), 0u)
        << text;
    EXPECT_EQ(text.find("user words"), std::string::npos);
    // The writer is gone; the session goes on and its records are refused once the writer's end of the
    // queue has gone too (until then they are queued, or dropped as the queue fills).
    const auto refused = [&] {
      const std::vector<std::string> warnings = sink->messages_at(logging::LogLevel::warn);
      return !warnings.empty() && warnings.back().starts_with(kDisconnected);
    };
    // A refusal shows only when something is recorded, so every turn records again and then gives
    // the writer's side a moment to go away.
    while (!refused()) {
      trace.record("user.input.final", kSourceDesktop, json::Value(), true);
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_GE(trace.dropped_total(), 1u);
  }
  // The installed function refers to a local promise, so it has to be removed before this test
  // returns.
  faults::set_crash_report_writer({});
  logging::install_logger(nullptr, logging::LogLevel::off);
  ASSERT_FALSE(sink->messages_at(logging::LogLevel::warn).empty());
  EXPECT_TRUE(sink->messages_at(logging::LogLevel::warn).back().starts_with(kDisconnected))
      << sink->messages_at(logging::LogLevel::warn).back();
}

// Sends every row through one trace. Only refused chunks produce a line, so the file must hold the
// refusals in table order and nothing for the accepted rows, whose messages never become whole.
TEST_F(DiagnosticTraceTest, ChunkedBackendDiagnosticsAreReassembledOrRefusedWithTheirError) {
  // 262,144 bytes is the largest fragment accepted, and one more is refused. Spaces need no
  // escaping in JSON, so the length in the text equals the length of the decoded fragment.
  const std::string big_fragment(262'144, ' ');
  const std::string too_big_fragment(262'145, ' ');
  const struct {
    const char* name;
    std::string chunk;
    const char* error;  // nullptr: accepted, nothing recorded yet
  } cases[] = {
      {"count 1", R"({"chunkId":"a","chunkIndex":0,"chunkCount":1,"dataFragment":""})",
       "diagnostic chunk count is invalid"},
      {"count 17", R"({"chunkId":"a","chunkIndex":0,"chunkCount":17,"dataFragment":""})",
       "diagnostic chunk count is invalid"},
      {"negative index", R"({"chunkId":"a","chunkIndex":-1,"chunkCount":2,"dataFragment":""})",
       "diagnostic chunk index is invalid"},
      {"fractional index", R"({"chunkId":"a","chunkIndex":0.5,"chunkCount":2,"dataFragment":""})",
       "diagnostic chunk index is invalid"},
      {"index equal to count", R"({"chunkId":"a","chunkIndex":2,"chunkCount":2,"dataFragment":""})",
       "diagnostic chunk index is out of range"},
      {"empty id", R"({"chunkId":"","chunkIndex":0,"chunkCount":2,"dataFragment":""})",
       "diagnostic chunk ID is invalid"},
      {"129-byte id",
       R"({"chunkId":")" + std::string(129, 'i') + R"(","chunkIndex":0,"chunkCount":2,"dataFragment":""})",
       "diagnostic chunk ID is invalid"},
      {"fragment too large",
       R"({"chunkId":"a","chunkIndex":0,"chunkCount":2,"dataFragment":")" + too_big_fragment + R"("})",
       "diagnostic chunk payload is invalid"},
      {"fragment not a string", R"({"chunkId":"a","chunkIndex":0,"chunkCount":2,"dataFragment":7})",
       "diagnostic chunk payload is invalid"},
      {"262,144-byte fragment",
       R"({"chunkId":"big","chunkIndex":0,"chunkCount":2,"dataFragment":")" + big_fragment + R"("})",
       nullptr},
      {"empty fragment", R"({"chunkId":"empty","chunkIndex":0,"chunkCount":3,"dataFragment":""})", nullptr},
  };
  // Counted from the table, so a new row needs no other change here.
  std::size_t errors = 0;
  {
    DiagnosticTrace trace = open();
    for (const auto& c : cases) trace.record_backend_diagnostic(object(c.chunk.c_str()));
    for (const auto& c : cases) errors += c.error != nullptr ? 1 : 0;
  }
  const auto lines = trace_lines(folder());
  ASSERT_EQ(lines.size(), errors) << "accepted chunks record nothing until their message is whole";
  // Moves on only for rows with an error. Advancing it for accepted rows too would pair the later
  // errors with the wrong lines.
  std::size_t line = 0;
  for (const auto& c : cases) {
    if (c.error == nullptr) continue;
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lines[line].find("event")->as_string(), "diagnostic.chunk.error");
    EXPECT_EQ(lines[line].find("source")->as_string(), "desktop");
    // An error line carries the trace's own session ID, although the chunk that caused it named
    // none.
    EXPECT_EQ(
        json::to_compact(*lines[line].find("data")),
        R"({"error":")" + std::string(c.error) + R"(","session_id":")" + std::string(kSessionId) + R"("})");
    ++line;
  }
}

TEST_F(DiagnosticTraceTest, ChunksArrivingOutOfOrderBecomeOneLine) {
  {
    DiagnosticTrace trace = open();
    // Index 1 arrives first, so its event, timestamp and IDs name the whole message, and the event
    // of the later chunk is passed over. Fragments and sequences are still put in index order: the
    // result lists 7 before 8.
    trace.record_backend_diagnostic(object(
        R"({"type":"diagnostic.trace","event":"llm.usage","timestamp":"t1","sessionId":"s1","turnId":"u1",)"
        R"("chunkId":"c","chunkIndex":1,"chunkCount":2,"backendSequence":8,"dataFragment":"\"b\":2}"})"));
    trace.record_backend_diagnostic(
        object(R"({"type":"diagnostic.trace","event":"ignored","chunkId":"c","chunkIndex":0,"chunkCount":2,)"
               R"("backendSequence":7,"dataFragment":"{\"a\":1,"})"));
    // Disagreeing counts drop the assembly.
    trace.record_backend_diagnostic(
        object(R"({"chunkId":"d","chunkIndex":0,"chunkCount":3,"dataFragment":"{"})"));
    trace.record_backend_diagnostic(
        object(R"({"chunkId":"d","chunkIndex":1,"chunkCount":2,"dataFragment":"}"})"));
    // Shows that the disagreement really cleared "d": against the old count of 3 this chunk would
    // be a second error. Instead it opens a new assembly of two, which is still waiting when the
    // trace ends and writes no line.
    trace.record_backend_diagnostic(
        object(R"({"chunkId":"d","chunkIndex":1,"chunkCount":2,"dataFragment":"}"})"));
    // Fragments that are no JSON.
    trace.record_backend_diagnostic(
        object(R"({"chunkId":"e","chunkIndex":0,"chunkCount":2,"dataFragment":"{"})"));
    trace.record_backend_diagnostic(
        object(R"({"chunkId":"e","chunkIndex":1,"chunkCount":2,"dataFragment":"x"})"));
    // A whole message: type and event go, the trace's own session id replaces the backend's.
    trace.record_backend_diagnostic(
        object(R"({"type":"diagnostic.trace","event":"x","session_id":"other","sessionId":"s2","n":1})"));
  }
  const auto lines = trace_lines(folder());
  // One joined message, two errors and one whole message. A further line would mean that the
  // unfinished "d" had left something behind.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].find("event")->as_string(), "llm.usage");
  EXPECT_EQ(lines[0].find("source")->as_string(), "backend");
  // The backend's sessionId and the trace's session_id stand side by side; neither replaces the
  // other, as their names differ.
  EXPECT_EQ(
      json::to_compact(*lines[0].find("data")),
      R"({"backendSequences":[7,8],"data":{"a":1,"b":2},"sessionId":"s1","session_id":")" +
          std::string(kSessionId) +
          R"(","timestamp":"t1","transport":{"chunk_count":2,"encoding":"json_utf8_fragments_v1"},"turnId":"u1"})");
  EXPECT_EQ(lines[1].find("data")->find("error")->as_string(),
            "diagnostic chunks disagree about their count");
  EXPECT_EQ(lines[2].find("data")->find("error")->as_string(),
            "diagnostic chunks did not contain valid JSON");
  EXPECT_EQ(lines[3].find("event")->as_string(), "x");
  // Here the backend did send a session_id, "other", and the trace's own value has overwritten it,
  // while sessionId "s2" is kept.
  EXPECT_EQ(json::to_compact(*lines[3].find("data")),
            R"({"n":1,"sessionId":"s2","session_id":")" + std::string(kSessionId) + R"("})");
}

TEST_F(DiagnosticTraceTest, AtMostEightAssembliesWaitAndThePendingOnesStillComplete) {
  {
    DiagnosticTrace trace = open();
    for (int i = 0; i < 9; ++i) {
      // Each fragment opens an array that holds its own number, such as "[3,". The joined result
      // therefore shows which assembly was completed.
      trace.record_backend_diagnostic(
          object((R"({"chunkId":"id)" + std::to_string(i) +
                  R"(","chunkIndex":0,"chunkCount":2,"dataFragment":"[)" + std::to_string(i) + R"(,"})")
                     .c_str()));
    }
    // Sent after the ninth ID was refused, to show that the refusal cost the waiting ones nothing:
    // "[3," and "0]" join to "[3,0]".
    trace.record_backend_diagnostic(
        object(R"({"event":"done","chunkId":"id3","chunkIndex":1,"chunkCount":2,"dataFragment":"0]"})"));
  }
  const auto lines = trace_lines(folder());
  // The refusal of "id8" and the completed "id3". The seven assemblies still waiting at the end
  // write nothing.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].find("data")->find("error")->as_string(),
            "too many diagnostic chunks are awaiting assembly");
  EXPECT_EQ(lines[1].find("event")->as_string(), "backend.diagnostic") << "the first chunk had no event";
  EXPECT_EQ(json::to_compact(*lines[1].find("data")->find("data")), "[3,0]");
}

TEST_F(DiagnosticTraceTest, LargeModelPayloadsGoToProviderFilesWithUniqueNames) {
  // {"blob":"..."} is 11 bytes besides the blob.
  const auto payload = [](std::size_t compact_bytes) {
    json::Value fields;
    // With 262,143 asked for, the blob gets 262,132 characters, which is the size checked below
    // for the inline record. The size asked for must be at least 11, or the subtraction wraps
    // around.
    fields.set("blob", std::string(compact_bytes - 11, 'a'));
    return fields;
  };
  {
    DiagnosticTrace trace = open();
    // The limit is the compact size: 262,143 bytes stay in the line, and 262,144 go to a file.
    // Size alone is not enough, as the tool result of 300,000 bytes stays inline.
    trace.record("llm.response", kSourceBackend, payload(262'143), false);     // 1: inline
    trace.record("llm.response", kSourceBackend, payload(262'144), false);     // 2: to a file
    trace.record("llm.request", kSourceBackend, payload(300'000), false);      // 3: to a file
    trace.record("tool.result.sent", kSourceDesktop, payload(300'000), true);  // 4: inline
  }
  auto lines = trace_lines(folder());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].find("data")->find("blob")->as_string().size(), 262'132u);
  EXPECT_NE(lines[3].find("data")->find("blob"), nullptr);
  const json::Value& summary = *lines[1].find("data");
  // Both members are present and null, because the payload had neither to give; the reopened trace
  // below supplies a sequence of 99.
  EXPECT_EQ(summary.find("backend_sequence")->is_null(), true);
  EXPECT_EQ(summary.find("turn_id")->is_null(), true);
  const json::Value& file = *summary.find("provider_payload");
  EXPECT_EQ(file.find("bytes")->as_u64(), 262'144u);
  EXPECT_EQ(file.find("mime_type")->as_string(), "application/json");
  // The name is the record's sequence number padded to six digits, then the event without its dot.
  EXPECT_EQ(file.find("relative_path")->as_string(), "provider/000002-llmresponse.json");
  EXPECT_EQ(file.find("path")->as_string(), (folder() / "provider" / "000002-llmresponse.json").string());
  const std::string stored = read_file(folder() / "provider" / "000002-llmresponse.json");
  EXPECT_EQ(stored.size(), 262'144u);
  // The hash covers the file's exact bytes, so a reader can check the stored payload against its
  // summary line.
  EXPECT_EQ(file.find("sha256")->as_string(), util::sha256_hex(stored));
  EXPECT_EQ(lines[2].find("data")->find("provider_payload")->find("relative_path")->as_string(),
            "provider/000003-llmrequest.json");
  EXPECT_EQ(testing::file_mode(folder() / "provider"), 0700u);

  // A reopened trace numbers from 1 again; its payload does not take over an older payload's file name.
  {
    DiagnosticTrace trace = open();
    // Uses up sequence 1, so the payload below gets 2 and asks for the same file name as in the
    // first trace.
    trace.record("one", kSourceDesktop, json::Value(), true);
    json::Value fields = payload(270'000);
    fields.set("backendSequence", 99);
    trace.record("llm.response", kSourceBackend, std::move(fields), false);  // 2 again
  }
  lines = trace_lines(folder());
  // Four lines from the first trace and two from this one; the payload's summary is the last.
  ASSERT_EQ(lines.size(), 6u);
  const json::Value& again = *lines[5].find("data");
  EXPECT_EQ(again.find("backend_sequence")->as_u64(), 99u);
  const std::string relative = again.find("provider_payload")->find("relative_path")->as_string();
  // The name was taken, so a "-1" is added before the extension instead of overwriting the file.
  EXPECT_EQ(relative, "provider/000002-llmresponse-1.json");
  EXPECT_EQ(read_file(folder() / relative).size(), again.find("provider_payload")->find("bytes")->as_u64());
  EXPECT_EQ(read_file(folder() / "provider" / "000002-llmresponse.json"), stored)
      << "the older file is untouched";
}

TEST_F(DiagnosticTraceTest, RecordsStillQueuedWhenTheTraceEndsReachTheDiskBeforeTheProcessExits) {
  // Forked, so that the child writes into this test's folder; it exits at once after the trace has ended.
  GTEST_FLAG_SET(death_test_style, "fast");
  // Well below the size that moves a payload to a file, so each record stays a line that can be
  // counted.
  json::Value fields;
  fields.set("blob", std::string(100'000, 'a'));
  // 64 records are no more than the queue holds, so none is dropped even if the writer has not
  // started. std::_Exit runs no destructors or exit handlers, so the lines can only have been
  // written by the end of the inner scope, and the child does not remove the temporary directory
  // the parent still reads.
  EXPECT_EXIT(
      {
        {
          DiagnosticTrace trace = open();
          for (int i = 0; i < 64; ++i) trace.record("llm.request", kSourceBackend, fields, false);
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(trace_lines(folder()).size(), 64u);
}

TEST_F(DiagnosticTraceTest, OpeningFailuresCarryTheirTexts) {
  // The temporary stream closes at the end of the statement, so a regular file stands where the
  // trace needs a directory.
  std::ofstream(*dir_ / "file") << "x";
  auto blocked = DiagnosticTrace::open_in(*dir_ / "file", kSessionId);
  ASSERT_FALSE(blocked);
  // Only the prefix is fixed; the reason given by the system follows it.
  EXPECT_TRUE(blocked.error().message.starts_with("could not create the ZO Ruda trace directory: "))
      << blocked.error().message;

  // A directory takes the place of the trace file, so the folder can be created and only opening
  // the file fails.
  fs::create_directories(folder() / "trace.jsonl");
  auto unopenable = DiagnosticTrace::open_in(*dir_ / "logs", kSessionId);
  ASSERT_FALSE(unopenable);
  EXPECT_EQ(unopenable.error().message, "could not open the ZO Ruda trace: Is a directory");

  const char* saved = std::getenv("LOCALAPPDATA");
  // Copied before the variable is removed, because the pointer from getenv may no longer be valid
  // after that.
  const std::string saved_value = saved ? saved : "";
  ::unsetenv("LOCALAPPDATA");
  // Opened without a folder, the trace has to find one from the environment, which now lacks the
  // variable.
  auto no_folder = DiagnosticTrace::open(kSessionId);
  // Restored before the fatal check, so that a failure here does not leave later tests without the
  // variable.
  if (saved) ::setenv("LOCALAPPDATA", saved_value.c_str(), 1);
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().message, "Could not resolve local application data for Nuvel");
}

}  // namespace
}  // namespace nuvel::runtime::diagnostic_trace
