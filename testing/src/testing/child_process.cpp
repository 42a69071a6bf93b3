/*
 * Starts a program with its standard streams on pipes and lets a test write, read, signal and wait
 * with time limits. start() makes the pipes, spawns the child and hands the parent's ends to a
 * State, which the other members work through. Reads go through a buffer per output stream, so
 * what one call leaves over is there for the next. Time-outs become a fixed deadline at the start
 * of a call, and each poll gets what is left of it. Destroying the State kills and reaps the
 * child.
 */
#include "testing/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "platform/process/spawn_steps.hpp"
#include "support/exec_vectors.hpp"
#include "support/posix_io.hpp"
#include "support/unique_fd.hpp"

namespace nuvel::testing {
namespace {

using Clock = std::chrono::steady_clock;
namespace process = platform::process;

// The most that one read adds, and so the most a buffer can grow between two limit checks.
constexpr std::size_t kReadChunkBytes = 65536;

// Never negative, because poll takes a negative time-out as no limit. Part milliseconds are cut
// off: 1.9 ms left gives 1, and 0.4 ms gives 0, a look without waiting.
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
    // A SIGPIPE that was pending before the guard is not its own, so the destructor leaves that
    // one alone.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeGuard() {
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        const timespec no_wait{};
        // Must come before the old mask returns, or the pending signal would be delivered and, by
        // default, end the process. The zero time-out keeps this from blocking.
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
  // A stream with no descriptor, as when stderr is not captured; reads on it stop with
  // ReadStop::failed.
  OutputStream() = default;
  explicit OutputStream(UniqueFd fd) : fd_(std::move(fd)) {}

  std::optional<std::string> read_line(Clock::time_point deadline, std::size_t max_line_bytes) {
    // No descriptor and no end seen means the stream was never opened; after a real end, buffered
    // bytes can still be read.
    if (!fd_ && !at_eof_) return stopped(ReadStop::failed);
    for (;;) {
      const std::size_t newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        // The limit includes the newline: with a limit of 8, seven characters and a newline pass
        // and eight do not. A line that is too long stays in the buffer.
        if (newline + 1 > max_line_bytes) return stopped(ReadStop::too_long);
        std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        stop_ = ReadStop::none;
        return line;
      }
      if (buffer_.size() >= max_line_bytes) return stopped(ReadStop::too_long);
      // A last line without a newline is not returned here but stays in the buffer, where
      // read_to_end finds it.
      if (at_eof_) return stopped(ReadStop::end_of_stream);
      // ReadStop::none may also mean an interrupted wait, so the loop simply looks at the buffer
      // again.
      if (const ReadStop stop = fill(deadline); stop != ReadStop::none) return stopped(stop);
    }
  }

  // On a time-out the bytes so far stay buffered, and a later call carries on from there.
  std::optional<std::string> read_to_end(Clock::time_point deadline) {
    if (!fd_ && !at_eof_) return stopped(ReadStop::failed);
    while (!at_eof_) {
      if (buffer_.size() > kMaxCapturedBytes) return stopped(ReadStop::too_long);
      if (const ReadStop stop = fill(deadline); stop != ReadStop::none) return stopped(stop);
    }
    // The loop checks before each fill, so bytes from the last fill are checked here.
    if (buffer_.size() > kMaxCapturedBytes) return stopped(ReadStop::too_long);
    stop_ = ReadStop::none;
    // Leaves the buffer empty, so another call after the end returns an empty string rather than
    // nullopt.
    return std::exchange(buffer_, {});
  }

  ReadStop stop() const { return stop_; }

 private:
  // Keeps the reason and returns nullopt in one step, so failed reads leave an answer for stop().
  std::nullopt_t stopped(ReadStop stop) {
    stop_ = stop;
    return std::nullopt;
  }

  // Waits until bytes or the end arrive, then takes what is there. ReadStop::none when something changed.
  ReadStop fill(Clock::time_point deadline) {
    // poll reports a hang-up without being asked, so the end of the stream also wakes this wait.
    pollfd entry{fd_.get(), POLLIN, 0};
    const int ready = ::poll(&entry, 1, remaining_ms(deadline));
    if (ready < 0) return errno == EINTR ? ReadStop::none : ReadStop::failed;
    if (ready == 0) return ReadStop::timeout;
    char chunk[kReadChunkBytes];
    const ssize_t got = ::read(fd_.get(), chunk, sizeof chunk);
    if (got < 0) return (errno == EAGAIN || errno == EINTR) ? ReadStop::none : ReadStop::failed;
    if (got == 0) {
      // Set along with dropping the descriptor, so that a finished stream can be told from one
      // that was never opened.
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

// A copy of this process's environment with `changes` made.
std::vector<std::string> build_environment(const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> entries;
  // The null check on `environ` covers a process whose environment has been cleared.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string name(text.substr(0, text.find('=')));
    if (changes.find(name) == changes.end()) entries.emplace_back(text);
  }
  for (const auto& [name, value] : changes) {
    // A name without a value was left out above and is not put back, which removes it: {"HOME":
    // nullopt, "LANG": "C"} drops HOME and sets LANG=C.
    if (value) entries.push_back(name + "=" + *value);
  }
  return entries;
}

}  // namespace

// Owns the child and the parent's pipe ends. Its destructor ends the child, so a test that returns
// early leaves no process behind.
struct ChildProcess::State {
  State(pid_t pid, UniqueFd exit_descriptor) : child(pid), exit_fd(std::move(exit_descriptor)) {}
  ~State() { child.kill_and_reap(); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  std::optional<ExitStatus> exit_status() const {
    const std::optional<process::ExitStatus> ended = child.exit_status();
    if (!ended) return std::nullopt;
    return ended->signalled ? ExitStatus::killed_by(ended->value) : ExitStatus::exited(ended->value);
  }

  process::ChildId child;
  // Readable once the child has ended, so a wait sleeps until then instead of looking again and again.
  UniqueFd exit_fd;
  // Empty once close_stdin() has run, which is how write_stdin() knows to refuse.
  UniqueFd stdin_fd;
  OutputStream stdout_stream;
  OutputStream stderr_stream;
  std::size_t max_line_bytes = kDefaultMaxLineBytes;
};

// The pipe ends are held by UniqueFd, so an error return at any step closes those made so far.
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

  process::SpawnSetup setup;
  // dup2 leaves the copy without close-on-exec, so the standard streams survive the exec while the
  // original pipe ends close.
  posix_spawn_file_actions_adddup2(&setup.actions, input->read_end.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, output->write_end.get(), STDOUT_FILENO);
  if (error_pipe) {
    posix_spawn_file_actions_adddup2(&setup.actions, error_pipe->write_end.get(), STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  // File actions run in the order added, so this closes streams after they were redirected above.
  for (const int stream : options.closed_streams) posix_spawn_file_actions_addclose(&setup.actions, stream);

  // A named object, because its argument and environment arrays have to last through the spawn
  // call.
  const util::ExecVectors exec(options.program.string(), options.arguments,
                               build_environment(options.environment));
  pid_t pid = -1;
  const int spawn_error = ::posix_spawn(&pid, options.program.c_str(), &setup.actions, &setup.attributes,
                                        exec.argv(), exec.envp());
  // posix_spawn returns its error number instead of setting errno.
  if (spawn_error != 0)
    return fail("posix_spawn " + options.program.string() + ": " + util::system_error_text(spawn_error));

  // The child cannot be reaped (nor its id reused) before this, so the descriptor names this child.
  Result<UniqueFd> exit_descriptor = process::open_exit_descriptor(pid);
  if (!exit_descriptor) {
    // The child is already running here, so it has to be ended before the error is returned.
    process::ChildId(pid).kill_and_reap();
    return fail("pidfd_open " + options.program.string() + ": " + exit_descriptor.error().message);
  }
  auto state = std::make_unique<State>(pid, std::move(*exit_descriptor));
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
// Assigning over a ChildProcess destroys its old State and so kills the child it held. A
// moved-from object has no State and can only be assigned to or destroyed.
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() = default;

pid_t ChildProcess::pid() const { return state_->child.pid(); }

// Success means the bytes are in the pipe, not that the child has read them. After a time-out,
// part of them may already have been sent.
Result<void> ChildProcess::write_stdin(std::string_view bytes, std::chrono::milliseconds timeout) {
  if (!state_->stdin_fd) return fail("standard input is closed");
  const int fd = state_->stdin_fd.get();
  const auto deadline = Clock::now() + timeout;
  SigpipeGuard sigpipe_guard;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written >= 0) {
      // A write may take only part: if 65536 of 100000 bytes fit, the loop goes on with the other
      // 34464.
      bytes.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return fail("write to standard input: " + util::system_error_text(errno));
    // The pipe is full, so wait until the child makes room; this is the one place where the
    // deadline is checked.
    pollfd entry{fd, POLLOUT, 0};
    const int ready = ::poll(&entry, 1, remaining_ms(deadline));
    if (ready == 0) return fail("write to standard input: timed out");
    if (ready < 0 && errno != EINTR)
      return fail("write to standard input: " + util::system_error_text(errno));
  }
  return {};
}

// The parent holds the sole write end, so closing it lets the child read to the end of its input.
void ChildProcess::close_stdin() { state_->stdin_fd.reset(); }

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
  return state_->stdout_stream.read_line(Clock::now() + timeout, state_->max_line_bytes);
}

// Starts with whatever read_line() left in the buffer, so the two can be mixed.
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
    // Done before the deadline check, so a zero time-out still notices a child that has already
    // ended.
    state_->child.reap(false);
    if (state_->child.exit_status() || Clock::now() >= deadline) return state_->exit_status();
    pollfd entry{state_->exit_fd.get(), POLLIN, 0};
    // EINTR and the end alike send the loop round to look again.
    (void)::poll(&entry, 1, remaining_ms(deadline));
  }
}

void ChildProcess::send_signal(int signal) { state_->child.send(signal); }

void ChildProcess::kill() { state_->child.kill_and_reap(); }

}  // namespace nuvel::testing
