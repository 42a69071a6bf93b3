#include "platform/process/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <system_error>
#include <utility>

extern char** environ;

namespace nuvel::platform::process {
namespace {

namespace asio = boost::asio;

std::string system_text(int error_number) { return std::system_category().message(error_number); }

ExitStatus decode(int status) {
  if (WIFSIGNALED(status)) return ExitStatus{true, WTERMSIG(status)};
  return ExitStatus{false, WEXITSTATUS(status)};
}

// Closes the spawn attributes and file actions whatever way the start ends.
struct SpawnSetup {
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
};

}  // namespace

struct ChildProcess::State {
  State(const asio::any_io_executor& executor, pid_t child, int pidfd)
      : pid(child), exit_fd(executor, pidfd) {}

  ~State() {
    if (exit_status) return;
    ::kill(pid, SIGKILL);
    reap(true);
  }

  void reap(bool block) {
    if (exit_status) return;
    int status = 0;
    pid_t result;
    do {
      result = ::waitpid(pid, &status, block ? 0 : WNOHANG);
    } while (result < 0 && errno == EINTR);
    if (result == pid) exit_status = decode(status);
    // Someone else reaped it (a process-wide SIGCHLD disposition): it has ended, how is not known.
    if (result < 0 && errno == ECHILD) exit_status = ExitStatus{false, -1};
  }

  pid_t pid;
  // Readable once the child has ended (a pidfd); it lets the wait be an ordinary asynchronous wait.
  asio::posix::stream_descriptor exit_fd;
  std::optional<ExitStatus> exit_status;
  UniqueFd standard_io;
};

Result<ChildProcess> ChildProcess::spawn(const asio::any_io_executor& executor, const SpawnOptions& options) {
  if (!options.program.is_absolute())
    return fail("program path must be absolute: " + options.program.string());

  UniqueFd ours;
  UniqueFd theirs;
  if (options.connect_standard_io) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
      return fail("could not start " + options.program.string() + ": " + system_text(errno));
    ours.reset(ends[0]);
    theirs.reset(ends[1]);
  }

  SpawnSetup setup;
  for (int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (theirs && stream != STDERR_FILENO) {
      // dup2 clears close-on-exec on the copy; the original closes with closefrom below.
      posix_spawn_file_actions_adddup2(&setup.actions, theirs.get(), stream);
      continue;
    }
    posix_spawn_file_actions_addopen(&setup.actions, stream, "/dev/null",
                                     stream == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
  }
  // Sockets and pipes of the runtime are none of the child's business, whether or not they were opened
  // close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
  // The child starts with no blocked signals and the default SIGPIPE action, whatever the calling thread set.
  sigset_t no_signals;
  sigemptyset(&no_signals);
  posix_spawnattr_setsigmask(&setup.attributes, &no_signals);
  sigset_t default_signals;
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  posix_spawnattr_setsigdefault(&setup.attributes, &default_signals);
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> texts;
  texts.push_back(options.program.string());
  texts.insert(texts.end(), options.arguments.begin(), options.arguments.end());
  std::vector<char*> argv;
  for (std::string& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);

  std::vector<std::string> entries;
  std::vector<char*> envp;
  if (options.environment) {
    entries = *options.environment;
    for (std::string& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  char** const child_environment = options.environment ? envp.data() : environ;
  const int error = ::posix_spawn(&pid, options.program.c_str(), &setup.actions, &setup.attributes,
                                  argv.data(), child_environment);
  if (error != 0) return fail("could not start " + options.program.string() + ": " + system_text(error));

  // The child cannot be reaped (nor its id reused) before this, so the descriptor names this child.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    const int open_error = errno;
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail("could not start " + options.program.string() + ": " + system_text(open_error));
  }
  auto state = std::make_unique<State>(executor, pid, pidfd);
  state->standard_io = std::move(ours);
  return ChildProcess(std::move(state));
}

ChildProcess::ChildProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() = default;

pid_t ChildProcess::pid() const { return state_->pid; }

std::optional<ExitStatus> ChildProcess::exit_status() const { return state_->exit_status; }

asio::awaitable<Result<ExitStatus>> ChildProcess::wait() {
  while (!state_->exit_status) {
    auto [error] = co_await state_->exit_fd.async_wait(asio::posix::stream_descriptor::wait_read,
                                                       asio::as_tuple(asio::use_awaitable));
    if (error == asio::error::operation_aborted) co_return fail("the wait for the child was cancelled");
    if (error) co_return fail("could not wait for the child: " + error.message());
    state_->reap(false);
  }
  co_return *state_->exit_status;
}

UniqueFd ChildProcess::take_standard_io() { return std::move(state_->standard_io); }

void ChildProcess::kill() {
  state_->reap(false);
  if (!state_->exit_status) ::kill(state_->pid, SIGKILL);
}

}  // namespace nuvel::platform::process
