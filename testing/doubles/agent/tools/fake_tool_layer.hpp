// A scripted tool set for the tool-call tests: each tool name answers a value or an error at once, sleeps
// on the io_context, waits for the test to release it, or runs a worker thread that commits an effect only
// when released before its stop was requested. Every start, end and effect is logged in order, so tests
// can tell whether calls overlapped and whether a stopped call still acted.
//
// Threading: the tool operations run on the test's io_context; workers log from their own threads, under
// the log's lock. The destructor stops and joins every worker.
#pragma once

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "agent/tools/tool_layer.hpp"

namespace nuvel::runtime::test_support {

// A gate that a held tool waits at until the test opens it.
class Latch {
 public:
  explicit Latch(boost::asio::any_io_executor executor)
      : timer_(std::move(executor), boost::asio::steady_timer::time_point::max()) {}
  void open() {
    open_ = true;
    timer_.cancel();
  }
  bool is_open() const { return open_; }
  // True once opened; false when the wait was cancelled first.
  boost::asio::awaitable<bool> wait() {
    if (open_) co_return true;
    co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return open_;
  }

 private:
  boost::asio::steady_timer timer_;
  bool open_ = false;
};

// A worker thread's gate: it commits its effect only when released while no stop has been requested.
struct WorkerGate {
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  void release() {
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    changed.notify_all();
  }
};

struct FakeBehaviour {
  enum class Kind { value, error, sleep, held, worker };
  Kind kind = Kind::value;
  json::Value result = json::Object{};
  std::string error;
  std::chrono::milliseconds sleep{0};
  std::shared_ptr<Latch> latch;
  std::shared_ptr<WorkerGate> gate;
  bool ignores_stop = false;  // a worker that finishes its work whatever it is told
};

inline FakeBehaviour answers(json::Value result) {
  FakeBehaviour b;
  b.result = std::move(result);
  return b;
}
inline FakeBehaviour fails_with(std::string error) {
  FakeBehaviour b;
  b.kind = FakeBehaviour::Kind::error;
  b.error = std::move(error);
  return b;
}
inline FakeBehaviour sleeps(std::chrono::milliseconds how_long, json::Value result = json::Object{}) {
  FakeBehaviour b;
  b.kind = FakeBehaviour::Kind::sleep;
  b.sleep = how_long;
  b.result = std::move(result);
  return b;
}
inline FakeBehaviour held_by(std::shared_ptr<Latch> latch) {
  FakeBehaviour b;
  b.kind = FakeBehaviour::Kind::held;
  b.latch = std::move(latch);
  return b;
}
inline FakeBehaviour works_until(std::shared_ptr<WorkerGate> gate, bool ignores_stop = false) {
  FakeBehaviour b;
  b.kind = FakeBehaviour::Kind::worker;
  b.gate = std::move(gate);
  b.ignores_stop = ignores_stop;
  return b;
}

class FakeToolLayer : public tools::DesktopToolLayer {
 public:
  ~FakeToolLayer() override {
    for (auto& worker : workers_) worker.request_stop();
    workers_.clear();  // joins
  }

  // Waits for every worker to end; each must have been released or stopped.
  void join_workers() {
    for (auto& worker : workers_)
      if (worker.joinable()) worker.join();
  }

  // How calls of `name` behave; an unscripted name answers {"ok": true}.
  void on(std::string name, FakeBehaviour behaviour) { behaviours_[std::move(name)] = std::move(behaviour); }
  // Drops the scripted behaviours; a test calls it before its io_context goes, so that no latch's timer
  // outlives the context it was made on.
  void forget_behaviours() { behaviours_.clear(); }

  // "start:<call>", "end:<call>", "effect:<call>", "dropped:<call>", in the order they happened.
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  bool has_event(const std::string& event) const {
    std::lock_guard lock(mutex_);
    return std::find(events_.begin(), events_.end(), event) != events_.end();
  }
  // Whether a call's stop token had been requested when it last looked.
  bool stop_seen(const std::string& call_id) const {
    std::lock_guard lock(mutex_);
    return stops_.contains(call_id);
  }
  std::vector<tools::ToolCall> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::string> calls_via() const {
    std::lock_guard lock(mutex_);
    return via_;
  }

  int observation_clears = 0;
  int input_target_clears = 0;

  boost::asio::awaitable<tools::ToolOutcome> execute_computer_use_tool(tools::ToolCall call) override {
    note_via("computer_use");
    co_return co_await run(std::move(call));
  }
  boost::asio::awaitable<tools::ToolOutcome> execute_desktop_tool(tools::ToolCall call,
                                                                  agent_host::AgentSettings) override {
    note_via("desktop");
    co_return co_await run(std::move(call));
  }
  void clear_latest_observation() override { ++observation_clears; }
  void clear_input_target() override { ++input_target_clears; }

  // Summaries that show which one was used and never carry a value.
  json::Value summarize_powershell_arguments_for_trace(const json::Value&) override {
    return summary("powershell_arguments");
  }
  json::Value summarize_direct_tool_arguments_for_trace(std::string_view name, const json::Value&) override {
    return summary("direct_arguments:" + std::string(name));
  }
  json::Value summarize_powershell_result_for_trace(const json::Value&) override {
    return summary("powershell_result");
  }
  json::Value summarize_screenshot_result_for_trace(const json::Value&) override {
    return summary("screenshot_result");
  }
  json::Value summarize_direct_tool_result_for_trace(std::string_view name, const json::Value&) override {
    return summary("direct_result:" + std::string(name));
  }

  // Runs a call by the script of its name; also used by the fake outside tool.
  boost::asio::awaitable<tools::ToolOutcome> run(tools::ToolCall call) {
    const FakeBehaviour behaviour = behaviour_of(call.name);
    const std::string id = call.call_id;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(call);
    }
    log("start:" + id);
    tools::ToolOutcome outcome = behaviour.result;
    switch (behaviour.kind) {
      case FakeBehaviour::Kind::value:
        break;
      case FakeBehaviour::Kind::error:
        outcome = fail(behaviour.error);
        break;
      case FakeBehaviour::Kind::sleep: {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, behaviour.sleep);
        auto [error] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (error || call.stop.stop_requested()) co_return dropped(id, call.stop);
        log("effect:" + id);
        break;
      }
      case FakeBehaviour::Kind::held:
        if (!co_await behaviour.latch->wait() || call.stop.stop_requested()) co_return dropped(id, call.stop);
        break;
      case FakeBehaviour::Kind::worker: {
        // A stubborn tool neither stops its worker nor lets a cancelled wait end its own wait.
        if (behaviour.ignores_stop) co_await boost::asio::this_coro::throw_if_cancelled(false);
        auto finished = std::make_shared<Finished>(co_await boost::asio::this_coro::executor);
        start_worker(id, behaviour.gate, finished, behaviour.ignores_stop ? std::stop_token() : call.stop);
        while (!finished->done) {
          auto [error] =
              co_await finished->timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
          (void)error;
          if (!behaviour.ignores_stop) break;
          co_await boost::asio::this_coro::reset_cancellation_state();
        }
        if (!behaviour.ignores_stop && call.stop.stop_requested()) co_return dropped(id, call.stop);
        break;
      }
    }
    log("end:" + id);
    co_return outcome;
  }

 private:
  static json::Value summary(std::string which) {
    json::Value value = json::Object{};
    value.set("summary_of", std::move(which));
    return value;
  }

  FakeBehaviour behaviour_of(const std::string& name) const {
    auto it = behaviours_.find(name);
    if (it != behaviours_.end()) return it->second;
    json::Value ok = json::Object{};
    ok.set("ok", true);
    return answers(ok);
  }

  void log(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  void note_via(std::string via) {
    std::lock_guard lock(mutex_);
    via_.push_back(std::move(via));
  }

  tools::ToolOutcome dropped(const std::string& id, const std::stop_token& stop) {
    std::lock_guard lock(mutex_);
    if (stop.stop_requested()) stops_.insert(id);
    events_.push_back("dropped:" + id);
    return fail("dropped");
  }

  // The worker decides under its gate's lock, where it also learns of the stop: once the stop has been
  // requested, no effect can follow.
  // Set on the io_context when the worker has ended.
  struct Finished {
    explicit Finished(boost::asio::any_io_executor executor)
        : timer(std::move(executor), boost::asio::steady_timer::time_point::max()) {}
    boost::asio::steady_timer timer;
    bool done = false;
  };

  void start_worker(std::string id, std::shared_ptr<WorkerGate> gate, std::shared_ptr<Finished> finished,
                    std::stop_token call_stop) {
    workers_.emplace_back([this, id, gate, finished, call_stop](std::stop_token teardown) {
      // Taking the lock before notifying closes the gap between the waiter's check and its sleep.
      const auto wake = [&] {
        { std::lock_guard lock(gate->mutex); }
        gate->changed.notify_all();
      };
      std::stop_callback on_stop(call_stop, wake);
      std::stop_callback on_teardown(teardown, wake);
      {
        std::unique_lock lock(gate->mutex);
        gate->changed.wait(
            lock, [&] { return gate->released || call_stop.stop_requested() || teardown.stop_requested(); });
        if (gate->released && !call_stop.stop_requested() && !teardown.stop_requested()) log("effect:" + id);
      }
      // At teardown the test's io_context may be gone; nobody waits then.
      if (!teardown.stop_requested())
        boost::asio::post(finished->timer.get_executor(), [finished] {
          finished->done = true;
          finished->timer.cancel();
        });
    });
  }

  std::map<std::string, FakeBehaviour> behaviours_;
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
  std::set<std::string> stops_;
  std::vector<tools::ToolCall> calls_;
  std::vector<std::string> via_;
  std::vector<std::jthread> workers_;
};

// The outside computer-use tool: counts the turn contexts it opens and runs "js" calls through the
// fake tool set.
class FakeLcuTool : public tools::LcuTool {
 public:
  struct Context : tools::LcuTurnContext {
    std::string turn_id;
    bool completed = false;
    void mark_completed() override { completed = true; }
  };

  explicit FakeLcuTool(std::shared_ptr<FakeToolLayer> layer) : layer_(std::move(layer)) {}

  std::shared_ptr<tools::LcuTurnContext> open_lcu_turn(std::string_view, std::string_view turn_id) override {
    auto context = std::make_shared<Context>();
    context->turn_id = std::string(turn_id);
    opened.push_back(context);
    return context;
  }
  boost::asio::awaitable<tools::ToolOutcome> run_lcu_session(std::shared_ptr<tools::LcuTurnContext> context,
                                                             tools::ToolCall call) override {
    contexts_used.push_back(std::move(context));
    co_return co_await layer_->run(std::move(call));
  }

  std::vector<std::shared_ptr<Context>> opened;
  std::vector<std::shared_ptr<tools::LcuTurnContext>> contexts_used;

 private:
  std::shared_ptr<FakeToolLayer> layer_;
};

}  // namespace nuvel::runtime::test_support
