/*
 * These tests run small system programs such as cat, printf, env and sleep through ChildProcess
 * and compare what comes back with what those programs are known to do. Each test starts a child
 * from ChildOptions, moves data through its pipes with the write and read calls, and then collects
 * an ExitStatus with wait_exit. A read that gives no value is told apart by the stop reason read
 * right after it: timeout, end of stream, too long or failed. The programs are named by absolute
 * path, so a system that keeps them elsewhere fails at start.
 */
#include "testing/child_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

namespace nuvel::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kTimeout = 10s;

ChildOptions program(const char* path, std::vector<std::string> arguments = {}) {
  ChildOptions options;
  options.program = path;
  options.arguments = std::move(arguments);
  return options;
}

TEST(ChildProcess, EchoesLinesThroughThePipesAndSeesEndOfOutput) {
  auto child = ChildProcess::start(program("/bin/cat"));
  ASSERT_TRUE(child) << child.error().message;
  ASSERT_TRUE(child->write_stdin("first\nsecond\r\n"));
  EXPECT_EQ(child->read_line(kTimeout), "first");
  EXPECT_EQ(child->read_line(kTimeout), "second\r");

  // cat has echoed both lines and waits for more input, so this read has nothing to return and
  // runs into its short limit. The pipe is still open, which is why the reason is timeout and not
  // end_of_stream.
  EXPECT_EQ(child->read_line(50ms), std::nullopt);
  EXPECT_EQ(child->stdout_stop(), ReadStop::timeout);

  ASSERT_TRUE(child->write_stdin("tail without newline"));
  // Closing the input is what makes cat exit; without it the next read would wait for the whole
  // kTimeout.
  child->close_stdin();
  EXPECT_EQ(child->read_line(kTimeout), std::nullopt);
  EXPECT_EQ(child->stdout_stop(), ReadStop::end_of_stream);
  // read_line gave nothing for the unfinished line but kept its bytes, so they are still here to
  // be read.
  EXPECT_EQ(child->read_to_end(kTimeout), "tail without newline");
  EXPECT_EQ(child->wait_exit(kTimeout), ExitStatus::exited(0));
}

TEST(ChildProcess, PassesArgumentsVerbatimWithoutAShell) {
  // A shell would split the first value at the semicolon and expand $HOME; printf must receive
  // both as they are written.
  auto child = ChildProcess::start(program("/usr/bin/printf", {"%s|%s\n", "a b; echo injected", "$HOME"}));
  ASSERT_TRUE(child) << child.error().message;
  EXPECT_EQ(child->read_to_end(kTimeout), "a b; echo injected|$HOME\n");
  EXPECT_EQ(child->wait_exit(kTimeout), ExitStatus::exited(0));
}

TEST(ChildProcess, SetsAndRemovesEnvironmentVariablesOfACopy) {
  ::setenv("NUVEL_CHILD_TEST_INHERITED", "kept", 1);
  ::setenv("NUVEL_CHILD_TEST_REMOVED", "gone", 1);
  auto options = program("/usr/bin/env");
  options.environment["NUVEL_CHILD_TEST_SET"] = "value with = sign";
  options.environment["NUVEL_CHILD_TEST_REMOVED"] = std::nullopt;
  auto child = ChildProcess::start(options);
  ASSERT_TRUE(child) << child.error().message;
  const std::string environment = child->read_to_end(kTimeout).value_or("");
  // The leading newline ties the match to the start of an entry, so a longer name that ends the
  // same way cannot match.
  EXPECT_NE(environment.find("\nNUVEL_CHILD_TEST_INHERITED=kept\n"), std::string::npos);
  EXPECT_NE(environment.find("\nNUVEL_CHILD_TEST_SET=value with = sign\n"), std::string::npos);
  EXPECT_EQ(environment.find("NUVEL_CHILD_TEST_REMOVED"), std::string::npos);
  EXPECT_STREQ(std::getenv("NUVEL_CHILD_TEST_REMOVED"), "gone") << "the test's own environment is untouched";
}

TEST(ChildProcess, ReportsExitCodesAndSignals) {
  auto failing = ChildProcess::start(program("/bin/false"));
  ASSERT_TRUE(failing);
  EXPECT_EQ(failing->wait_exit(kTimeout), ExitStatus::exited(1));
  // A child can be reaped once, so the second call has to answer from the remembered status, even
  // with no time to wait.
  EXPECT_EQ(failing->wait_exit(0ms), ExitStatus::exited(1)) << "the status stays known";

  auto sleeping = ChildProcess::start(program("/bin/sleep", {"60"}));
  ASSERT_TRUE(sleeping);
  EXPECT_EQ(sleeping->wait_exit(20ms), std::nullopt);
  sleeping->send_signal(SIGTERM);
  EXPECT_EQ(sleeping->wait_exit(kTimeout), ExitStatus::killed_by(SIGTERM));
}

TEST(ChildProcess, AChildReapedElsewhereCountsAsEndedHowBeingUnknown) {
  auto child = ChildProcess::start(program("/bin/true"));
  ASSERT_TRUE(child);
  int status = 0;
  // Reaping the child here takes its status away from wait_exit, which must then report exited(-1)
  // instead of waiting until the timeout.
  ASSERT_EQ(::waitpid(child->pid(), &status, 0), child->pid());
  EXPECT_EQ(child->wait_exit(kTimeout), ExitStatus::exited(-1));
}

TEST(ChildProcess, CapturesStandardErrorOnlyWhenAsked) {
  auto options = program("/bin/ls", {"/nonexistent-nuvel-path"});
  options.capture_stderr = true;
  auto captured = ChildProcess::start(options);
  ASSERT_TRUE(captured);
  EXPECT_NE(captured->read_stderr_to_end(kTimeout).value_or("").find("nonexistent-nuvel-path"),
            std::string::npos);

  auto discarded = ChildProcess::start(program("/bin/ls", {"/nonexistent-nuvel-path"}));
  ASSERT_TRUE(discarded);
  // Without capture there is no stream to read, which is a failure with no value, unlike a
  // captured stream that was empty.
  EXPECT_EQ(discarded->read_stderr_to_end(kTimeout), std::nullopt);
  EXPECT_EQ(discarded->stderr_stop(), ReadStop::failed);
  EXPECT_EQ(discarded->read_to_end(kTimeout), "");
}

TEST(ChildProcess, RefusesALineLongerThanItsCap) {
  auto options = program("/bin/cat");
  options.max_line_bytes = 8;
  auto child = ChildProcess::start(options);
  ASSERT_TRUE(child);
  // The cap counts the newline: "1234567\n" is exactly 8 bytes and passes, while the 9 digits of
  // the second line exceed it before their newline comes.
  ASSERT_TRUE(child->write_stdin("1234567\n123456789\n"));
  EXPECT_EQ(child->read_line(kTimeout), "1234567") << "8 bytes with the newline fit";
  EXPECT_EQ(child->read_line(kTimeout), std::nullopt);
  EXPECT_EQ(child->stdout_stop(), ReadStop::too_long);
}

TEST(ChildProcess, WritingToAnEndedChildIsAnErrorNotASignal) {
  auto child = ChildProcess::start(program("/bin/true"));
  ASSERT_TRUE(child);
  ASSERT_EQ(child->wait_exit(kTimeout), ExitStatus::exited(0));
  // The child has exited, so nobody reads the pipe and the write ends in EPIPE. SIGPIPE would by
  // default end the whole test program, so reaching the next line already shows that it was kept
  // away.
  const auto written = child->write_stdin(std::string(1 << 20, 'x'));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "write to standard input: Broken pipe");
}

TEST(ChildProcess, MissingProgramIsAStartError) {
  auto child = ChildProcess::start(program("/nonexistent/nuvel-program"));
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().message, "posix_spawn /nonexistent/nuvel-program: No such file or directory");
}

TEST(ChildProcess, KillsARunningChildWhenDestroyed) {
  pid_t pid = 0;
  {
    auto child = ChildProcess::start(program("/bin/sleep", {"60"}));
    ASSERT_TRUE(child);
    pid = child->pid();
  }
  // Signal 0 delivers nothing and just checks that the process exists. A killed child that nobody
  // reaped would still be found as a zombie, so -1 shows both steps were done.
  EXPECT_EQ(::kill(pid, 0), -1) << "the child was killed and reaped";
}

}  // namespace
}  // namespace nuvel::testing
