#include "bridge/tasks/worker_pool.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <variant>

#include "bridge/tasks/fault_guard.hpp"

namespace nuvel::desktop::tasks {
namespace {

// The job queue: any number of senders, workers receive in submission order. Closed once no worker is
// left to take jobs.
struct JobQueue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<DesktopJob> jobs;
  int receivers = 0;
};

void worker_main(const std::shared_ptr<JobQueue>& queue) {
  for (;;) {
    DesktopJob job;
    {
      std::unique_lock lock(queue->mutex);
      queue->ready.wait(lock, [&] { return !queue->jobs.empty(); });
      job = std::move(queue->jobs.front());
      queue->jobs.pop_front();
    }
    // The job's own wrapper reports its failures; nothing that escapes it may end the worker.
    (void)fault_of([&] { job.run(); });
  }
}

using PoolState = std::variant<std::shared_ptr<JobQueue>, std::string>;

PoolState start_worker_pool() {
  auto queue = std::make_shared<JobQueue>();
  for (int i = 0; i < kWorkerCount; ++i) {
    auto worker = util::start_named_thread(kWorkerNamePrefix.numbered(static_cast<unsigned>(i)),
                                           [queue] { worker_main(queue); });
    // The workers already started wait on a queue nobody sends to; they end with the process.
    if (!worker) return "Could not start desktop worker: " + worker.error().message;
    worker->detach();
    std::lock_guard lock(queue->mutex);
    ++queue->receivers;
  }
  return queue;
}

}  // namespace

Result<void> submit_job(DesktopJob job) {
  static const PoolState pool = start_worker_pool();
  if (const std::string* failure = std::get_if<std::string>(&pool)) return fail(*failure);
  const std::shared_ptr<JobQueue>& queue = std::get<std::shared_ptr<JobQueue>>(pool);
  {
    std::lock_guard lock(queue->mutex);
    if (queue->receivers == 0) return fail("Desktop background workers stopped unexpectedly");
    queue->jobs.push_back(std::move(job));
  }
  queue->ready.notify_one();
  return {};
}

}  // namespace nuvel::desktop::tasks
