#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/process_job/process_job.hpp"
#include "support/exec_vectors.hpp"
#include "support/posix_io.hpp"

namespace nuvel::platform::process_job {
namespace {

// Everything a forked child needs, prepared before the fork: the child may only make async-signal-safe
// calls, so it allocates nothing.
struct PreparedSpawn {
  util::ExecVectors exec;
  std::string working_directory;
  int streams[3] = {-1, -1, -1};
  int program_fd = -1;
  std::string program_fd_path;  // "/proc/self/fd/<program_fd>", the name an interpreter reads it by

  explicit PreparedSpawn(const SpawnOptions& options)
      : exec(options.program.string(), options.arguments, options.environment),
        working_directory(options.working_directory ? options.working_directory->string() : std::string()),
        streams{options.stdin_fd, options.stdout_fd, options.stderr_fd},
        program_fd(options.program_fd),
        program_fd_path(options.program_fd >= 0 ? "/proc/self/fd/" + std::to_string(options.program_fd)
                                                : std::string()) {}
};

// Whether the file begins with "#!": the kernel then starts the interpreter it names with the file's name
// as an argument, and the interpreter opens that name itself.
bool is_interpreter_file(int fd) {
  char head[2] = {};
  return ::pread(fd, head, sizeof head, 0) == 2 && head[0] == '#' && head[1] == '!';
}

void report_errno_and_exit(int status_fd) {
  const int error = errno;
  [[maybe_unused]] const ssize_t ignored = ::write(status_fd, &error, sizeof error);
  ::_exit(127);
}

// In the forked child: standard streams, no other inherited descriptor, default signal state, then exec.
// Only async-signal-safe calls from here on.
[[noreturn]] void exec_child(const PreparedSpawn& spawn, int status_fd) {
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) ::signal(signal_number, SIG_DFL);

  int sources[3];
  for (int i = 0; i < 3; ++i) {
    int source = spawn.streams[i];
    if (source < 0) source = ::open("/dev/null", O_RDWR);
    // A source among 0..2 would be overwritten by an earlier dup2: move it out of the way first.
    if (source >= 0 && source < 3) source = ::fcntl(source, F_DUPFD, 3);
    if (source < 0) report_errno_and_exit(status_fd);
    sources[i] = source;
  }
  for (int i = 0; i < 3; ++i) {
    if (::dup2(sources[i], i) < 0) report_errno_and_exit(status_fd);
  }
  // Descriptors opened elsewhere in the program without close-on-exec must not reach the child. The
  // program's own descriptor stays until the exec, which closes it (it is close-on-exec) unless an
  // interpreter has to read the program through it.
  const int keep = spawn.program_fd;
  for (int fd = 3; fd < status_fd; ++fd) {
    if (fd != keep) ::close(fd);
  }
  const auto close_from = [](int first, unsigned last) {
    if (first < 0 || static_cast<unsigned>(first) > last) return;
    if (::syscall(SYS_close_range, static_cast<unsigned>(first), last, 0) != 0) {
      const long max_fd = ::sysconf(_SC_OPEN_MAX);
      for (long fd = first; fd < max_fd && static_cast<unsigned long>(fd) <= last; ++fd)
        ::close(static_cast<int>(fd));
    }
  };
  if (keep > status_fd) {
    close_from(status_fd + 1, static_cast<unsigned>(keep) - 1);
    close_from(keep + 1, ~0U);
  } else {
    close_from(status_fd + 1, ~0U);
  }

  if (!spawn.working_directory.empty() && ::chdir(spawn.working_directory.c_str()) != 0) {
    report_errno_and_exit(status_fd);
  }
  if (keep >= 0 && is_interpreter_file(keep)) {
    // The interpreter is handed /proc/self/fd/<keep>, which in the new program still is this very file as
    // long as the descriptor survives the exec; it stays open there, and the file is never looked up by
    // its path again. (fexecve would name it /dev/fd/<keep>, which not every system links.)
    if (::fcntl(keep, F_SETFD, 0) != 0) report_errno_and_exit(status_fd);
    ::execve(spawn.program_fd_path.c_str(), spawn.exec.argv(), spawn.exec.envp());
  } else if (keep >= 0) {
    ::fexecve(keep, spawn.exec.argv(), spawn.exec.envp());
  } else {
    ::execve(spawn.exec.program().c_str(), spawn.exec.argv(), spawn.exec.envp());
  }
  report_errno_and_exit(status_fd);
  ::_exit(127);
}

bool read_exact(int fd, void* buffer, std::size_t size) {
  auto* bytes = static_cast<char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

Result<pid_t> start_failed(const std::string& program, int error) {
  return fail("Could not start " + program + ": " + util::system_error_text(error));
}

Result<pid_t> fork_in_job(const PreparedSpawn& spawn) {
  int status_pipe[2];
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) return start_failed(spawn.exec.program(), errno);
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) {
    const int error = errno;
    ::close(status_pipe[0]);
    ::close(status_pipe[1]);
    return start_failed(spawn.exec.program(), error);
  }
  if (child == 0) {
    ::close(status_pipe[0]);
    // The death signal follows the thread that forked us, which is the process-lifetime spawner thread.
    // Had the program already died before the request took effect, nobody would send it: leave at once.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) report_errno_and_exit(status_pipe[1]);
    if (::getppid() != parent) ::_exit(127);
    exec_child(spawn, status_pipe[1]);
  }
  ::close(status_pipe[1]);
  int child_error = 0;
  const bool exec_failed = read_exact(status_pipe[0], &child_error, sizeof child_error);
  ::close(status_pipe[0]);
  if (exec_failed) {
    reap(child);
    return start_failed(spawn.exec.program(), child_error);
  }
  return child;
}

// Two forks: the intermediate child starts a new session, forks the real child and exits at once, so the
// real child belongs to no process of ours (the system reaps it) and no death signal is set. The
// intermediate child reports the real child's pid on one pipe; the real child reports a start failure on
// another, so the two reports cannot be mixed up.
Result<pid_t> fork_detached(const PreparedSpawn& spawn) {
  int pid_pipe[2];
  int error_pipe[2];
  if (::pipe2(pid_pipe, O_CLOEXEC) != 0) return start_failed(spawn.exec.program(), errno);
  if (::pipe2(error_pipe, O_CLOEXEC) != 0) {
    const int error = errno;
    ::close(pid_pipe[0]);
    ::close(pid_pipe[1]);
    return start_failed(spawn.exec.program(), error);
  }
  const pid_t intermediate = ::fork();
  if (intermediate < 0) {
    const int error = errno;
    for (int fd : {pid_pipe[0], pid_pipe[1], error_pipe[0], error_pipe[1]}) ::close(fd);
    return start_failed(spawn.exec.program(), error);
  }
  if (intermediate == 0) {
    ::close(pid_pipe[0]);
    ::close(error_pipe[0]);
    if (::setsid() < 0) ::_exit(errno);
    const pid_t child = ::fork();
    if (child < 0) ::_exit(errno);
    if (child == 0) exec_child(spawn, error_pipe[1]);
    [[maybe_unused]] const ssize_t ignored = ::write(pid_pipe[1], &child, sizeof child);
    ::_exit(0);
  }
  ::close(pid_pipe[1]);
  ::close(error_pipe[1]);
  pid_t child = -1;
  const bool have_pid = read_exact(pid_pipe[0], &child, sizeof child);
  ::close(pid_pipe[0]);
  int status = 0;
  while (::waitpid(intermediate, &status, 0) < 0 && errno == EINTR) {
  }
  if (!have_pid) {
    ::close(error_pipe[0]);
    // The intermediate child could not start a session or fork; its exit code is the errno value.
    return start_failed(spawn.exec.program(), WIFEXITED(status) ? WEXITSTATUS(status) : ECHILD);
  }
  int child_error = 0;
  const bool exec_failed = read_exact(error_pipe[0], &child_error, sizeof child_error);
  ::close(error_pipe[0]);
  if (exec_failed) return start_failed(spawn.exec.program(), child_error);
  return child;
}

class LinuxProcessJob final : public ProcessJob {
 public:
  Result<void> join() override {
    std::lock_guard lock(mutex_);
    if (started_) return {};
    try {
      std::thread spawner([this] { run(); });
      spawner.detach();
    } catch (const std::system_error& error) {
      return fail(format_system_error("Could not create Nuvel process job", error.code().value()));
    }
    started_ = true;
    return {};
  }

  Result<pid_t> spawn(const SpawnOptions& options) override { return submit(options, false); }
  Result<pid_t> spawn_detached(const SpawnOptions& options) override { return submit(options, true); }

 private:
  struct Request {
    const PreparedSpawn* spawn = nullptr;
    bool detached = false;
    std::optional<Result<pid_t>> result;
  };

  Result<pid_t> submit(const SpawnOptions& options, bool detached) {
    const PreparedSpawn prepared(options);
    Request request{&prepared, detached, std::nullopt};
    std::unique_lock lock(mutex_);
    if (!started_) return fail("The Nuvel process job is not set up");
    queue_.push_back(&request);
    wake_.notify_all();
    done_.wait(lock, [&] { return request.result.has_value(); });
    return std::move(*request.result);
  }

  // The spawner thread: it never ends, since its end would send every child its death signal.
  [[noreturn]] void run() {
    sigset_t all;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !queue_.empty(); });
      Request* request = queue_.front();
      queue_.pop_front();
      lock.unlock();
      Result<pid_t> result =
          request->detached ? fork_detached(*request->spawn) : fork_in_job(*request->spawn);
      lock.lock();
      request->result = std::move(result);
      done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<Request*> queue_;
  bool started_ = false;
};

}  // namespace

ProcessJob& process_job() {
  // Never destroyed: the spawner thread must outlive every static destructor.
  static LinuxProcessJob* const job = new LinuxProcessJob;
  return *job;
}

std::string format_system_error(std::string_view text, int code) {
  return std::string(text) + " (system error " + std::to_string(static_cast<unsigned>(code)) + ")";
}

}  // namespace nuvel::platform::process_job
