// Child processes of the programs: a program started by absolute path from an argument vector (never a
// shell, never the executable search path), with its standard streams on the null device (or, for a
// worker that answers requests, standard input and output on one end of a socket pair, or, for a script
// host, each stream on a pipe of its own), whose end an asynchronous task can await without blocking its
// thread. The child is owned by its ChildProcess: when the owner goes away a child still running is killed
// (SIGKILL; with its whole process group when it leads a session of its own) and reaped, so a dropped wait
// never leaves a prompt, a worker or a script's children behind. A child that is released instead (an
// application the user keeps) runs on, and a thread of its own reaps it.
//
// Threading: one ChildProcess is used from one thread at a time, the thread of the executor it was started
// with. kill() may be called while a wait is pending (from that same thread), which ends the wait.
#pragma once

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/process/spawn_steps.hpp"
#include "support/result.hpp"
#include "support/unique_fd.hpp"

namespace nuvel::platform::process {

struct SpawnOptions {
  std::filesystem::path program;       // absolute; also passed as argv[0]
  std::vector<std::string> arguments;  // argv[1] onwards
  // Standard input and output on the child's end of a stream socket pair whose other end
  // take_standard_io() hands over; standard error stays on the null device. A socket rather than two
  // pipes: a write to a child that has gone fails with an error instead of raising SIGPIPE in the caller.
  bool connect_standard_io = false;
  // The child's whole environment as "NAME=value" entries; nullopt passes this process's environment on.
  std::optional<std::vector<std::string>> environment = std::nullopt;
  // Standard input, output and error each on a stream of its own whose other end take_standard_pipes()
  // hands over: pipes for output and error, a stream socket for input (so that a write to a child that
  // has gone fails instead of raising SIGPIPE). Not together with connect_standard_io.
  bool pipe_standard_streams = false;
  // The child leads a new session and process group (setsid), so that kill() and the owner's end reach
  // every process it started, and the terminal's signals reach none of them.
  bool own_session = false;
  // The child's working folder; the caller's when empty.
  std::filesystem::path working_directory{};
  // Descriptors that become the child's descriptors 3, 4, ... in this order (one may be given twice); they
  // stay the caller's, who closes its copies once the child has started.
  std::vector<int> inherited_descriptors = {};
  // The child is killed when this process ends, however it ends (SIGKILL included), where otherwise it would
  // outlive a killed owner: it is started by the process job's spawner thread, which lives as long as the
  // process, with a parent-death signal (a death signal set from the calling thread would fire when that
  // thread ends). Only for a child with its standard streams on the null device: not together with
  // connect_standard_io, pipe_standard_streams, own_session or inherited descriptors.
  bool ends_with_this_process = false;
};

// The caller's ends of the three pipes of pipe_standard_streams: close-on-exec and non-blocking.
struct StandardPipes {
  UniqueFd input;   // a stream socket, written by the caller and read by the child
  UniqueFd output;  // the child's standard output
  UniqueFd error;   // the child's standard error
};

class ChildProcess {
 public:
  // Starts the program with the process's environment, or the one given; no descriptor but the three
  // null-device streams is passed on. Errors: "program path must be absolute: <path>", "could not start
  // <path>: <system text>", "a child that ends with this process has its streams on the null device only".
  static Result<ChildProcess> spawn(const boost::asio::any_io_executor& executor,
                                    const SpawnOptions& options);

  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ~ChildProcess();

  pid_t pid() const;
  // The executor the child was started with, on which its wait completes.
  boost::asio::any_io_executor executor() const;

  // Completes once the child has ended, with how it ended; an error when the wait was cancelled (the child
  // then still runs until it is killed or dropped) or the system refused it.
  boost::asio::awaitable<Result<ExitStatus>> wait();
  // Reaps the child without waiting when it has ended: its status then, else nothing.
  std::optional<ExitStatus> try_wait();
  // The status once the child has been reaped.
  std::optional<ExitStatus> exit_status() const;
  // Sends SIGKILL (to its process group, when it leads one) unless the child has already been reaped; a
  // pending wait then completes.
  void kill();
  // The caller's end of the socket connected to the child's standard input and output (once; empty
  // without connect_standard_io). Close-on-exec, blocking; the caller sets its own mode.
  UniqueFd take_standard_io();
  // The caller's ends of the pipes (once; empty without pipe_standard_streams).
  StandardPipes take_standard_pipes();
  // Gives the child up: it is no longer killed when this object goes, and a detached thread reaps it when
  // it ends. The object is empty afterwards; only its destruction may follow.
  void release();

 private:
  struct State;
  explicit ChildProcess(std::unique_ptr<State> state);
  // The owner's hold on a started child; kills and reaps it when even that fails.
  static Result<ChildProcess> adopt(const boost::asio::any_io_executor& executor, pid_t pid,
                                    const SpawnOptions& options);
  std::unique_ptr<State> state_;
};

}  // namespace nuvel::platform::process
