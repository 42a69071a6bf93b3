// The desktop's background workers: four threads, started by the first submission and kept until the
// process ends, that run DesktopJobs in submission order, at most four at once. The GUI thread submits and
// never waits; a job posts its outcome back through the controller's GUI-thread queue.
//
// Threading: submit_job is called on the GUI thread. A job runs on one worker thread; an exception that
// escapes it is caught there (the job's own wrapper reports it, see tracked jobs) and the worker goes on.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "support/named_thread.hpp"
#include "support/result.hpp"

namespace nuvel::desktop::tasks {

inline constexpr int kWorkerCount = 4;
// Thread names are capped at 15 bytes here, so the index follows a short prefix.
inline constexpr util::ThreadName kWorkerNamePrefix{"nuvel-worker-"};

// A one-shot job: a callable with no arguments and no result, run at most once, movable between threads.
class DesktopJob {
 public:
  DesktopJob() = default;
  template <class F>
  explicit DesktopJob(F body) : body_(std::make_unique<Body<F>>(std::move(body))) {}

  explicit operator bool() const { return body_ != nullptr; }
  void run() {
    std::unique_ptr<BodyBase> body = std::move(body_);
    if (body) body->run();
  }

 private:
  struct BodyBase {
    virtual ~BodyBase() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct Body final : BodyBase {
    explicit Body(F f) : function(std::move(f)) {}
    void run() override { function(); }
    F function;
  };
  std::unique_ptr<BodyBase> body_;
};

// Queues the job, starting the workers on the first call. Errors (the job is then destroyed unrun):
// "Could not start desktop worker: " + the system's message (for every submission once a start failed),
// "Desktop background workers stopped unexpectedly".
Result<void> submit_job(DesktopJob job);

}  // namespace nuvel::desktop::tasks
