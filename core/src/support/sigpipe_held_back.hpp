// Writing to a pipe whose reader has gone must come back as EPIPE the caller can report, not as SIGPIPE
// ending the process. The signal is held back on this thread only for the write, and the one a broken pipe
// raised is taken off again, so the process-wide disposition stays as it is (ignoring SIGPIPE process-wide
// would also pass to every program the process starts).
//
// Threading: affects the calling thread only; create it around the write on that thread.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <ctime>

namespace nuvel::util {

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

}  // namespace nuvel::util
