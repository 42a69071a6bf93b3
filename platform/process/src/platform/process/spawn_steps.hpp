// The steps every spawner of child processes takes around posix_spawn: the programs' ChildProcess and the
// tests' synchronous one start their children through these, so both set up a child, learn of its end and
// reap it the same way.
//
// SpawnSetup holds the file actions and attributes of one start, released whatever way the start ends;
// the child starts with no blocked signals and the default SIGPIPE action, whatever the calling thread set.
// open_exit_descriptor gives the descriptor that becomes readable once the child has ended. ChildId is the
// owner's hold on the child's id: signals reach it only while it is unreaped, so they can never reach a
// process that has come to reuse the id.
//
// Threading: a ChildId is used from one thread at a time.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <optional>

#include "support/result.hpp"
#include "support/unique_fd.hpp"

namespace nuvel::platform::process {

// How the child ended: its exit code, or the signal that ended it.
struct ExitStatus {
  bool signalled = false;
  int value = 0;
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

struct SpawnSetup {
  // `flags`: POSIX_SPAWN_ flags beyond those that set the signal state (POSIX_SPAWN_SETSID, ...).
  explicit SpawnSetup(short flags = 0);
  ~SpawnSetup();
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
};

// Readable once `pid`, an unreaped child of this process, has ended (a pidfd, close-on-exec). Error: the
// system's text.
Result<UniqueFd> open_exit_descriptor(pid_t pid);

class ChildId {
 public:
  explicit ChildId(pid_t pid) : pid_(pid) {}

  pid_t pid() const { return pid_; }
  // How the child ended, once it has been reaped.
  std::optional<ExitStatus> exit_status() const { return exit_status_; }
  // Reaps the child if it has ended; with `block` waits for it to end.
  void reap(bool block);
  // Sends `signal` to the child unless it has been reaped (it is looked at first).
  void send(int signal);
  // Kills the child with SIGKILL unless it has been reaped, and reaps it.
  void kill_and_reap();

 private:
  pid_t pid_;
  std::optional<ExitStatus> exit_status_;
};

}  // namespace nuvel::platform::process
