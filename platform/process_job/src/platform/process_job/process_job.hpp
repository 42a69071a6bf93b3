// A program's process job: every child it starts ends when the program ends, however it ends (a crash or
// SIGKILL included), as the kill-on-close job object does on Windows. The desktop program starts all its
// children in it; the runtime its confirmation prompts (platform/process's ends_with_this_process). Here one spawner thread
// that lives as long as the process forks every child, and each child asks the kernel for SIGKILL when
// that thread goes (PR_SET_PDEATHSIG), which happens only when the process itself goes. The installer
// hand-over is the one exception: it is started outside the job, in a session of its own and without the
// death signal, so that it outlives the program.
//
// Threading: any thread may call; spawns are carried out one at a time on the spawner thread. The caller
// of spawn() owns the child and reaps it with waitpid; a detached child is reaped by the system.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace nuvel::platform::process_job {

struct SpawnOptions {
  std::filesystem::path program;       // started as given, without a PATH search; also argv[0]
  std::vector<std::string> arguments;  // argv[1] onwards
  // The child's whole environment as "NAME=value" entries; nullopt passes this process's environment on.
  std::optional<std::vector<std::string>> environment;
  std::optional<std::filesystem::path> working_directory;
  // Descriptors that become the child's standard streams; -1 connects the stream to /dev/null. They stay
  // the caller's: the spawner neither closes them nor hands any other descriptor to the child.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // When not -1: the file this descriptor names is executed and `program` is only argv[0], so the bytes
  // that run are those the caller read and checked through the descriptor, whatever lies at the path by
  // then. It stays the caller's, should be readable and close-on-exec. A binary is started with fexecve;
  // a file that begins with "#!" is started through /proc/self/fd/<fd> with the descriptor left open
  // across the exec, so that its interpreter reads this very file by that name (and keeps the descriptor).
  int program_fd = -1;
};

class ProcessJob {
 public:
  virtual ~ProcessJob() = default;

  // Makes sure the current process is in the job; true at once when it already is. The error text names
  // the step that failed, in the form of format_system_error.
  virtual Result<void> join() = 0;

  // Starts a child inside the job; it is killed when the program ends. Needs join(). Errors:
  // "The Nuvel process job is not set up", or "Could not start <program>: " with the system's text.
  virtual Result<pid_t> spawn(const SpawnOptions& options) = 0;

  // Starts a child outside the job, in a new session and without the death signal, so that it outlives
  // the program; its pid is returned but it is not the caller's child. Same errors as spawn.
  virtual Result<pid_t> spawn_detached(const SpawnOptions& options) = 0;
};

// The process-wide job of this program; it lives until the process ends.
ProcessJob& process_job();

// "<text> (system error <code>)", the code as an unsigned decimal number.
std::string format_system_error(std::string_view text, int code);

}  // namespace nuvel::platform::process_job
