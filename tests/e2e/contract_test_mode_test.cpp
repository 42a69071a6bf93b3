// nuvel-runtime in its control-channel contract-test mode, driven through its real standard streams: the
// lines it writes, its exit code and the log file it leaves.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "runtime_e2e_support.hpp"
#include "testing/build_paths.hpp"
#include "testing/child_process.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_files.hpp"

namespace nuvel::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildOptions;
using testing::ChildProcess;
using testing::ExitStatus;
using testing::TempDir;

const std::string kPingId = "0123456789abcdef0123456789abcdef";
const std::string kShutdownId = "fedcba9876543210fedcba9876543210";
const std::string kStartId = "00000000000000000000000000000abc";

// `command` is pasted in as raw JSON, so it must already be a well-formed object; `request_id`
// goes between quotes without escaping. The closing line feed is what ends the command for the
// runtime.
std::string command_line_with_id(const std::string& request_id, const std::string& command) {
  return R"({"schemaVersion":3,"requestId":")" + request_id + R"(","command":)" + command + "}\n";
}

// Built while the program starts, in the order of definition in this file, so the ids above have
// to stay above the lines that use them.
const std::string kPing = command_line_with_id(kPingId, R"({"type":"ping"})");
const std::string kShutdown =
    command_line_with_id(kShutdownId, R"({"type":"shutdown","reason":"contract_done"})");

// The comparison is with the whole text, so the order of the members and the list of capabilities
// are pinned too. The `pid` has to be that of the started child.
std::string ready_line(pid_t pid) {
  return R"({"schemaVersion":3,"sequence":1,"event":{"type":"ready","pid":)" + std::to_string(pid) +
         R"(,"capabilities":["lifecycle","contract_test"]}})";
}

std::string ack_line(int sequence, const std::string& request_id) {
  return R"({"schemaVersion":3,"sequence":)" + std::to_string(sequence) +
         R"(,"event":{"type":"ack","requestId":")" + request_id + R"("}})";
}

std::string stopped_line(int sequence, const std::string& reason) {
  return R"({"schemaVersion":3,"sequence":)" + std::to_string(sequence) +
         R"(,"event":{"type":"stopped","reason":")" + reason + R"("}})";
}

using nuvel::testing::read_file;

// A ping line padded with blanks before its line feed to `bytes` in all.
std::string ping_of_length(std::size_t bytes) {
  // `bytes` must be at least the length of kPing, or the unsigned subtraction below wraps round.
  // kPing has 93 bytes: for 65536 the line keeps 92, gains 65536 - 1 - 92 = 65443 blanks and gets
  // its line feed back.
  std::string line = kPing.substr(0, kPing.size() - 1);
  line.append(bytes - 1 - line.size(), ' ');
  return line + "\n";
}

// Each test begins with a running child whose `ready` line, sequence 1, has been read, so the
// first answer a test sees has sequence 2. A test sends lines, compares the answers one by one and
// calls finish(), after which the log can be read.
class ContractTestModeTest : public ::testing::Test {
 protected:
  void SetUp() override { start_runtime(); }

  // A fresh runtime with its own application folders, past its `ready` line.
  void start_runtime() {
    // On a repeated call the earlier child is let go before its folders are replaced.
    child_.reset();
    auto dir = TempDir::create("nuvel-e2e-contract");
    ASSERT_TRUE(dir) << dir.error().message;
    dir_.emplace(std::move(*dir));
    log_file_ = *dir_ / "local" / "Nuvel" / "logs" / "nuvel-overlay.log";

    ChildOptions options;
    options.program = fs::path(::nuvel::testing::build_paths::kBinDir) / "nuvel-runtime";
    options.arguments = {"--control-contract-test"};
    options.environment["LOCALAPPDATA"] = (*dir_ / "local").string();
    options.environment["APPDATA"] = (*dir_ / "roaming").string();
    // nullopt takes the variable out of the child's environment, so a value set in the shell that
    // runs the tests has no influence.
    options.environment["NUVEL_RUNTIME_HANDOFF_PATH"] = std::nullopt;
    options.environment["NUVEL_LOG_LEVEL"] = std::nullopt;
    auto child = ChildProcess::start(options);
    ASSERT_TRUE(child) << child.error().message;
    child_.emplace(std::move(*child));
    // This uses up sequence 1. A failed assertion here during SetUp keeps the test's body from
    // running.
    ASSERT_EQ(next_line(), ready_line(child_->pid()));
  }

  // A timeout or the end of the stream becomes a text that equals no expected line, so the
  // comparison fails and shows it.
  std::string next_line() { return child_->read_line(kTimeout).value_or("<no line>"); }

  void send(const std::string& bytes) {
    auto written = child_->write_stdin(bytes);
    ASSERT_TRUE(written) << written.error().message;
  }

  // Nothing more on standard output, then the exit.
  std::optional<ExitStatus> finish() {
    // An EXPECT, so the exit status is still collected and compared when unexpected output turns
    // up.
    EXPECT_EQ(child_->read_to_end(kTimeout), std::optional<std::string>(""));
    return child_->wait_exit(kTimeout);
  }

  void expect_failure_logged(const std::string& error) {
    // Call this after the exit has been seen, when the process can add nothing more. The search
    // leaves open what precedes the level in the log line, while the line feed pins the end of the
    // message.
    const std::string log = read_file(log_file_);
    EXPECT_NE(log.find(" ERROR nuvel_runtime::control_loop - runtime failed: " + error + "\n"),
              std::string::npos)
        << log;
  }

  std::optional<TempDir> dir_;
  fs::path log_file_;
  std::optional<ChildProcess> child_;
};

TEST_F(ContractTestModeTest, PingAndShutdownAreAcknowledgedAndStopTheRuntime) {
  // Both commands go out in one write, so the runtime has to split them at the line feed and
  // answer them in order.
  send(kPing + kShutdown);
  EXPECT_EQ(next_line(), ack_line(2, kPingId));
  EXPECT_EQ(next_line(), ack_line(3, kShutdownId));
  EXPECT_EQ(next_line(), stopped_line(4, "contract_done"));
  EXPECT_EQ(finish(), ExitStatus::exited(0));
}

// A ping's further members are skipped whatever well-formed value they hold: nested past the reader's
// nesting limit, or a number too large for a float.
TEST_F(ContractTestModeTest, APingsFurtherMembersAreSkippedWhateverTheyHold) {
  send(command_line_with_id(kPingId,
                            R"({"type":"ping","x":)" + std::string(200, '[') + std::string(200, ']') + "}"));
  EXPECT_EQ(next_line(), ack_line(2, kPingId));
  send(command_line_with_id(kPingId, R"({"type":"ping","x":1e400})"));
  EXPECT_EQ(next_line(), ack_line(3, kPingId));
  send(kShutdown);
  EXPECT_EQ(next_line(), ack_line(4, kShutdownId));
  EXPECT_EQ(next_line(), stopped_line(5, "contract_done"));
  EXPECT_EQ(finish(), ExitStatus::exited(0));
}

TEST_F(ContractTestModeTest, CommandsThatNeedAnAgentAreRefusedAndTheRuntimeKeepsWaiting) {
  // The refusal carries the id of the command and takes sequence 2; the ping's ack with 3 then
  // shows that the runtime still reads.
  send(command_line_with_id(kStartId, R"({"type":"start_session"})"));
  EXPECT_EQ(next_line(), R"({"schemaVersion":3,"sequence":2,"event":{"type":"error","requestId":")" +
                             kStartId + R"(","code":"unsupported_in_contract_test","retryable":false}})");
  send(kPing);
  EXPECT_EQ(next_line(), ack_line(3, kPingId));
  send(kShutdown);
  EXPECT_EQ(next_line(), ack_line(4, kShutdownId));
  EXPECT_EQ(next_line(), stopped_line(5, "contract_done"));
  EXPECT_EQ(finish(), ExitStatus::exited(0));
}

TEST_F(ContractTestModeTest, FiveSilentSecondsEndTheRuntimeWithAnError) {
  // nullopt means that the process has not exited yet. finish() then waits out the rest, about
  // three seconds.
  EXPECT_EQ(child_->wait_exit(2s), std::nullopt) << "still waiting well within the five seconds";
  EXPECT_EQ(finish(), ExitStatus::exited(kExitControllerFailed));
  expect_failure_logged("control contract test timed out");
}

TEST_F(ContractTestModeTest, InputThatEndsOrCannotBeAcceptedEndsTheRuntimeWithAnError) {
  // `close_input` tells whether the end of the input is part of the case. Where it is false, the
  // line alone has to end the runtime while its input stays open. The unterminated ping is valid
  // JSON, yet it counts as an invalid message and not as a plain end of input.
  const struct {
    const char* name;
    std::string input;
    bool close_input;
    const char* error;
  } cases[] = {
      {"closed standard input", "", true, "control input closed before shutdown"},
      {"a line that is no command", "ping\n", false, "invalid control message in contract test"},
      {"a line ended without a line feed", kPing.substr(0, kPing.size() - 1), true,
       "invalid control message in contract test"},
      {"a line of 65,537 bytes with its line feed", ping_of_length(65537), false,
       "invalid control message in contract test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp already started the runtime for the first case, and each case ends its process, so the
    // later ones need a new one with a new log.
    if (&c != &cases[0]) start_runtime();
    if (!c.input.empty()) send(c.input);
    if (c.close_input) child_->close_stdin();
    // finish() expects no more output, so these failures show in the exit code and the log,
    // without an `error` or `stopped` event.
    EXPECT_EQ(finish(), ExitStatus::exited(kExitControllerFailed));
    expect_failure_logged(c.error);
  }
}

TEST_F(ContractTestModeTest, ALineOf65536BytesWithItsLineFeedIsDecoded) {
  // The longest line accepted, with the line feed counted; one byte more is refused in the test
  // above.
  const std::string line = ping_of_length(65536);
  ASSERT_EQ(line.size(), 65536u);
  send(line);
  EXPECT_EQ(next_line(), ack_line(2, kPingId));
  send(kShutdown);
  EXPECT_EQ(next_line(), ack_line(3, kShutdownId));
  EXPECT_EQ(next_line(), stopped_line(4, "contract_done"));
  EXPECT_EQ(finish(), ExitStatus::exited(0));
}

}  // namespace
}  // namespace nuvel::e2e
