// A program started for a test and driven through its standard streams: the one process spawner of the
// tests. The program is started directly from an argument vector (posix_spawn, never a shell) with a copy
// of the test's environment in which chosen variables are set or removed. Its standard input and output
// are pipes owned by this object; standard error goes to /dev/null or to a third pipe.
//
// Every read and wait takes a time-out, and every read is capped: a line or a capture past its cap is an
// error, never a truncation. When the object goes away a child still running is killed (SIGKILL) and
// reaped, and the pipes are closed.
//
// Threading: one ChildProcess is used from one thread at a time. Writing to a child that has closed its
// input reports an error instead of raising SIGPIPE in the test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace nuvel::testing {

// The longest stdout or stderr line read_line accepts, its "\n" included.
inline constexpr std::size_t kDefaultMaxLineBytes = 1 << 20;
// The most bytes read_to_end collects.
inline constexpr std::size_t kMaxCapturedBytes = 16 << 20;

struct ChildOptions {
  std::filesystem::path program;       // started as given; also passed as argv[0]
  std::vector<std::string> arguments;  // argv[1] onwards
  // Changes to a copy of the current environment: a value sets the variable, nullopt removes it.
  std::map<std::string, std::optional<std::string>> environment;
  bool capture_stderr = false;  // false sends standard error to /dev/null
  // Standard streams (0, 1, 2) the child starts without: closed instead of connected.
  std::vector<int> closed_streams = {};
  std::size_t max_line_bytes = kDefaultMaxLineBytes;
};

// How the child ended: its exit code, or the signal that killed it.
struct ExitStatus {
  bool signalled = false;
  int value = 0;  // the exit code, or the signal number when signalled

  static ExitStatus exited(int code) { return {false, code}; }
  static ExitStatus killed_by(int signal) { return {true, signal}; }
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
  friend std::ostream& operator<<(std::ostream& out, const ExitStatus& status) {
    return out << (status.signalled ? "signal " : "exit code ") << status.value;
  }
};

// Why the last read of a stream returned nothing.
enum class ReadStop {
  none,           // the last read returned a value
  timeout,        // nothing complete arrived in time; later reads may still succeed
  end_of_stream,  // the child closed the stream; unterminated bytes stay for read_to_end
  too_long,       // the line or capture exceeded its cap
  failed,         // reading failed, or the stream is not captured
};

class ChildProcess {
 public:
  // Starts the program. Errors: "pipe: ...", "posix_spawn <program>: ..." with the system's text.
  static Result<ChildProcess> start(const ChildOptions& options);

  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ~ChildProcess();

  pid_t pid() const;

  // Writes all of `bytes` to the child's standard input, waiting at most `timeout` for room in the pipe.
  Result<void> write_stdin(std::string_view bytes,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Closes the child's standard input, so that it reads end of input.
  void close_stdin();

  // The next line of standard output without its "\n" ("\r" is kept). nullopt on time-out, end of
  // output, an over-long line or a read error; stdout_stop() tells which.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  // Every byte of standard output not yet returned, up to its end. nullopt when the end does not come in
  // time or the output exceeds kMaxCapturedBytes; stdout_stop() tells which.
  std::optional<std::string> read_to_end(std::chrono::milliseconds timeout);
  ReadStop stdout_stop() const;

  // The same for standard error; ReadStop::failed when it is not captured.
  std::optional<std::string> read_stderr_line(std::chrono::milliseconds timeout);
  std::optional<std::string> read_stderr_to_end(std::chrono::milliseconds timeout);
  ReadStop stderr_stop() const;

  // Waits at most `timeout` for the child to end; nullopt while it still runs. Once it has ended every
  // call returns the same status.
  std::optional<ExitStatus> wait_exit(std::chrono::milliseconds timeout);

  // Sends `signal` to the child while it has not been reaped.
  void send_signal(int signal);
  // Kills the child with SIGKILL if it still runs and reaps it.
  void kill();

 private:
  struct State;
  explicit ChildProcess(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace nuvel::testing
