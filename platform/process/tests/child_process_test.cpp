// Child processes started by absolute path and awaited on a single-threaded io_context, as the runtime's
// tools start their prompts and workers.
#include "platform/process/child_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "support/unique_fd.hpp"
#include "testing/adopted_child.hpp"
#include "testing/run_coroutine.hpp"

namespace nuvel::platform::process {
namespace {

namespace asio = boost::asio;
using runtime::test_support::run_coroutine;

// Starts the child on the executor of the awaiting coroutine, so the wait completes on the
// io_context that runs it. The options are taken by value, so the coroutine keeps its own copy of
// a braced temporary while it is suspended. A failed start is returned as this Result's error,
// which is why the tests check *status as well as status.
asio::awaitable<Result<ExitStatus>> run_to_end(SpawnOptions options) {
  auto child = ChildProcess::spawn(co_await asio::this_coro::executor, options);
  if (!child) co_return child.error();
  co_return co_await child->wait();
}

// Signal 0 delivers nothing and just checks that the id exists. A zombie still has its id, so true
// means that the child has been reaped as well as ended.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// The status is written as {signalled, value}: {false, 3} is exit code 3, and {true, SIGTERM} is
// an end by that signal.
struct ExitCase {
  std::string name;
  std::vector<std::string> arguments;  // of /bin/sh
  ExitStatus status;
};

TEST(ChildProcessTest, TheWaitReportsHowTheChildEnded) {
  const std::vector<ExitCase> cases = {
      {"exit code 0", {"-c", "exit 0"}, {false, 0}},
      {"exit code 3", {"-c", "exit 3"}, {false, 3}},
      {"killed by a signal", {"-c", "kill -TERM $$"}, {true, SIGTERM}},
      // Nothing of the runtime's standard input reaches the child: it reads end of input at once.
      {"standard input is the null device", {"-c", "read line && exit 1 || exit 7"}, {false, 7}},
  };
  for (const ExitCase& c : cases) {
    auto status = run_coroutine(run_to_end({"/bin/sh", c.arguments}));
    // An ASSERT, since the next line dereferences both levels; a child that could not be started
    // ends the test here with the case's name.
    ASSERT_TRUE(status && *status) << c.name;
    EXPECT_EQ(**status, c.status) << c.name;
  }
}

TEST(ChildProcessTest, AProgramIsStartedOnlyByAnAbsolutePath) {
  // Nothing runs this io_context: spawn returns its result directly, and the executor matters only
  // to a later wait.
  asio::io_context io;
  auto relative = ChildProcess::spawn(io.get_executor(), {"sh", {"-c", "exit 0"}});
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().message, "program path must be absolute: sh");
  // An absolute path passes the first check, so this failure comes from posix_spawn itself, whose
  // returned error code supplies the system text in the message.
  auto missing = ChildProcess::spawn(io.get_executor(), {"/nonexistent/zenity", {}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "could not start /nonexistent/zenity: No such file or directory");
}

TEST(ChildProcessTest, NoDescriptorOfTheParentIsPassedOn) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // deliberately not close-on-exec
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  // $$ is the shell's own id, so the shell looks in its own descriptor table for the number that
  // the write end has here, and exits with 1 if it is there. With no inherited descriptors asked
  // for, first_free in spawn is 3 and closefrom closes everything from 3 up.
  const std::string probe = "test -e /proc/$$/fd/" + std::to_string(write_end.get()) + " && exit 1; exit 0";
  auto status = run_coroutine(run_to_end({"/bin/sh", {"-c", probe}}));
  ASSERT_TRUE(status && *status);
  EXPECT_EQ(**status, (ExitStatus{false, 0}));
}

TEST(ChildProcessTest, AGivenEnvironmentIsTheChildsWholeEnvironment) {
  ::setenv("NUVEL_PROCESS_TEST_LEAK", "inherited", 1);
  // ${NAME+x} expands to x for a variable that is set, even to nothing, so the -z test shows that
  // the variable is absent and not merely empty.
  SpawnOptions options{"/bin/sh",
                       {"-c", R"(test "$ONLY" = given && test -z "${NUVEL_PROCESS_TEST_LEAK+x}")"}};
  options.environment = std::vector<std::string>{"ONLY=given"};
  auto given = run_coroutine(run_to_end(options));
  ASSERT_TRUE(given && *given);
  EXPECT_EQ(**given, (ExitStatus{false, 0}));
  // Without one, the child inherits this process's environment.
  auto inherited =
      run_coroutine(run_to_end({"/bin/sh", {"-c", R"(test "$NUVEL_PROCESS_TEST_LEAK" = inherited)"}}));
  ::unsetenv("NUVEL_PROCESS_TEST_LEAK");
  ASSERT_TRUE(inherited && *inherited);
  EXPECT_EQ(**inherited, (ExitStatus{false, 0}));
}

TEST(ChildProcessTest, KillEndsAPendingWait) {
  auto status = run_coroutine([]() -> asio::awaitable<Result<ExitStatus>> {
    // Named first: g++ 12 miscompiles a braced list of string literals within a co_await expression.
    const SpawnOptions sleeper{"/bin/sleep", {"3600"}};
    auto child = ChildProcess::spawn(co_await asio::this_coro::executor, sleeper);
    if (!child) co_return child.error();
    // kill sends the signal without waiting for the child to end. The wait below then completes
    // when the exit descriptor becomes readable, and reaps the child to learn the signal.
    child->kill();
    co_return co_await child->wait();
  }());
  ASSERT_TRUE(status && *status);
  EXPECT_EQ(**status, (ExitStatus{true, SIGKILL}));
}

TEST(ChildProcessTest, DroppingTheOwnerKillsAndReapsTheChild) {
  asio::io_context io;
  pid_t pid = -1;
  {
    // The inner block ends the owner's life before the last check. Its destructor kills the child
    // and blocks until it is reaped, so the id can be checked straight after the block, without
    // polling.
    auto child = ChildProcess::spawn(io.get_executor(), {"/bin/sleep", {"3600"}});
    ASSERT_TRUE(child) << child.error().message;
    pid = child->pid();
    EXPECT_FALSE(process_gone(pid));
  }
  EXPECT_TRUE(process_gone(pid)) << "killed and reaped, so not even a zombie is left";
}

TEST(ChildProcessTest, ConnectedStandardStreamsCarryLinesBothWaysAndAGoneChildFailsWrites) {
  asio::io_context io;
  // The third initializer, true, is connect_standard_io.
  const SpawnOptions echo{"/bin/sh", {"-c", "read line; echo \"got $line\"; echo noise >&2"}, true};
  auto child = ChildProcess::spawn(io.get_executor(), echo);
  ASSERT_TRUE(child) << child.error().message;
  UniqueFd stream = child->take_standard_io();
  ASSERT_TRUE(stream);
  EXPECT_FALSE(child->take_standard_io()) << "handed over once";
  ASSERT_EQ(::write(stream.get(), "ping\n", 5), 5);
  std::string answer;
  char buffer[64];
  // read returns 0 only when no copy of the child's end is open. spawn closed this process's copy
  // when it returned, so the loop ends when the shell does.
  ssize_t got = 0;
  while ((got = ::read(stream.get(), buffer, sizeof buffer)) > 0) answer.append(buffer, std::size_t(got));
  EXPECT_EQ(answer, "got ping\n") << "standard error is not on the socket";
  // The child has ended: a write fails with EPIPE instead of a signal ending this process.
  errno = 0;
  EXPECT_LT(::send(stream.get(), "x", 1, MSG_NOSIGNAL), 0);
  EXPECT_EQ(errno, EPIPE);
}

TEST(ChildProcessTest, SeparateStreamsWorkingFolderAndTheWholeGroupEndingWithTheOwner) {
  asio::io_context io;
  // The sleeper's id is printed first, then the folder, and the shell then blocks until it is sent
  // a line. The expected output is therefore like "4321\n/tmp\ngot ping\n".
  SpawnOptions options{"/bin/sh",
                       {"-c", "sleep 3600 & echo $!; pwd; echo oops >&2; read line; echo \"got $line\""}};
  options.pipe_standard_streams = true;
  options.own_session = true;
  options.working_directory = "/tmp";
  pid_t sleeper = 0;
  pid_t leader = 0;
  {
    auto child = ChildProcess::spawn(io.get_executor(), options);
    ASSERT_TRUE(child) << child.error().message;
    leader = child->pid();
    StandardPipes pipes = child->take_standard_pipes();
    ASSERT_TRUE(pipes.input && pipes.output && pipes.error);
    EXPECT_EQ(::getsid(leader), leader) << "the child leads a session of its own";
    ASSERT_EQ(::send(pipes.input.get(), "ping\n", 5, MSG_NOSIGNAL), 5);
    pipes.input.reset();
    // The background sleep holds copies of the output and error pipes, so end of input would not
    // come while it lives. Reading stops instead at the word that marks the last expected line, or
    // after 500 tries, about 5 seconds of 10 ms pauses when nothing arrives.
    const auto read_all = [](int fd) {
      std::string text;
      char buffer[256];
      for (int spins = 0; spins < 500; ++spins) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) text.append(buffer, std::size_t(got));
        if (got == 0 || text.find("got") != std::string::npos || text.find("oops") != std::string::npos)
          break;
        if (got < 0) ::usleep(10'000);  // non-blocking: nothing yet
      }
      return text;
    };
    const std::string out = read_all(pipes.output.get());
    EXPECT_NE(out.find("\n/tmp\ngot ping"), std::string::npos) << out;
    // stoi stops at the first newline, so it takes just the id from the first line.
    sleeper = std::stoi(out);
    EXPECT_EQ(read_all(pipes.error.get()), "oops\n");
    // The sleeper must still be alive here, or its end below would not show that the owner's
    // destructor caused it.
    EXPECT_FALSE(process_gone(sleeper));
  }
  // The sleeper was the leader's child: it was killed with the group (the system reaps it shortly).
  const auto ended = [](pid_t pid) {
    // The line in /proc begins like "4321 (sleep) S", so the third word is the state. No file
    // means that the process is gone; Z means that it was killed but has not been reaped yet,
    // which is not this test's doing and so counts as ended.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string number, name, state;
    return !(stat >> number >> name >> state) || state == "Z";
  };
  // Waits up to 100 times 20 ms, 2 seconds, because the sleeper is not reaped by the destructor.
  // The leader is, so it is checked without polling.
  for (int i = 0; i < 100 && !ended(sleeper); ++i) ::usleep(20'000);
  EXPECT_TRUE(ended(sleeper)) << "the group outlived its owner";
  EXPECT_TRUE(process_gone(leader));
}

TEST(ChildProcessTest, AReleasedChildOutlivesItsOwnerAndIsReapedWhenItEnds) {
  asio::io_context io;
  pid_t pid = -1;
  {
    SpawnOptions options{"/bin/sleep", {"0.3"}};
    // With a session of its own, the owner's destructor would kill the whole group; release must
    // hold that back too, not just the kill of the child.
    options.own_session = true;
    auto child = ChildProcess::spawn(io.get_executor(), options);
    ASSERT_TRUE(child) << child.error().message;
    pid = child->pid();
    child->release();
  }
  // Depends on this line being reached within the 0.3 seconds that the child sleeps.
  EXPECT_FALSE(process_gone(pid)) << "still running after its owner went";
  // The detached thread reaps the child in its own time, so the check is repeated for up to 200
  // times 10 ms, 2 seconds.
  for (int i = 0; i < 200 && !process_gone(pid); ++i) ::usleep(10'000);
  EXPECT_TRUE(process_gone(pid)) << "reaped, not left a zombie";
}

TEST(ChildProcessTest, InheritedDescriptorsBecomeTheChildsThirdAndFourthWhateverTheirNumbers) {
  // Our end is made first so that the child's end sits on a low number: 3 or 4 would be overwritten by a
  // naive move of the other into place.
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  UniqueFd ours(ends[0]);
  UniqueFd theirs(ends[1]);
  asio::io_context io;
  SpawnOptions options{"/bin/sh", {"-c", "read line <&3; echo \"got $line\" >&4"}};
  // The same socket is given twice, so the shell reads from it as 3 and writes to it as 4. With
  // two entries first_free is 5: if the socket is number 4 here, spawn first copies it to 5 or
  // above, and moving the first entry to 3 and the second to 4 overwrites no source.
  options.inherited_descriptors = {theirs.get(), theirs.get()};
  auto child = ChildProcess::spawn(io.get_executor(), options);
  ASSERT_TRUE(child) << child.error().message;
  // This copy has to be closed, or the read loop below would never see end of input after the
  // shell has ended.
  theirs.reset();
  ASSERT_EQ(::write(ours.get(), "ping\n", 5), 5);
  std::string answer;
  char buffer[64];
  ssize_t got = 0;
  while ((got = ::read(ours.get(), buffer, sizeof buffer)) > 0) answer.append(buffer, std::size_t(got));
  EXPECT_EQ(answer, "got ping\n");
}

TEST(ChildProcessTest, AChildLeadingItsOwnGroupTakesWhatItStartedWithItWhenKilled) {
  // The sleep started by the shell is not this process's own child. Once the shell is dead it has
  // to come to this process, so that wait_for_child_end can report how it ended.
  ASSERT_TRUE(testing::adopt_orphans());
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  asio::io_context io;
  // The final wait keeps the shell alive, so that it is still leading its group when the kill
  // comes.
  SpawnOptions options{"/bin/sh", {"-c", "sleep 3600 & echo $! >&3; wait"}};
  options.inherited_descriptors = {write_end.get()};
  options.own_session = true;
  auto child = ChildProcess::spawn(io.get_executor(), options);
  ASSERT_TRUE(child) << child.error().message;
  // With this copy closed, a shell that ended before starting anything gives end of input, and the
  // read below fails the test instead of blocking.
  write_end.reset();
  // Zeroed and read one byte short, so the text always ends in a null character; stol then stops
  // at the newline after the number.
  char buffer[32] = {};
  ASSERT_GT(::read(read_end.get(), buffer, sizeof buffer - 1), 0);
  const pid_t helper = static_cast<pid_t>(std::stol(buffer));
  EXPECT_EQ(::getpgid(child->pid()), child->pid());
  child->kill();
  // The wait must run on the io_context the child was started with, since the exit descriptor is
  // bound to its executor.
  auto status = runtime::test_support::run_coroutine_on(io, child->wait());
  ASSERT_TRUE(status && *status);
  EXPECT_EQ(**status, (ExitStatus{true, SIGKILL}));
  const std::optional<int> helper_end = testing::wait_for_child_end(helper, std::chrono::seconds(5));
  ASSERT_TRUE(helper_end);
  EXPECT_TRUE(WIFSIGNALED(*helper_end) && WTERMSIG(*helper_end) == SIGKILL);
}

// A prompt's owner killed outright leaves nobody to close the prompt: a child that ends with its owner's
// process is killed with it. The owner is a forked copy of this test, so that the test can kill it; the child
// it starts comes to the test once the owner is gone. Only the fork starts such a child: the process job's
// spawner thread, once started, would be missing from the copies later forks make.
TEST(ChildProcessTest, AChildThatEndsWithThisProcessEndsWhenItsOwnerIsKilled) {
  ASSERT_TRUE(testing::adopt_orphans());
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  const pid_t owner = ::fork();
  ASSERT_GE(owner, 0);
  if (owner == 0) {
    asio::io_context io;
    SpawnOptions options{"/bin/sleep", {"3600"}};
    options.ends_with_this_process = true;
    auto child = ChildProcess::spawn(io.get_executor(), options);
    // A failed start is sent as -1, so the test gets an answer and can report it instead of
    // waiting for one.
    const pid_t pid = child ? child->pid() : -1;
    [[maybe_unused]] const ssize_t written = ::write(write_end.get(), &pid, sizeof pid);
    // The copy must not leave this block: it would run on into the rest of the test, and the
    // child's destructor would kill the sleeper. Pausing here leaves the owner's death as the
    // cause of the sleeper's end.
    for (;;) ::pause();
  }
  // Leaves the owner with the only write end, so an owner that dies before writing makes the read
  // return 0 rather than block.
  write_end.reset();
  pid_t started = -1;
  ASSERT_EQ(::read(read_end.get(), &started, sizeof started), static_cast<ssize_t>(sizeof started));
  ASSERT_GT(started, 0) << "the owner could not start its child";
  ASSERT_EQ(::kill(owner, SIGKILL), 0);
  // Reaps the owner, which has certainly ended by then; from here on only the sleeper is left to
  // wait for.
  ASSERT_EQ(::waitpid(owner, nullptr, 0), owner);
  const std::optional<int> end = testing::wait_for_child_end(started, std::chrono::seconds(20));
  ASSERT_TRUE(end) << "the child outlived its killed owner";
  EXPECT_TRUE(WIFSIGNALED(*end) && WTERMSIG(*end) == SIGKILL);
}

TEST(ChildProcessTest, AChildThatEndsWithThisProcessTakesNoStreamsOfTheCaller) {
  asio::io_context io;
  // Builds options that differ from an acceptable request in one setting, so that a refusal can be
  // put down to that setting.
  const auto with = [](auto change) {
    SpawnOptions options{"/bin/true", {}};
    options.ends_with_this_process = true;
    change(options);
    return options;
  };
  // spawn_in_job refuses these before it joins the process job, so no child is started and this
  // process gets no spawner thread, which a fork in another test would lack. The descriptor in the
  // last entry only has to make the list non-empty.
  const SpawnOptions refused[] = {
      with([](SpawnOptions& o) { o.connect_standard_io = true; }),
      with([](SpawnOptions& o) { o.pipe_standard_streams = true; }),
      with([](SpawnOptions& o) { o.own_session = true; }),
      with([](SpawnOptions& o) { o.inherited_descriptors = {STDERR_FILENO}; }),
  };
  for (const SpawnOptions& options : refused) {
    auto child = ChildProcess::spawn(io.get_executor(), options);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().message,
              "a child that ends with this process has its streams on the null device only");
  }
}

}  // namespace
}  // namespace nuvel::platform::process
