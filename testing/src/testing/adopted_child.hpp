// Seeing how a grandchild ended: a test that starts a program which itself starts a child makes itself the
// "child subreaper", so that the grandchild comes to the test when its parent dies and the test can reap it.
// And a pid that runs no process, for what names a process that is gone. Header-only; the subreaper
// setting lasts for the rest of the test process.
#pragma once

#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

namespace nuvel::testing {

// A pid that runs no process: that of a child which has ended and been reaped (until the system hands it
// out again, which it does only after going through the others).
inline pid_t ended_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

// Makes orphans of this process's descendants come to this process. False when the system refuses.
inline bool adopt_orphans() { return ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }

// Waits at most `timeout` for `pid`, a child of this process (adopted or not), to end and reaps it; its wait
// status, or nullopt when it has not ended by then or is no child of this process.
inline std::optional<int> wait_for_child_end(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
    if (reaped == pid) return status;
    if (reaped < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    // No notification tells a process that an adopted child has ended besides SIGCHLD, which the test's
    // other children raise too; a short poll keeps this independent of them.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace nuvel::testing
