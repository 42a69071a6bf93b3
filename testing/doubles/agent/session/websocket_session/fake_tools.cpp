#include "doubles/agent/session/websocket_session/fake_tools.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <stop_token>

namespace nuvel::runtime::websocket_session::fakes {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kOversizedImageBytes = 1'000'000;
constexpr std::size_t kOversizedElements = 2'000;
constexpr std::size_t kOversizedElementBytes = 1'000;

std::chrono::milliseconds work_time(const json::Value& arguments) {
  const json::Value* value = arguments.is_object() ? arguments.find("work_ms") : nullptr;
  if (value == nullptr || value->kind() != json::Value::Kind::unsigned_int)
    return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(static_cast<std::int64_t>(value->as_u64()));
}

const json::Value* member(const json::Value& arguments, std::string_view key) {
  return arguments.is_object() ? arguments.find(key) : nullptr;
}

}  // namespace

json::Value oversized_visual_result();

namespace {

// Outside the coroutine: g++ 12 warns falsely about JSON values built within one.
tools::ToolOutcome outcome_of(const json::Value& arguments) {
  const json::Value* error = member(arguments, "error");
  if (error && error->is_string()) return fail(error->as_string());
  const json::Value* oversized = member(arguments, "oversized");
  if (oversized && oversized->is_bool() && oversized->as_bool()) return oversized_visual_result();
  const json::Value* result = member(arguments, "result");
  if (result) return *result;
  json::Value done = json::Object{};
  done.set("ok", true);
  done.set("summary", "done");
  return done;
}

}  // namespace

json::Value oversized_visual_result() {
  json::Value data = json::Object{};
  data.set("_nuvel_image", "data:image/jpeg;base64," + std::string(kOversizedImageBytes, 'A'));
  data.set("status", "observed");
  const json::Value row(std::string(kOversizedElementBytes, 'r'));
  data.set("elements", json::Array(kOversizedElements, row));
  json::Value result = json::Object{};
  result.set("ok", true);
  result.set("data", std::move(data));
  return result;
}

// The worker's state, shared between its thread and the call's coroutine. `done` and `committed` are
// touched only on the io_context, after the worker has posted its end there.
struct ScriptedDesktopTools::Work {
  explicit Work(asio::any_io_executor executor)
      : finished(std::move(executor), asio::steady_timer::time_point::max()) {}
  asio::steady_timer finished;
  bool done = false;
  bool committed = false;
};

ScriptedDesktopTools::ScriptedDesktopTools(std::filesystem::path activity_file)
    : activity_file_(std::move(activity_file)) {}

// Joining here (through the jthreads) keeps a worker from appending after the tool set is gone.
ScriptedDesktopTools::~ScriptedDesktopTools() = default;

asio::awaitable<tools::ToolOutcome> ScriptedDesktopTools::execute_computer_use_tool(tools::ToolCall call) {
  co_return co_await run(std::move(call));
}

asio::awaitable<tools::ToolOutcome> ScriptedDesktopTools::execute_desktop_tool(tools::ToolCall call,
                                                                               agent_host::AgentSettings) {
  co_return co_await run(std::move(call));
}

void ScriptedDesktopTools::note(std::string_view what, std::string_view call_id) {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  std::lock_guard lock(activity_mutex_);
  std::ofstream(activity_file_, std::ios::app) << what << ' ' << call_id << ' ' << now.count() << '\n'
                                               << std::flush;
}

asio::awaitable<tools::ToolOutcome> ScriptedDesktopTools::run(tools::ToolCall call) {
  const std::string id = call.call_id;
  note("start", id);
  // Declared out here: g++ 12 loses variables of an if's condition across a co_await inside it.
  const auto how_long = work_time(call.arguments);
  if (how_long.count() > 0) {
    // The call's wait may be cancelled at its deadline; the coroutine still waits for the worker to end,
    // so that it completes only once no effect can follow.
    co_await asio::this_coro::throw_if_cancelled(false);
    auto work = std::make_shared<Work>(co_await asio::this_coro::executor);
    workers_.emplace_back([this, id, how_long, work, stop = call.stop](std::stop_token teardown) {
      std::mutex mutex;
      std::condition_variable_any changed;
      std::stop_callback on_stop(stop, [&] {
        { std::lock_guard lock(mutex); }
        changed.notify_all();
      });
      bool stopped = false;
      {
        std::unique_lock lock(mutex);
        stopped = changed.wait_for(lock, teardown, how_long, [&] { return stop.stop_requested(); }) ||
                  teardown.stop_requested();
      }
      if (stopped) {
        note("stopped", id);
      } else {
        note("commit", id);
      }
      // At teardown the session's io_context may be gone; nobody waits then.
      if (teardown.stop_requested()) return;
      asio::post(work->finished.get_executor(), [work, stopped] {
        work->done = true;
        work->committed = !stopped;
        work->finished.cancel();
      });
    });
    while (!work->done) {
      auto [error] = co_await work->finished.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)error;
      co_await asio::this_coro::reset_cancellation_state();
    }
    if (!work->committed) {
      note("end", id);
      co_return fail("stopped");
    }
  }
  note("end", id);
  co_return outcome_of(call.arguments);
}

}  // namespace nuvel::runtime::websocket_session::fakes
