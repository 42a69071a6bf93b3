#include "agent/tools/native_ui/native_ui.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <string>
#include <system_error>
#include <utility>

#include "asio/coroutine_frames.hpp"
#include "platform/process/child_process.hpp"
#include "support/log.hpp"
#include "support/utf8.hpp"

namespace nuvel::runtime::native_ui {

namespace asio = boost::asio;

class RunningWorker final : public computer_use::SessionWorker {
 public:
  RunningWorker(platform::process::ChildProcess process, asio::local::stream_protocol::socket stream)
      : process_(std::move(process)), stream_(std::move(stream)) {}
  // The socket goes first, then the process is killed and reaped.
  ~RunningWorker() override { stream_.close(); }

  asio::local::stream_protocol::socket& stream() { return stream_; }
  std::string& pending() { return pending_; }
  pid_t pid() const { return process_.pid(); }

 private:
  platform::process::ChildProcess process_;
  asio::local::stream_protocol::socket stream_;
  // Bytes read past the last line; the worker alternates strictly, so normally none.
  std::string pending_;
};

namespace {

constexpr std::string_view kLogTarget = "nuvel_runtime::agent::tools";
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// "0x" (a lower-case x) and 1 to 16 hexadecimal digits of either case.
bool is_window_id_text(std::string_view text) {
  if (text.size() < 3 || text.size() > 18 || !text.starts_with("0x")) return false;
  for (char c : text.substr(2))
    if (!is_hex_digit(c)) return false;
  return true;
}

bool is_string_of(const json::Value* value, std::size_t min_chars, std::size_t max_chars) {
  if (!value || !value->is_string()) return false;
  const std::size_t chars = util::count_chars(value->as_string());
  return chars >= min_chars && chars <= max_chars;
}

std::string without_prefix(std::string text, std::string_view prefix) {
  return text.starts_with(prefix) ? text.substr(prefix.size()) : text;
}

asio::awaitable<Result<void>> write_line(RunningWorker& worker, std::string line) {
  auto [error, written] = co_await asio::async_write(worker.stream(), asio::buffer(line), kAwait);
  if (error || written != line.size())
    co_return fail("UI worker write failed: " + (error ? error.message() : std::string("short write")));
  co_return Result<void>();
}

asio::awaitable<Result<std::unique_ptr<RunningWorker>>> start_with_handshake(
    const std::filesystem::path& program) {
  auto started = start_worker(co_await asio::this_coro::executor, program);
  if (!started) co_return started.error();
  Result<json::Value> ready = co_await read_response(**started);
  const json::Value* flag = ready ? ready->find("ready") : nullptr;
  if (!flag || !flag->is_bool() || !flag->as_bool()) co_return fail(std::string(kDidNotInitialize));
  co_return std::move(*started);
}

asio::awaitable<tools::ToolOutcome> exchange(RunningWorker& worker, const json::Value& request) {
  const std::string id = boost::uuids::to_string(boost::uuids::random_generator()());
  json::Value message = json::Object{};
  message.set("id", id);
  message.set("request", request);
  std::string line = json::to_compact(message);
  if (line.size() > kMaxRequestLineBytes) co_return fail(std::string(kRequestTooLarge));
  line.push_back('\n');
  Result<void> written = co_await write_line(worker, std::move(line));
  if (!written) co_return written.error();

  NUVEL_CO_TRY(response, co_await read_response(worker));
  const json::Value* answered = response.find("id");
  const json::Value* result = response.find("result");
  const json::Value* ok = result ? result->find("ok") : nullptr;
  if (!answered || !answered->is_string() || answered->as_string() != id || !result->is_object() || !ok ||
      !ok->is_bool())
    co_return fail(std::string(kStaleResponse));
  co_return *result;
}

}  // namespace

std::filesystem::path default_worker_program() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  return self.parent_path() / kWorkerProgramName;
}

Result<json::Value> parse_inspect_args(const json::Value& arguments) {
  const Error refused = fail(std::string(kInspectArgumentsError));
  if (!arguments.is_object()) return refused;
  for (const auto& [key, value] : arguments.as_object())
    if (key != "window_id" && key != "query") return refused;
  const json::Value* window_id = arguments.find("window_id");
  if (!window_id || !window_id->is_string() || !is_window_id_text(window_id->as_string())) return refused;
  const json::Value* query = arguments.find("query");
  if (query && !is_string_of(query, 1, kMaxQueryChars)) return refused;
  json::Value request = json::Object{};
  request.set("operation", "inspect");
  request.set("window_id", *window_id);
  request.set("query", query ? *query : json::Value());
  return request;
}

Result<json::Value> parse_action(json::Value target, const json::Value& arguments) {
  const json::Value* action = arguments.find("action");
  if (!action || !action->is_string()) return fail(std::string(kActionRequired));
  const std::string& word = action->as_string();
  const json::Value* text = arguments.find("text");
  if (word == "focus" || word == "invoke" || word == "toggle" || word == "select") {
    if (text) return fail(std::string(kInvalidAction));
  } else if (word == "set_value") {
    if (!is_string_of(text, 1, kMaxValueChars)) return fail(std::string(kInvalidAction));
  } else {
    return fail(std::string(kInvalidAction));
  }
  json::Value request = json::Object{};
  request.set("operation", "act");
  request.set("target", std::move(target));
  request.set("action", word);
  request.set("text", text ? *text : json::Value());
  return request;
}

Result<std::unique_ptr<RunningWorker>> start_worker(const asio::any_io_executor& executor,
                                                    const std::filesystem::path& program) {
  platform::process::SpawnOptions options;
  options.program = program;
  options.connect_standard_io = true;
  auto process = platform::process::ChildProcess::spawn(executor, options);
  if (!process)
    return fail("Could not start UI worker: " +
                without_prefix(process.error().message, "could not start " + program.string() + ": "));
  UniqueFd io = process->take_standard_io();
  if (!io) return fail("Missing UI worker input");
  asio::local::stream_protocol::socket stream(executor);
  boost::system::error_code error;
  stream.assign(asio::local::stream_protocol(), io.get(), error);
  if (error) return fail("Missing UI worker output");
  io.release();
  return std::make_unique<RunningWorker>(std::move(*process), std::move(stream));
}

asio::awaitable<Result<json::Value>> read_response(RunningWorker& worker) {
  std::string& pending = worker.pending();
  // One byte past the bound: a line that needs it is oversized.
  auto [error, length] = co_await asio::async_read_until(
      worker.stream(), asio::dynamic_buffer(pending, kMaxResponseLineBytes + 1), '\n', kAwait);
  // A worker that ends with some of our request unread resets its end of the socket rather than closing
  // it: it has closed its output all the same.
  if (error == asio::error::eof || error == asio::error::connection_reset ||
      error == asio::error::not_found || (!error && length > kMaxResponseLineBytes))
    co_return fail(std::string(kClosedOrOversized));
  if (error) co_return fail("UI worker read failed: " + error.message());
  const std::string line = pending.substr(0, length);
  pending.erase(0, length);
  Result<json::Value> parsed = json::parse(line);
  if (!parsed) co_return fail(std::string(kInvalidResponse));
  co_return std::move(*parsed);
}

asio::awaitable<tools::ToolOutcome> request(std::unique_ptr<computer_use::SessionWorker>& worker,
                                            const std::filesystem::path& program,
                                            const json::Value& request) {
  if (!dynamic_cast<RunningWorker*>(worker.get())) {
    Result<std::unique_ptr<RunningWorker>> started = co_await start_with_handshake(program);
    if (!started) co_return started.error();
    worker = std::move(*started);
  }
  co_return co_await exchange(static_cast<RunningWorker&>(*worker), request);
}

asio::awaitable<tools::ToolOutcome> run_with_deadline(computer_use::ComputerUseState& state,
                                                      std::filesystem::path program,
                                                      json::Value request_value,
                                                      std::chrono::milliseconds deadline) {
  computer_use::SlotOperation operation =
      [program = std::move(program), request_value = std::move(request_value)](
          std::unique_ptr<computer_use::SessionWorker>& worker) -> asio::awaitable<tools::ToolOutcome> {
    return request(worker, program, request_value);
  };
  constexpr computer_use::SlotTexts texts{kTimedOut, kCancelled};
  tools::ToolOutcome outcome =
      co_await computer_use::run_in_slot(state.ui_worker, std::move(operation), deadline, texts);
  if (!outcome)
    logging::log_warn(kLogTarget,
                      "UI worker request failed; the worker was stopped: " + outcome.error().message);
  co_return outcome;
}

asio::awaitable<tools::ToolOutcome> inspect(computer_use::ComputerUseState& state,
                                            std::filesystem::path program, json::Value arguments) {
  NUVEL_CO_TRY(request_value, parse_inspect_args(arguments));
  co_return co_await run_with_deadline(state, std::move(program), std::move(request_value));
}

}  // namespace nuvel::runtime::native_ui
