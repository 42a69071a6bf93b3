#include "testing/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include "support/posix_io.hpp"
#include "support/unique_fd.hpp"

extern char** environ;

namespace nuvel::testing {
namespace {

using Clock = std::chrono::steady_clock;

// How often wait_exit looks again while the child still runs.
constexpr std::chrono::milliseconds kExitPollInterval{2};
constexpr std::size_t kReadChunkBytes = 65536;

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

// Blocks SIGPIPE on the calling thread for its lifetime and swallows one raised meanwhile, so that a write
// to a closed pipe shows up as EPIPE only.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&sigpipe_);
    sigaddset(&sigpipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &sigpipe_, &previous_);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeGuard() {
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        const timespec no_wait{};
        sigtimedwait(&sigpipe_, nullptr, &no_wait);
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t sigpipe_;
  sigset_t previous_;
  bool was_pending_ = false;
};

// One output stream of the child: a non-blocking pipe end and the bytes read but not yet returned.
class OutputStream {
 public:
  OutputStream() = default;
  explicit OutputStream(UniqueFd fd) : fd_(std::move(fd)) {}

  std::optional<std::string> read_line(Clock::time_point deadline, std::size_t max_line_bytes) {
    if (!fd_ && !at_eof_) return stopped(ReadStop::failed);
    for (;;) {
      const std::size_t newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        if (newline + 1 > max_line_bytes) return stopped(ReadStop::too_long);
        std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        stop_ = ReadStop::none;
        return line;
      }
      if (buffer_.size() >= max_line_bytes) return stopped(ReadStop::too_long);
      if (at_eof_) return stopped(ReadStop::end_of_stream);
      if (const ReadStop stop = fill(deadline); stop != ReadStop::none) return stopped(stop);
    }
  }

  std::optional<std::string> read_to_end(Clock::time_point deadline) {
    if (!fd_ && !at_eof_) return stopped(ReadStop::failed);
    while (!at_eof_) {
      if (buffer_.size() > kMaxCapturedBytes) return stopped(ReadStop::too_long);
      if (const ReadStop stop = fill(deadline); stop != ReadStop::none) return stopped(stop);
    }
    if (buffer_.size() > kMaxCapturedBytes) return stopped(ReadStop::too_long);
    stop_ = ReadStop::none;
    return std::exchange(buffer_, {});
  }

  ReadStop stop() const { return stop_; }

 private:
  std::nullopt_t stopped(ReadStop stop) {
    stop_ = stop;
    return std::nullopt;
  }

  // Waits until bytes or the end arrive, then takes what is there. ReadStop::none when something changed.
  ReadStop fill(Clock::time_point deadline) {
    pollfd entry{fd_.get(), POLLIN, 0};
    const int ready = ::poll(&entry, 1, remaining_ms(deadline));
    if (ready < 0) return errno == EINTR ? ReadStop::none : ReadStop::failed;
    if (ready == 0) return ReadStop::timeout;
    char chunk[kReadChunkBytes];
    const ssize_t got = ::read(fd_.get(), chunk, sizeof chunk);
    if (got < 0) return (errno == EAGAIN || errno == EINTR) ? ReadStop::none : ReadStop::failed;
    if (got == 0) {
      at_eof_ = true;
      fd_.reset();
      return ReadStop::none;
    }
    buffer_.append(chunk, static_cast<std::size_t>(got));
    return ReadStop::none;
  }

  UniqueFd fd_;
  std::string buffer_;
  bool at_eof_ = false;
  ReadStop stop_ = ReadStop::none;
};

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

Result<Pipe> make_pipe() {
  int fds[2];
  // Close-on-exec, so that no other child started meanwhile keeps an end open and hides end of input.
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail("pipe: " + util::system_error_text(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

std::vector<std::string> build_environment(const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string name(text.substr(0, text.find('=')));
    if (changes.find(name) == changes.end()) entries.emplace_back(text);
  }
  for (const auto& [name, value] : changes) {
    if (value) entries.push_back(name + "=" + *value);
  }
  return entries;
}

std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

ExitStatus decode_wait_status(int status) {
  if (WIFSIGNALED(status)) return ExitStatus::killed_by(WTERMSIG(status));
  return ExitStatus::exited(WEXITSTATUS(status));
}

}  // namespace

struct ChildProcess::State {
  pid_t pid = -1;
  std::optional<ExitStatus> exit_status;
  UniqueFd stdin_fd;
  OutputStream stdout_stream;
  OutputStream stderr_stream;
  std::size_t max_line_bytes = kDefaultMaxLineBytes;

  // Reaps the child if it has ended; with `block` waits for it.
  void reap(bool block) {
    if (exit_status || pid <= 0) return;
    int status = 0;
    pid_t result;
    do {
      result = ::waitpid(pid, &status, block ? 0 : WNOHANG);
    } while (result < 0 && errno == EINTR);
    if (result == pid) exit_status = decode_wait_status(status);
  }

  ~State() {
    if (pid > 0 && !exit_status) {
      ::kill(pid, SIGKILL);
      reap(true);
    }
  }
};

Result<ChildProcess> ChildProcess::start(const ChildOptions& options) {
  auto input = make_pipe();
  if (!input) return input.error();
  auto output = make_pipe();
  if (!output) return output.error();
  std::optional<Pipe> error_pipe;
  if (options.capture_stderr) {
    auto made = make_pipe();
    if (!made) return made.error();
    error_pipe = std::move(*made);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input->read_end.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output->write_end.get(), STDOUT_FILENO);
  if (error_pipe) {
    posix_spawn_file_actions_adddup2(&actions, error_pipe->write_end.get(), STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  for (const int stream : options.closed_streams) posix_spawn_file_actions_addclose(&actions, stream);

  // The child starts with no blocked signals and the default SIGPIPE action, whatever the test runner set.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t no_signals;
  sigemptyset(&no_signals);
  posix_spawnattr_setsigmask(&attributes, &no_signals);
  sigset_t default_signals;
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &default_signals);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_texts;
  argv_texts.push_back(options.program.string());
  argv_texts.insert(argv_texts.end(), options.arguments.begin(), options.arguments.end());
  std::vector<std::string> env_texts = build_environment(options.environment);
  std::vector<char*> argv = pointers_to(argv_texts);
  std::vector<char*> envp = pointers_to(env_texts);

  pid_t pid = -1;
  const int spawn_error =
      ::posix_spawn(&pid, options.program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawn_error != 0)
    return fail("posix_spawn " + options.program.string() + ": " + util::system_error_text(spawn_error));

  auto state = std::make_unique<State>();
  state->pid = pid;
  state->max_line_bytes = options.max_line_bytes;
  state->stdin_fd = std::move(input->write_end);
  ::fcntl(output->read_end.get(), F_SETFL, O_NONBLOCK);
  state->stdout_stream = OutputStream(std::move(output->read_end));
  if (error_pipe) {
    ::fcntl(error_pipe->read_end.get(), F_SETFL, O_NONBLOCK);
    state->stderr_stream = OutputStream(std::move(error_pipe->read_end));
  }
  // The child's ends of the pipes close here, when `input`, `output` and `error_pipe` go away.
  return ChildProcess(std::move(state));
}

ChildProcess::ChildProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() = default;

pid_t ChildProcess::pid() const { return state_->pid; }

Result<void> ChildProcess::write_stdin(std::string_view bytes, std::chrono::milliseconds timeout) {
  if (!state_->stdin_fd) return fail("standard input is closed");
  const int fd = state_->stdin_fd.get();
  const auto deadline = Clock::now() + timeout;
  SigpipeGuard sigpipe_guard;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return fail("write to standard input: " + util::system_error_text(errno));
    pollfd entry{fd, POLLOUT, 0};
    const int ready = ::poll(&entry, 1, remaining_ms(deadline));
    if (ready == 0) return fail("write to standard input: timed out");
    if (ready < 0 && errno != EINTR)
      return fail("write to standard input: " + util::system_error_text(errno));
  }
  return {};
}

void ChildProcess::close_stdin() { state_->stdin_fd.reset(); }

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
  return state_->stdout_stream.read_line(Clock::now() + timeout, state_->max_line_bytes);
}

std::optional<std::string> ChildProcess::read_to_end(std::chrono::milliseconds timeout) {
  return state_->stdout_stream.read_to_end(Clock::now() + timeout);
}

ReadStop ChildProcess::stdout_stop() const { return state_->stdout_stream.stop(); }

std::optional<std::string> ChildProcess::read_stderr_line(std::chrono::milliseconds timeout) {
  return state_->stderr_stream.read_line(Clock::now() + timeout, state_->max_line_bytes);
}

std::optional<std::string> ChildProcess::read_stderr_to_end(std::chrono::milliseconds timeout) {
  return state_->stderr_stream.read_to_end(Clock::now() + timeout);
}

ReadStop ChildProcess::stderr_stop() const { return state_->stderr_stream.stop(); }

std::optional<ExitStatus> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    state_->reap(false);
    if (state_->exit_status || Clock::now() >= deadline) return state_->exit_status;
    std::this_thread::sleep_for(kExitPollInterval);
  }
}

void ChildProcess::send_signal(int signal) {
  state_->reap(false);
  if (!state_->exit_status && state_->pid > 0) ::kill(state_->pid, signal);
}

void ChildProcess::kill() {
  send_signal(SIGKILL);
  state_->reap(true);
}

}  // namespace nuvel::testing
