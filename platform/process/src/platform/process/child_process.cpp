#include "platform/process/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <utility>

#include "platform/process_job/process_job.hpp"
#include "support/exec_vectors.hpp"
#include "support/named_thread.hpp"
#include "support/posix_io.hpp"

namespace nuvel::platform::process {
namespace {

namespace asio = boost::asio;

// One standard stream of the child: the caller's end non-blocking, both ends close-on-exec (the child's copy
// is made by dup2). Standard input is a stream socket rather than a pipe: a write to a child that has gone
// fails with an error instead of raising SIGPIPE in the caller.
Result<std::pair<UniqueFd, UniqueFd>> make_stream(bool input) {
  int ends[2];
  const int made =
      input ? ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) : ::pipe2(ends, O_CLOEXEC);
  if (made != 0) return fail(util::system_error_text(errno));
  // A pipe's ends[0] is its reading end, which is the caller's for output; a socket's ends are alike.
  UniqueFd caller(ends[0]);
  UniqueFd child(ends[1]);
  const int flags = ::fcntl(caller.get(), F_GETFL);
  if (flags < 0 || ::fcntl(caller.get(), F_SETFL, flags | O_NONBLOCK) != 0)
    return fail(util::system_error_text(errno));
  return std::pair{std::move(caller), std::move(child)};
}

// The process job's child: forked by its spawner thread with the parent-death signal.
Result<pid_t> spawn_in_job(const SpawnOptions& options) {
  if (options.connect_standard_io || options.pipe_standard_streams || options.own_session ||
      !options.inherited_descriptors.empty())
    return fail("a child that ends with this process has its streams on the null device only");
  platform::process_job::SpawnOptions job_options;
  job_options.program = options.program;
  job_options.arguments = options.arguments;
  job_options.environment = options.environment;
  if (!options.working_directory.empty()) job_options.working_directory = options.working_directory;
  platform::process_job::ProcessJob& job = platform::process_job::process_job();
  if (Result<void> joined = job.join(); !joined)
    return fail("could not start " + options.program.string() + ": " + joined.error().message);
  Result<pid_t> pid = job.spawn(job_options);
  if (!pid) return fail("could not start " + options.program.string() + ": " + pid.error().message);
  return *pid;
}

}  // namespace

struct ChildProcess::State {
  State(const asio::any_io_executor& executor, pid_t pid, UniqueFd exit_descriptor, bool group)
      : child(pid), own_group(group), exit_fd(executor, exit_descriptor.release()) {}

  ~State() {
    if (released) return;
    // A session leader's group may outlive the leader (a script's background children): it is ended too.
    if (own_group) ::kill(-child.pid(), SIGKILL);
    child.kill_and_reap();
  }

  ChildId child;
  bool own_group = false;
  bool released = false;
  // Readable once the child has ended; it lets the wait be an ordinary asynchronous wait.
  asio::posix::stream_descriptor exit_fd;
  UniqueFd standard_io;
  StandardPipes pipes;
};

Result<ChildProcess> ChildProcess::spawn(const asio::any_io_executor& executor, const SpawnOptions& options) {
  if (!options.program.is_absolute())
    return fail("program path must be absolute: " + options.program.string());
  if (options.ends_with_this_process) {
    NUVEL_TRY(pid, spawn_in_job(options));
    return adopt(executor, pid, options);
  }

  UniqueFd ours;
  UniqueFd theirs;
  if (options.connect_standard_io) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
      return fail("could not start " + options.program.string() + ": " + util::system_error_text(errno));
    ours.reset(ends[0]);
    theirs.reset(ends[1]);
  }

  StandardPipes pipes;
  UniqueFd child_ends[3];
  if (options.pipe_standard_streams) {
    for (int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
      auto pipe = make_stream(stream == STDIN_FILENO);
      if (!pipe) return fail("could not start " + options.program.string() + ": " + pipe.error().message);
      child_ends[stream] = std::move(pipe->second);
      (stream == STDIN_FILENO    ? pipes.input
       : stream == STDOUT_FILENO ? pipes.output
                                 : pipes.error) = std::move(pipe->first);
    }
  }

  // Inherited descriptors numbered inside the range they are moved to would be overwritten by an earlier
  // move: such ones are moved from a copy above that range.
  const int first_free = STDERR_FILENO + 1 + static_cast<int>(options.inherited_descriptors.size());
  std::vector<UniqueFd> copies;
  std::vector<int> sources;
  for (int fd : options.inherited_descriptors) {
    if (fd > STDERR_FILENO && fd < first_free) {
      const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, first_free);
      if (copy < 0)
        return fail("could not start " + options.program.string() + ": " + util::system_error_text(errno));
      copies.emplace_back(copy);
      fd = copy;
    }
    sources.push_back(fd);
  }

  SpawnSetup setup(options.own_session ? POSIX_SPAWN_SETSID : 0);
  for (int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (child_ends[stream]) {
      posix_spawn_file_actions_adddup2(&setup.actions, child_ends[stream].get(), stream);
      continue;
    }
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
  for (std::size_t i = 0; i < sources.size(); ++i)
    posix_spawn_file_actions_adddup2(&setup.actions, sources[i], STDERR_FILENO + 1 + static_cast<int>(i));
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, first_free);
  if (!options.working_directory.empty())
    posix_spawn_file_actions_addchdir_np(&setup.actions, options.working_directory.c_str());

  const util::ExecVectors exec(options.program.string(), options.arguments, options.environment);

  pid_t pid = -1;
  const int error = ::posix_spawn(&pid, options.program.c_str(), &setup.actions, &setup.attributes,
                                  exec.argv(), exec.envp());
  if (error != 0)
    return fail("could not start " + options.program.string() + ": " + util::system_error_text(error));
  NUVEL_TRY(child, adopt(executor, pid, options));
  child.state_->standard_io = std::move(ours);
  child.state_->pipes = std::move(pipes);
  return child;
}

Result<ChildProcess> ChildProcess::adopt(const asio::any_io_executor& executor, pid_t pid,
                                         const SpawnOptions& options) {
  // The child cannot be reaped (nor its id reused) before this, so the descriptor names this child.
  Result<UniqueFd> exit_descriptor = open_exit_descriptor(pid);
  if (!exit_descriptor) {
    if (options.own_session) ::kill(-pid, SIGKILL);
    ChildId(pid).kill_and_reap();
    return fail("could not start " + options.program.string() + ": " + exit_descriptor.error().message);
  }
  return ChildProcess(
      std::make_unique<State>(executor, pid, std::move(*exit_descriptor), options.own_session));
}

ChildProcess::ChildProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() = default;

pid_t ChildProcess::pid() const { return state_->child.pid(); }

asio::any_io_executor ChildProcess::executor() const { return state_->exit_fd.get_executor(); }

std::optional<ExitStatus> ChildProcess::exit_status() const { return state_->child.exit_status(); }

std::optional<ExitStatus> ChildProcess::try_wait() {
  state_->child.reap(false);
  return state_->child.exit_status();
}

asio::awaitable<Result<ExitStatus>> ChildProcess::wait() {
  while (!state_->child.exit_status()) {
    auto [error] = co_await state_->exit_fd.async_wait(asio::posix::stream_descriptor::wait_read,
                                                       asio::as_tuple(asio::use_awaitable));
    if (error == asio::error::operation_aborted) co_return fail("the wait for the child was cancelled");
    if (error) co_return fail("could not wait for the child: " + error.message());
    state_->child.reap(false);
  }
  co_return *state_->child.exit_status();
}

UniqueFd ChildProcess::take_standard_io() { return std::move(state_->standard_io); }

StandardPipes ChildProcess::take_standard_pipes() { return std::move(state_->pipes); }

void ChildProcess::kill() {
  state_->child.reap(false);
  if (state_->own_group) ::kill(-state_->child.pid(), SIGKILL);
  state_->child.send(SIGKILL);
}

void ChildProcess::release() {
  state_->child.reap(false);
  state_->released = true;
  if (state_->child.exit_status()) return;
  const pid_t pid = state_->child.pid();
  auto reaper = util::start_named_thread("nuvel-reaper", [pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
  // Without a thread the ended child stays a zombie until this process ends; it runs on all the same.
  if (reaper) reaper->detach();
}

}  // namespace nuvel::platform::process
