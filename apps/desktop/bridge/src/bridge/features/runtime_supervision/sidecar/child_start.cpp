/*
 * Creates two pipes, spawns the runtime program with them as its standard input and output, and
 * records the child in the supervisor state. The parent keeps the write end of the input for
 * commands and gives the read end of the output to an event reader. Failures up to the spawn leave
 * the state untouched; later ones get rid of the child and count the failure.
 */
#include "bridge/features/runtime_supervision/sidecar/child_start.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "bridge/features/runtime_supervision/sidecar/event_intake.hpp"
#include "platform/process_job/process_job.hpp"
#include "support/posix_io.hpp"

namespace nuvel::desktop::sidecar {
namespace {

Error start_failed(const std::string& text) {
  return fail("RUNTIME_START_FAILED: could not start runtime: " + text);
}

}  // namespace

Result<void> start_supervised_child(RuntimeSupervisorState& state, const RuntimeSupervisor& supervisor,
                                    const ChildLaunch& launch) {
  int input[2];
  int output[2];
  if (::pipe2(input, O_CLOEXEC) != 0) return start_failed(util::system_error_text(errno));
  if (::pipe2(output, O_CLOEXEC) != 0) {
    // Saved first because close() may overwrite errno.
    const int error = errno;
    ::close(input[0]);
    ::close(input[1]);
    return start_failed(util::system_error_text(error));
  }
  // From here the parent's two ends are closed on every early return.
  UniqueFd input_write(input[1]);
  UniqueFd output_read(output[0]);
  platform::process_job::SpawnOptions options;
  options.program = launch.program;
  options.environment = launch.environment;
  options.working_directory = launch.working_directory;
  // The child's ends are closed by hand right after the spawn, whether it worked or not: a copy of
  // output[1] left in the parent would keep the output pipe from reaching end of file when the
  // child exits.
  options.stdin_fd = input[0];
  options.stdout_fd = output[1];
  auto& job = platform::process_job::process_job();
  auto pid = job.join();
  Result<pid_t> spawned = pid ? job.spawn(options) : Result<pid_t>(pid.error());
  ::close(input[0]);
  ::close(output[1]);
  if (!spawned) return start_failed(spawned.error().message);

  // Writes to a child that stopped reading must fail rather than hold the caller.
  if (::fcntl(input_write.get(), F_SETFL, O_NONBLOCK) != 0) {
    ::kill(*spawned, SIGKILL);
    // Reaps the killed child so no zombie stays behind; a wait interrupted by a signal is
    // repeated.
    while (::waitpid(*spawned, nullptr, 0) < 0 && errno == EINTR) {
    }
    std::error_code ignored;
    std::filesystem::remove(launch.handoff_path, ignored);
    // The child is not in state.running yet, so it was killed, reaped and its handoff file removed
    // here instead of through give_up_child.
    record_unexpected_exit(state, supervisor.now_ms(),
                           "RUNTIME_START_FAILED: runtime control input is unavailable");
    return fail(*state.last_error);
  }
  // release() passes ownership of the read end to the reader, so this function no longer closes
  // it.
  auto events = spawn_event_reader(output_read.release(), supervisor.waiter_list());
  SupervisedRuntime child;
  child.pid = *spawned;
  child.stdin_fd = std::move(input_write);
  child.executable_path = launch.program;
  child.handoff_path = launch.handoff_path;
  child.started_at_ms = supervisor.now_ms();
  if (!events) {
    // give_up_child acts on the child recorded in the state, so the child has to be stored there
    // first.
    state.running = std::move(child);
    give_up_child(state, events.error().message, supervisor.now_ms());
    return fail(events.error().message);
  }
  child.events = std::move(*events);
  state.last_error.reset();
  state.running = std::move(child);
  return {};
}

}  // namespace nuvel::desktop::sidecar
