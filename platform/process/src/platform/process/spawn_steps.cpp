/*
 * Prepares the signal state for a posix_spawn call and then follows the started child by its
 * process id. The pidfd tells when the child has ended, but the status itself is collected by
 * waitpid in ChildId::reap. Once exit_status_ is set, no method waits for or signals that id
 * again.
 */
#include "platform/process/spawn_steps.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "support/posix_io.hpp"

namespace nuvel::platform::process {

SpawnSetup::SpawnSetup(short flags) {
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  sigset_t no_signals;
  sigemptyset(&no_signals);
  posix_spawnattr_setsigmask(&attributes, &no_signals);
  sigset_t default_signals;
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &default_signals);
  // The mask and the default set above take effect only with these two flags, which are added to
  // the caller's own.
  posix_spawnattr_setflags(&attributes,
                           static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
}

SpawnSetup::~SpawnSetup() {
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
}

Result<UniqueFd> open_exit_descriptor(pid_t pid) {
  // A pidfd is close-on-exec from the start.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return fail(util::system_error_text(errno));
  return UniqueFd(pidfd);
}

void ChildId::reap(bool block) {
  if (exit_status_) return;
  int status = 0;
  pid_t result;
  do {
    // With WNOHANG a child that still runs gives 0, which matches neither check below, so
    // exit_status_ stays empty and a later call can try again.
    result = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (result < 0 && errno == EINTR);
  if (result == pid_)
    exit_status_ =
        WIFSIGNALED(status) ? ExitStatus{true, WTERMSIG(status)} : ExitStatus{false, WEXITSTATUS(status)};
  // Someone else reaped it (a process-wide SIGCHLD disposition): it has ended, how is not known.
  if (result < 0 && errno == ECHILD) exit_status_ = ExitStatus{false, -1};
}

void ChildId::send(int signal) {
  reap(false);
  if (!exit_status_) ::kill(pid_, signal);
}

void ChildId::kill_and_reap() {
  if (exit_status_) return;
  ::kill(pid_, SIGKILL);
  // The blocking wait relies on SIGKILL, which a child can neither catch nor ignore.
  reap(true);
}

}  // namespace nuvel::platform::process
