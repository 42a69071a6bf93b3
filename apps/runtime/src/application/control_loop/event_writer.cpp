#include "application/control_loop/event_writer.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <limits>
#include <system_error>

namespace nuvel::runtime::control_loop {
namespace {

// A desktop that has gone away leaves a broken pipe: writing to it must come back as an error the controller
// can report, not as SIGPIPE ending the process. The signal is held back on this thread only for the write,
// and the one a broken pipe raised is taken off again, so the process-wide disposition stays as it is
// (ignoring SIGPIPE process-wide would also pass to every program the runtime starts).
class SigpipeHeldBack {
 public:
  SigpipeHeldBack() {
    sigemptyset(&sigpipe_);
    sigaddset(&sigpipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    was_pending_ = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    ::pthread_sigmask(SIG_BLOCK, &sigpipe_, &previous_);
  }
  SigpipeHeldBack(const SigpipeHeldBack&) = delete;
  SigpipeHeldBack& operator=(const SigpipeHeldBack&) = delete;

  // Call after a write failed with EPIPE.
  void discard_raised() {
    if (was_pending_) return;
    const timespec no_wait{};
    while (::sigtimedwait(&sigpipe_, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }

  ~SigpipeHeldBack() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

 private:
  sigset_t sigpipe_;
  sigset_t previous_;
  bool was_pending_ = false;
};

}  // namespace

Result<void> EventWriter::emit(const runtime_control::RuntimeEvent& event) {
  if (sequence_ < std::numeric_limits<std::uint64_t>::max()) ++sequence_;
  const runtime_control::RuntimeEventEnvelope envelope{runtime_control::kControlSchemaVersion, sequence_,
                                                       event};
  auto line = runtime_control::encode_event_line(envelope);
  if (!line)
    return fail("could not encode runtime event: " + std::string(runtime_control::to_string(line.error())));
  return write_all(*line);
}

// Every event is flushed as soon as it is written, so the line goes out whole in one pass of writes rather
// than through a buffer that would never hold more than this one line.
Result<void> EventWriter::write_all(const std::string& line) {
  SigpipeHeldBack held_back;
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t count = ::write(output_fd_, line.data() + written, line.size() - written);
    if (count < 0) {
      const int error_number = errno;
      if (error_number == EINTR) continue;
      if (error_number == EPIPE) held_back.discard_raised();
      return fail("could not write runtime event: " + std::system_category().message(error_number));
    }
    written += static_cast<std::size_t>(count);
  }
  return {};
}

}  // namespace nuvel::runtime::control_loop
