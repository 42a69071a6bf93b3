#include "platform/process_job/process_job.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "testing/adopted_child.hpp"
#include "testing/temp_dir.hpp"

namespace nuvel::platform::process_job {
namespace {

using namespace std::chrono_literals;

constexpr auto kWaitLimit = 30s;

// The whole output of a pipe's read end, up to its end.
std::string read_to_end(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// Runs the shell command through the job with its standard output on a pipe; the output and exit code.
struct Ran {
  std::string output;
  int exit_code = -1;
};
Ran run_shell(const std::string& command, SpawnOptions options = {}) {
  int out[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  options.program = "/bin/sh";
  options.arguments = {"-c", command};
  options.stdout_fd = out[1];
  const Result<pid_t> pid = process_job().spawn(options);
  ::close(out[1]);
  Ran ran;
  if (!pid) {
    ADD_FAILURE() << pid.error().message;
    ::close(out[0]);
    return ran;
  }
  ran.output = read_to_end(out[0]);
  ::close(out[0]);
  int status = 0;
  EXPECT_EQ(::waitpid(*pid, &status, 0), *pid);
  ran.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}

TEST(ProcessJob, SpawningNeedsTheJob) {
  // Each test runs in a process of its own, so the job of this one is not set up yet.
  SpawnOptions options;
  options.program = "/bin/true";
  const Result<pid_t> pid = process_job().spawn(options);
  ASSERT_FALSE(pid);
  EXPECT_EQ(pid.error().message, "The Nuvel process job is not set up");
}

TEST(ProcessJob, JoiningTwiceIsFine) {
  ASSERT_TRUE(process_job().join());
  EXPECT_TRUE(process_job().join());
}

TEST(ProcessJob, TheChildGetsItsArgumentsEnvironmentFolderAndStreams) {
  ASSERT_TRUE(process_job().join());
  auto dir = testing::TempDir::create("nuvel-job").value();
  SpawnOptions options;
  options.environment = std::vector<std::string>{"GREETING=hello there", "PATH=/usr/bin:/bin"};
  options.working_directory = dir.path();
  const Ran ran = run_shell(
      R"sh(read line; printf '%s|%s|%s|[%s]' "$GREETING" "$HOME" "$(pwd)" "$line"; exit 3)sh", options);
  // HOME is not passed on: the environment is exactly the one given. Standard input is /dev/null.
  EXPECT_EQ(ran.output, "hello there||" + dir.path().string() + "|[]");
  EXPECT_EQ(ran.exit_code, 3);
}

TEST(ProcessJob, TheChildInheritsTheEnvironmentWhenNoneIsGiven) {
  ASSERT_TRUE(process_job().join());
  ::setenv("NUVEL_JOB_TEST_VALUE", "inherited", 1);
  EXPECT_EQ(run_shell(R"(printf '%s' "$NUVEL_JOB_TEST_VALUE")").output, "inherited");
}

TEST(ProcessJob, NoOtherDescriptorReachesTheChild) {
  ASSERT_TRUE(process_job().join());
  // Opened without close-on-exec, as a library might, at a number the shell itself would not use.
  const int opened = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(opened, 0);
  constexpr int kLeaky = 57;
  ASSERT_EQ(::dup2(opened, kLeaky), kLeaky);
  ::close(opened);
  const Ran ran = run_shell("if [ -e /proc/$$/fd/57 ]; then echo leaked; else echo clean; fi");
  ::close(kLeaky);
  EXPECT_EQ(ran.output, "clean\n");
}

TEST(ProcessJob, AProgramThatCannotStartIsAnError) {
  ASSERT_TRUE(process_job().join());
  for (bool detached : {false, true}) {
    SCOPED_TRACE(detached ? "detached" : "in the job");
    SpawnOptions options;
    options.program = "/nonexistent/program";
    const Result<pid_t> pid = detached ? process_job().spawn_detached(options) : process_job().spawn(options);
    ASSERT_FALSE(pid);
    EXPECT_EQ(pid.error().message, "Could not start /nonexistent/program: No such file or directory");
  }
}

// The program given by an open descriptor runs the bytes of that file, whatever its path names by then: a
// binary, and a script that begins with "#!", whose interpreter reads the script through the descriptor.
// A binary gets no descriptor beyond its standard streams; a script keeps the one it is read through.
TEST(ProcessJob, AProgramGivenByItsDescriptorRunsAsABinaryAndAsAScript) {
  ASSERT_TRUE(process_job().join());
  auto dir = testing::TempDir::create("nuvel-job-fd").value();
  const std::filesystem::path script = dir.path() / "installer.sh";
  std::ofstream(script) << "#!/bin/sh\n"
                           "printf 'script %s %s|' \"$1\" \"$2\"\n"
                           "ls /proc/$$/fd\n"
                           "exit 0\n";
  ::chmod(script.c_str(), 0700);
  struct Case {
    const char* name;
    std::filesystem::path file;
    std::vector<std::string> arguments;
    std::string output_begins;
  };
  const Case cases[] = {
      {"a #! script", script, {"/S", "/RESTART=1"}, "script /S /RESTART=1|"},
      {"a binary", "/bin/sh", {"-c", "printf 'binary|'; ls /proc/$$/fd; exit 0"}, "binary|"},
  };
  for (const Case& c : cases) {
    for (bool detached : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (detached ? ", detached" : ", in the job"));
      const int fd = ::open(c.file.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      int out[2];
      ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
      SpawnOptions options;
      options.program = "/nonexistent/by-descriptor";  // argv[0] only: the descriptor names the file
      options.arguments = c.arguments;
      options.program_fd = fd;
      options.stdout_fd = out[1];
      const Result<pid_t> pid =
          detached ? process_job().spawn_detached(options) : process_job().spawn(options);
      ::close(out[1]);
      ::close(fd);
      ASSERT_TRUE(pid) << pid.error().message;
      const std::string output = read_to_end(out[0]);
      ::close(out[0]);
      if (!detached) {
        int status = 0;
        EXPECT_EQ(::waitpid(*pid, &status, 0), *pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      }
      ASSERT_TRUE(output.starts_with(c.output_begins)) << output;
      // The shell's own descriptors: a binary has its standard streams alone; a script also the one its
      // interpreter reads it from, at the number the caller gave.
      std::istringstream listed(output.substr(c.output_begins.size()));
      std::set<int> fds;
      for (int number = 0; listed >> number;) fds.insert(number);
      if (c.file == script) {
        EXPECT_EQ(fds.count(fd), 1u) << output;
      } else {
        EXPECT_EQ(fds, (std::set<int>{0, 1, 2})) << output;
      }
    }
  }
}

// A process that joins the job, starts `/bin/sleep 1000` in or outside it and reports the pid; it is then
// killed with SIGKILL, as a crash or the task manager would end the program.
pid_t start_holder_and_kill_it(bool detached) {
  int report[2];
  EXPECT_EQ(::pipe(report), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    ::close(report[0]);
    if (!process_job().join()) ::_exit(10);
    SpawnOptions options;
    options.program = "/bin/sleep";
    options.arguments = {"1000"};
    const Result<pid_t> pid = detached ? process_job().spawn_detached(options) : process_job().spawn(options);
    if (!pid) ::_exit(11);
    const pid_t child = *pid;
    if (::write(report[1], &child, sizeof child) != sizeof child) ::_exit(12);
    for (;;) ::pause();
  }
  ::close(report[1]);
  pid_t child = -1;
  EXPECT_EQ(::read(report[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  ::close(report[0]);
  ::kill(holder, SIGKILL);
  int status = 0;
  EXPECT_EQ(::waitpid(holder, &status, 0), holder);
  EXPECT_TRUE(WIFSIGNALED(status));
  return child;
}

TEST(ProcessJob, AChildInTheJobEndsWhenTheProgramIsKilled) {
  // The orphaned child comes to this process, which can then see how it ended.
  ASSERT_TRUE(testing::adopt_orphans());
  const pid_t child = start_holder_and_kill_it(false);
  ASSERT_GT(child, 0);
  const std::optional<int> status = testing::wait_for_child_end(child, kWaitLimit);
  ASSERT_TRUE(status) << "the child outlived the program";
  EXPECT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(WTERMSIG(*status), SIGKILL);
}

TEST(ProcessJob, ADetachedChildOutlivesTheProgramInASessionOfItsOwn) {
  ASSERT_TRUE(testing::adopt_orphans());
  const pid_t child = start_holder_and_kill_it(true);
  ASSERT_GT(child, 0);
  // Still running after the program's death; nothing has reaped it.
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0);
  // In a session of its own, not the one of the program or of this test.
  EXPECT_NE(::getsid(child), ::getsid(0));
  ::kill(child, SIGKILL);
  const std::optional<int> ended = testing::wait_for_child_end(child, kWaitLimit);
  ASSERT_TRUE(ended);
  EXPECT_EQ(WTERMSIG(*ended), SIGKILL);
}

TEST(ProcessJob, SystemErrorsNameTheirCode) {
  EXPECT_EQ(format_system_error("Could not create Nuvel process job", 11),
            "Could not create Nuvel process job (system error 11)");
}

}  // namespace
}  // namespace nuvel::platform::process_job
