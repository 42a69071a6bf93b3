/*
 * Drives the tool-call side of a voice session: requests enter through `handle_tool_request`, the
 * fake tool layer runs them, and finished calls come back through the state's completion queue to
 * `handle_tool_completion`, which sends a `tool.result` or drops it. The fixture holds the active
 * turn, the trace, the progress and the sent messages, and a ToolSession view is built from them
 * for a single step. Test bodies are coroutines, so calls advance while the body is suspended. The
 * checks afterwards read the sent messages, the fake layer's event list and the captured log
 * lines.
 */
#include "agent/session/websocket_session/tool_calls.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/session/websocket_session/tool_payload.hpp"
#include "agent/transport/voice_socket/voice_socket.hpp"
// Before the fake tool layer, whose inline coroutines draw the false warning too.
#include "asio/coroutine_frames.hpp"
#include "doubles/agent/tools/fake_tool_layer.hpp"
#include "support/log.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_coroutine.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_backend.hpp"

namespace nuvel::runtime::websocket_session {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using std::chrono::steady_clock;
using test_support::answers;
using test_support::fails_with;
using test_support::FakeLcuTool;
using test_support::FakeToolLayer;
using test_support::held_by;
using test_support::Latch;
using test_support::run_coroutine;
using test_support::sleeps;
using test_support::WorkerGate;
using test_support::works_until;
using testing::TempDir;
using voice_messages::ToolRequest;

// `kTurn` is the active turn unless a test changes it; `kOtherTurn` stands for a turn that is not
// active. The log target has to match the one the tool calls log under, because the capture is
// created with it.
constexpr std::string_view kToolSessionId = "0b7d3c52-6a1e-4f3b-9c2d-5e8f7a6b4c3d";
constexpr std::string_view kTurn = "8c3e1f2a-4b5d-4c6e-9f70-123456789abc";
constexpr std::string_view kOtherTurn = "11111111-2222-4333-8444-555555555555";
constexpr std::string_view kToolCallsLogTarget = "nuvel_runtime::agent::websocket_session";

// The text must be a valid UUID, since the parse result is dereferenced unchecked.
Uuid uuid(std::string_view text) { return *voice_messages::parse_uuid(text); }

// Text that does not parse fails the test but still yields a default value, so this also works
// inside expressions and coroutines.
json::Value parse_json(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value();
}

// The fields not set here, such as the model round and the sequence, keep their defaults; the
// trace test fills some of them in itself.
ToolRequest tool_request(std::string call_id, std::string name, json::Value arguments = json::Object{},
                         std::optional<std::uint64_t> deadline_ms = std::nullopt,
                         std::string_view turn = kTurn) {
  ToolRequest request;
  request.turn_id = uuid(turn);
  request.call_id = std::move(call_id);
  request.name = std::move(name);
  request.arguments = std::move(arguments);
  request.deadline_ms = deadline_ms;
  return request;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds how_long) {
  // `as_tuple` returns a timer error as a value, so a cancelled wait ends quietly instead of
  // throwing.
  asio::steady_timer timer(co_await asio::this_coro::executor, how_long);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Lets the io_context run everything that is ready (tasks starting, posted completions).
asio::awaitable<void> settle() {
  // A posted continuation goes behind the work already queued, so one round runs what was ready
  // and twenty rounds also cover the follow-ups that work posts. It does not wait for timers or
  // for other threads.
  for (int i = 0; i < 20; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Races the queue against a timer, and whichever loses is cancelled. Index 0 is the completion;
// when the timer wins, the caller gets an empty optional.
asio::awaitable<std::optional<ToolCompletion>> take_completion(ToolCallState& state,
                                                               std::chrono::milliseconds timeout) {
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  auto result = co_await (state.completions->next() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (result.index() == 0) co_return std::move(std::get<0>(result));
  co_return std::nullopt;
}

// Waits until `done` holds, looking every few milliseconds; false when `give_up` passes first.
asio::awaitable<bool> wait_until(std::function<bool()> done, std::chrono::milliseconds give_up = 5s) {
  // The condition is checked before the clock, so one that already holds returns true without
  // suspending. Between looks the coroutine waits on a timer, which leaves the thread free for the
  // work it is waiting for.
  const auto deadline = steady_clock::now() + give_up;
  while (!done()) {
    if (steady_clock::now() >= deadline) co_return false;
    co_await sleep_for(2ms);
  }
  co_return true;
}

struct SentMessage {
  json::Value message;
  // The computer-task progress as it stood when the message was sent.
  std::optional<runtime_control::RuntimeComputerTaskProgress> progress;
};

// Shared by the tests that run calls. The members stand for what a live session would own, so a
// test moves to another turn, ends it or makes sending fail by changing a member between steps.
class ToolCallsTest : public ::testing::Test {
 protected:
  void SetUp() override { logging::install_logger(sink, logging::LogLevel::info); }
  // Takes the capture out of the global logger, so that later tests do not write into it.
  void TearDown() override { logging::install_logger(nullptr, logging::LogLevel::off); }

  // Starts with everything permitted but no outside tool set, so a test switches off or adds only
  // what it is about. Test bodies keep the state as a local, so it ends while its executor still
  // runs.
  std::unique_ptr<ToolCallState> make_state(asio::any_io_executor executor) {
    auto state = std::make_unique<ToolCallState>(executor, settings, layer);
    state->desktop_tools_allowed = true;
    state->native_computer_use_negotiated = true;
    return state;
  }

  // The turn is read when the view is built, so a view made earlier does not notice that
  // `turn_active` changed. The request counter and the outside tool's context are written back to
  // the fixture through the view, and tests read them there.
  ToolSession view(ToolCallState& state) {
    ToolSession session{kToolSessionId, std::nullopt,
                        state,          trace,
                        runtime_state,  [this](const json::Value& message) { return record_send(message); }};
    if (turn_active) session.active_turn.emplace(ActiveTurnView{turn_id, tool_requests, lcu_context});
    return session;
  }

  // The message is taken by value because an awaitable starts only when awaited, and a reference
  // could be dangling by then.
  asio::awaitable<Result<void>> record_send(json::Value message) {
    // Recorded before the error is returned, so a message whose sending failed is in `sent` too.
    // The progress is captured now because later calls overwrite it.
    sent.push_back({std::move(message), runtime_state.task_progress_snapshot().progress});
    if (send_error) co_return fail(*send_error);
    co_return Result<void>();
  }

  // The view lives just for this call, while the tool runs on after it returns.
  void request(ToolCallState& state, const ToolRequest& r) {
    ToolSession session = view(state);
    handle_tool_request(session, r);
  }

  // Handles completions as the session loop would until `count` messages have gone out.
  asio::awaitable<void> pump(ToolCallState& state, std::size_t count,
                             std::chrono::milliseconds give_up = 10s) {
    // `count` is the total in `sent`, not the number still to come: a test that has one message
    // and wants one more passes 2. A completion that is dropped without a message does not end the
    // loop.
    const auto deadline = steady_clock::now() + give_up;
    while (sent.size() < count && steady_clock::now() < deadline) {
      // Passes on the time that is left, so several completions share one time limit.
      auto completion = co_await take_completion(
          state, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now()));
      if (!completion) break;
      ToolSession session = view(state);
      auto handled = co_await handle_tool_completion(session, std::move(*completion));
      EXPECT_TRUE(handled) << handled.error().message;
    }
    // Also catches surplus messages that were there before the loop began.
    EXPECT_EQ(sent.size(), count) << "messages sent";
  }

  // The sent `tool.result` of a call.
  const json::Value* result_of(std::string_view call_id) const {
    // Returns the first match, or null when the call got no answer. The pointer refers into
    // `sent`, so it is valid only until that vector is changed.
    for (const auto& s : sent) {
      const json::Value* id = s.message.find("callId");
      if (id != nullptr && id->is_string() && id->as_string() == call_id) return &s.message;
    }
    return nullptr;
  }

  // The tool calls' own lines.
  std::shared_ptr<nuvel::testing::LogCapture> sink =
      std::make_shared<nuvel::testing::LogCapture>(std::string(kToolCallsLogTarget));
  std::shared_ptr<FakeToolLayer> layer = std::make_shared<FakeToolLayer>();
  agent_host::AgentSettings settings;
  runtime_state::RuntimeState runtime_state;
  // Empty unless a test opens one, so most tests run without trace records.
  std::optional<diagnostic_trace::DiagnosticTrace> trace;
  Uuid turn_id = uuid(kTurn);
  bool turn_active = true;
  std::uint64_t tool_requests = 0;
  std::shared_ptr<tools::LcuTurnContext> lcu_context;
  std::vector<SentMessage> sent;
  // When set, sending fails with this text.
  std::optional<std::string> send_error;
};

// Turns a missing result or a missing error into readable text, so a failed comparison shows which
// of them it was and no null is dereferenced.
std::string error_of(const json::Value* result) {
  if (result == nullptr) return "<no result>";
  const json::Value* error = result->find("error");
  return error != nullptr && error->is_string() ? error->as_string() : "<no error>";
}

TEST(ToolNames, ClassificationLists) {
  // The groups overlap: the window, pointer and keyboard tools here count as direct and as
  // computer use. Each listed tool in the direct, computer-use or js group is also serialised, and
  // so is `run_powershell`, which is in none of them. Names match exactly, so another case or a
  // trailing space makes a tool unknown, and unknown tools run unserialised and without a label.
  const struct {
    const char* name;
    bool direct, computer_use, js, serialised;
    std::optional<std::string_view> label;
  } cases[] = {
      {"file_find", true, false, false, true, "observing"},
      {"file_open", true, false, false, true, "acting"},
      {"system_get_volume", true, false, false, true, "observing"},
      {"system_mute", true, false, false, true, "acting"},
      {"window_list", true, true, false, true, "observing"},
      {"window_focus", true, true, false, true, "focusing"},
      {"pointer_double_click", true, true, false, true, "acting"},
      {"keyboard_type", true, true, false, true, "acting"},
      {"text_entry", true, true, false, true, "acting"},
      {"ui_inspect", false, true, false, true, "observing"},
      {"ui_action", false, true, false, true, "acting"},
      {"ui_batch", false, true, false, true, std::nullopt},
      {"screen_observe", false, true, false, true, "observing"},
      {"browser_open", false, true, false, true, std::nullopt},
      {"run_powershell", false, false, false, true, "acting"},
      {"js", false, false, true, true, std::nullopt},
      {"js_reset", false, false, true, true, std::nullopt},
      {"web_read", false, false, false, false, std::nullopt},
      {"File_Find", false, false, false, false, std::nullopt},
      {"file_find ", false, false, false, false, std::nullopt},
      {"", false, false, false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tools::is_direct_tool(c.name), c.direct) << c.name;
    EXPECT_EQ(tools::is_computer_use_tool(c.name), c.computer_use) << c.name;
    EXPECT_EQ(tools::is_js_tool(c.name), c.js) << c.name;
    EXPECT_EQ(is_serialised_tool(c.name), c.serialised) << c.name;
    EXPECT_EQ(tool_progress_label(c.name, json::Object{}), c.label) << c.name;
  }
  // For `app_control` the label depends on the action argument. An action without a label of its
  // own, one that is not a string and a missing one fall back to "observing".
  const struct {
    const char* arguments;
    std::string_view label;
  } app_control[] = {{R"({"action":"focus"})", "focusing"},
                     {R"({"action":"open"})", "launching"},
                     {R"({"action":"close"})", "observing"},
                     {R"({"action":["open"]})", "observing"},
                     {"{}", "observing"}};
  for (const auto& c : app_control)
    EXPECT_EQ(tool_progress_label("app_control", parse_json(c.arguments)), c.label) << c.arguments;
}

TEST(ToolDeadlines, DefaultAndCap) {
  // Without a deadline a call gets 40 seconds. A requested one is kept up to 375,000 ms, and
  // 375,001 shows the cut just above that limit.
  EXPECT_EQ(tool_deadline(std::nullopt), 40'000ms);
  EXPECT_EQ(tool_deadline(1), 1ms);
  EXPECT_EQ(tool_deadline(375'000), 375'000ms);
  EXPECT_EQ(tool_deadline(375'001), 375'000ms);
}

TEST(ToolCallKeys, CancelMatchingAndForget) {
  const Uuid a = uuid(kTurn);
  const Uuid b = uuid(kOtherTurn);
  // Call id "1" occurs in both turns, so the surviving entry proves that forgetting goes by turn
  // and not by call id.
  CancelledToolCalls cancelled{{a, "1"}, {a, "2"}, {b, "1"}};
  forget_cancelled_calls(cancelled, a);
  EXPECT_EQ(cancelled, (CancelledToolCalls{{b, "1"}}));
}

// A scripted `tool.request` over a real voice socket is answered with one `tool.result`.
TEST_F(ToolCallsTest, RequestOverTheVoiceSocketIsAnsweredWithItsResult) {
  auto dir = TempDir::create("nuvel-tool-calls");
  ASSERT_TRUE(dir) << dir.error().message;
  auto backend = testing::TestBackend::start();
  ASSERT_TRUE(backend) << backend.error().message;
  const std::string ready =
      R"({"type":"session.ready","protocolVersion":1,"sessionId":")" + std::string(kToolSessionId) + R"("})";
  const std::string request = R"({"type":"tool.request","turnId":")" + std::string(kTurn) +
                              R"(","callId":"call-7","name":"window_list","arguments":{"filter":"x"},)"
                              R"("deadlineMs":5000,"modelRoundId":"r1","toolBatchId":"b1","sequence":3})";
  testing::VoiceSession script;
  using Kind = testing::VoiceStep::Kind;
  // The backend waits for the client's first message, then sends the ready message and the
  // request, then waits for the result. So the client's texts are its opening message at index 0
  // and the `tool.result` at index 1.
  script.steps = {{Kind::receive_text, {}, 0ms, std::nullopt},
                  {Kind::send_text, ready, 0ms, std::nullopt},
                  {Kind::send_text, request, 0ms, std::nullopt},
                  {Kind::receive_text, {}, 0ms, std::nullopt}};
  (*backend)->add_voice_session("/ws/voice/", script);

  settings.backend_base_url = (*backend)->origin() + "/";
  settings.session_token = "tok";
  settings.language = "en";
  realtime_config::PcConfigResponse config;
  config.voice_socket_path = "/ws/voice/";
  config.voice_protocol_version = 1;
  voice_socket::ConnectOptions options;
  options.open_trace = [&](std::string_view id) {
    return diagnostic_trace::DiagnosticTrace::open_in(*dir / "logs", id);
  };
  // The "extra" field is there to be left out: the expected message below has only the fields a
  // result may carry.
  layer->on(
      "window_list",
      answers(parse_json(R"({"ok":true,"summary":"2 windows","data":{"windows":[1,2]},"extra":"dropped"})")));
  std::atomic<bool> cancel{false};

  auto body = [&]() -> asio::awaitable<void> {
    auto socket = co_await voice_socket::connect(settings, config, "zo_ruda", "ptt", cancel, options);
    EXPECT_TRUE(socket);
    // Googletest's ASSERT macros use a plain `return`, which a coroutine does not allow. Test
    // bodies therefore use EXPECT and leave with `co_return` where going on would dereference
    // nothing.
    if (!socket) co_return;
    auto state = make_state(co_await asio::this_coro::executor);
    auto event = co_await socket->next_event();
    EXPECT_TRUE(event && std::holds_alternative<ToolRequest>(*event));
    if (!event || !std::holds_alternative<ToolRequest>(*event)) co_return;
    // Built by hand instead of through `view`, because here the session id, the trace and the
    // sending belong to the real socket.
    ToolSession session{socket->session_id(),
                        ActiveTurnView{turn_id, tool_requests, lcu_context},
                        *state,
                        socket->trace(),
                        runtime_state,
                        [&](const json::Value& message) {
                          // Keeps a copy for the checks and passes the message on to the real
                          // socket.
                          sent.push_back({message, runtime_state.task_progress_snapshot().progress});
                          return voice_socket::send_json(*socket, message);
                        }};
    handle_tool_request(session, std::get<ToolRequest>(*event));
    // The label is set inside the request handler, before the tool has had a chance to run, since
    // this coroutine has not suspended in between.
    EXPECT_EQ(runtime_state.task_progress_snapshot().progress,
              (runtime_control::RuntimeComputerTaskProgress{std::string(kTurn), "observing"}));
    auto completion = co_await take_completion(*state, 5s);
    EXPECT_TRUE(completion);
    if (!completion) co_return;
    auto handled = co_await handle_tool_completion(session, std::move(*completion));
    EXPECT_TRUE(handled);
    // The writer task runs on this thread, so the wait must not block it.
    const auto result_sent = [&] {
      const auto all = (*backend)->voice_connections();
      return !all.empty() && all[0].texts.size() >= 2;
    };
    EXPECT_TRUE(co_await wait_until(result_sent));
  };
  ASSERT_TRUE(run_coroutine(body()));

  const auto connections = (*backend)->voice_connections();
  ASSERT_EQ(connections.size(), 1u);
  ASSERT_EQ(connections[0].texts.size(), 2u);
  // The model round, batch and sequence of the request are not sent back; turn id and call id are
  // enough to match the result.
  EXPECT_EQ(parse_json(connections[0].texts[1]),
            parse_json(R"({"type":"tool.result","turnId":")" + std::string(kTurn) +
                       R"(","callId":"call-7","ok":true,"summary":"2 windows","data":{"windows":[1,2]}})"));
  ASSERT_EQ(sent.size(), 1u);
  // By the time the result goes out, the progress has moved from "observing" to "planning".
  EXPECT_EQ(sent[0].progress, (runtime_control::RuntimeComputerTaskProgress{std::string(kTurn), "planning"}));
  EXPECT_EQ(tool_requests, 1u);
  ASSERT_EQ(layer->calls().size(), 1u);
  EXPECT_EQ(layer->calls()[0].turn_id, kTurn);
  EXPECT_EQ(layer->calls()[0].session_id, kToolSessionId);
  // `window_list` is both a direct and a computer-use tool. With native computer use negotiated,
  // it takes the computer-use way.
  EXPECT_EQ(layer->calls_via(), std::vector<std::string>{"computer_use"});
  EXPECT_TRUE(sink->has_level_line("INFO zo_ruda_trace event=tool_request_received turn_id=" +
                                   std::string(kTurn) + " call_id=call-7 tool=window_list sequence=1"));
  EXPECT_TRUE(sink->has_level_line("INFO zo_ruda_trace event=tool_result_sent turn_id=" + std::string(kTurn) +
                                   " call_id=call-7 tool=window_list outcome=succeeded"));
  EXPECT_EQ(sink->count_level_lines_containing(
                "event=tool_executed session_id=" + std::string(kToolSessionId) +
                " turn_id=" + std::string(kTurn) + " call_id=call-7 tool=window_list outcome=succeeded"),
            1u);
}

// Each tool name doubles as its call id, so one string finds the behaviour, the result and the log
// line. The names are in no serialised group, so the calls need not wait for one another.
TEST_F(ToolCallsTest, OutcomesBecomeResultPayloads) {
  const struct {
    const char* tool;
    test_support::FakeBehaviour behaviour;
    const char* expected;  // the payload without type, turnId and callId
    const char* label;
  } cases[] = {
      {"a", answers(parse_json(R"({"data":{"k":1}})")),
       R"({"ok":true,"summary":"Desktop tool completed.","data":{"k":1}})", "succeeded"},
      {"b", answers(parse_json(R"({"ok":"false"})")),
       R"({"ok":true,"summary":"Desktop tool completed.","data":{}})", "succeeded"},
      {"c", answers(parse_json(R"({"ok":false,"error":"no window","code":"not_found","retryable":true})")),
       R"({"ok":false,"summary":"","error":"no window","code":"not_found","retryable":true})", "failed"},
      {"d", answers(parse_json(R"({"ok":true,"data":[1]})")),
       R"({"ok":false,"error":"Desktop tool returned invalid data."})", "succeeded"},
      {"e", fails_with("unknown desktop tool: e"), R"({"ok":false,"error":"unknown desktop tool: e"})",
       "failed"},
  };
  auto body = [&]() -> asio::awaitable<void> {
    auto state = make_state(co_await asio::this_coro::executor);
    for (const auto& c : cases) {
      layer->on(c.tool, c.behaviour);
      request(*state, tool_request(c.tool, c.tool));
    }
    co_await pump(*state, std::size(cases));
  };
  ASSERT_TRUE(run_coroutine(body()));
  for (const auto& c : cases) {
    const json::Value* result = result_of(c.tool);
    ASSERT_NE(result, nullptr) << c.tool;
    // Completes the expected payload with the three fields every row shares, then compares whole
    // messages, so an unexpected extra field fails too.
    json::Value expected = parse_json(c.expected);
    expected.set("type", "tool.result");
    expected.set("turnId", kTurn);
    expected.set("callId", c.tool);
    EXPECT_EQ(*result, expected) << c.tool;
    EXPECT_TRUE(
        sink->has_level_line("INFO zo_ruda_trace event=tool_result_sent turn_id=" + std::string(kTurn) +
                             " call_id=" + c.tool + " tool=" + c.tool + " outcome=" + c.label))
        << c.tool;
  }
}

TEST_F(ToolCallsTest, RefusalsOfPolicyNegotiationAndConfiguration) {
  // Built on the same layer, so calls to the outside tool show up in the layer's call list as
  // well.
  auto lcu = std::make_shared<FakeLcuTool>(layer);
  const struct {
    bool allowed, negotiated, lcu_present, configured;
    const char* tool;
    const char* expected;  // the error, or "" for success
  } cases[] = {
      {false, true, true, true, "web_read", "desktop tools are disabled by backend policy"},
      {false, true, true, true, "ui_action", "desktop tools are disabled by backend policy"},
      {true, false, false, false, "ui_action", "Native computer use was not negotiated for this PC."},
      {true, false, false, false, "file_find", ""},
      {true, true, false, false, "js", "Computer use is not configured on this PC."},
      {true, true, true, false, "js", "Computer use is not configured on this PC."},
      {true, true, true, true, "js", ""},
  };
  for (const auto& c : cases) {
    // `pump` counts the total in `sent`, so the message of the previous row has to go first.
    sent.clear();
    const std::size_t calls_before = layer->calls().size();
    auto body = [&]() -> asio::awaitable<void> {
      auto state = make_state(co_await asio::this_coro::executor);
      state->desktop_tools_allowed = c.allowed;
      state->native_computer_use_negotiated = c.negotiated;
      if (c.lcu_present) state->lcu_tool = lcu;
      state->computer_use_configured = c.configured;
      request(*state, tool_request("call", c.tool));
      co_await pump(*state, 1);
    };
    ASSERT_TRUE(run_coroutine(body()));
    const json::Value* result = result_of("call");
    ASSERT_NE(result, nullptr);
    // An empty expected error marks a row that should succeed; there the layer must see exactly
    // one more call, and in the other rows none.
    if (*c.expected == '\0') {
      EXPECT_EQ(*result->find("ok"), json::Value(true)) << c.tool;
      EXPECT_EQ(layer->calls().size(), calls_before + 1) << c.tool;
    } else {
      EXPECT_EQ(error_of(result), c.expected) << c.tool;
      EXPECT_EQ(layer->calls().size(), calls_before) << "the tool layer is not called: " << c.tool;
    }
    // The context lives in the fixture and would otherwise be reused by a later row.
    lcu_context.reset();
  }
  // Only the last row got far enough to open a context; the refused js calls opened none.
  ASSERT_EQ(lcu->opened.size(), 1u);
  EXPECT_EQ(lcu->contexts_used.size(), 1u);
}

TEST_F(ToolCallsTest, TheOutsideToolOpensOneContextPerTurn) {
  auto lcu = std::make_shared<FakeLcuTool>(layer);
  auto body = [&]() -> asio::awaitable<void> {
    auto state = make_state(co_await asio::this_coro::executor);
    state->lcu_tool = lcu;
    state->computer_use_configured = true;
    // Both requests are made before the coroutine suspends, so the second comes while the first
    // has not yet answered and must still share its context.
    request(*state, tool_request("1", "js"));
    request(*state, tool_request("2", "js_reset"));
    co_await pump(*state, 2);
  };
  ASSERT_TRUE(run_coroutine(body()));
  ASSERT_EQ(lcu->opened.size(), 1u);
  EXPECT_EQ(lcu->opened[0]->turn_id, kTurn);
  EXPECT_EQ(lcu_context, lcu->opened[0]) << "the turn keeps the context";
  ASSERT_EQ(lcu->contexts_used.size(), 2u);
  EXPECT_EQ(lcu->contexts_used[0], lcu_context);
  EXPECT_EQ(lcu->contexts_used[1], lcu_context);
}

TEST_F(ToolCallsTest, DeadlinePassedStopsTheToolAndReportsTheLimit) {
  // Five seconds against a deadline of 100 ms, so both tools are certain to be stopped while they
  // sleep.
  layer->on("web_read", sleeps(5s));
  layer->on("ui_action", sleeps(5s));
  auto body = [&]() -> asio::awaitable<void> {
    auto state = make_state(co_await asio::this_coro::executor);
    request(*state, tool_request("web", "web_read", json::Object{}, 100));
    request(*state, tool_request("ui", "ui_action", json::Object{}, 100));
    co_await pump(*state, 2);
  };
  ASSERT_TRUE(run_coroutine(body()));
  // The number is left open because time that passes before the tool starts is taken off. With a
  // deadline of 100 ms the message may name 100 or a little less.
  const std::regex deadline_text("Desktop tool exceeded its (\\d+) ms execution deadline\\.");
  for (const char* call : {"web", "ui"}) {
    const json::Value* result = result_of(call);
    ASSERT_NE(result, nullptr) << call;
    EXPECT_EQ(*result->find("ok"), json::Value(false));
    std::smatch match;
    const std::string error = error_of(result);
    ASSERT_TRUE(std::regex_match(error, match, deadline_text)) << error;
    EXPECT_LE(std::stoi(match[1]), 100);
    // The tool saw its stop and did nothing afterwards, so the failure that was reported is true.
    EXPECT_FALSE(layer->has_event(std::string("effect:") + call)) << call;
    EXPECT_TRUE(layer->stop_seen(call)) << call;
  }
  // Only the computer-use call makes the assistant observe again.
  EXPECT_EQ(layer->observation_clears, 1);
  EXPECT_EQ(layer->input_target_clears, 1);
}

// A tool whose work runs on a thread of its own must not commit its effect once the call has been reported
// as failed by its deadline, nor once it was cancelled.
TEST_F(ToolCallsTest, StoppedWorkerCommitsNoEffect) {
  // Each worker waits at a gate of its own, so the test decides when its work would finish.
  auto late = std::make_shared<WorkerGate>();
  auto cancelled = std::make_shared<WorkerGate>();
  auto finished = std::make_shared<WorkerGate>();
  layer->on("late_tool", works_until(late));
  layer->on("cancelled_tool", works_until(cancelled));
  layer->on("finished_tool", works_until(finished));
  auto body = [&]() -> asio::awaitable<void> {
    auto state = make_state(co_await asio::this_coro::executor);
    request(*state, tool_request("late", "late_tool", json::Object{}, 100));
    // No deadline is given here or on the next line, so these two have the 40-second default and
    // cannot time out during the test.
    request(*state, tool_request("cancelled", "cancelled_tool"));
    request(*state, tool_request("finished", "finished_tool"));
    // Returns with the failure of "late", the one call that can end while the three gates are
    // shut.
    co_await pump(*state, 1);
    const auto seen_start_cancelled = [&] { return layer->has_event("start:cancelled"); };
    // Cancelling before the tool has started would not exercise a worker in the middle of its
    // work.
    EXPECT_TRUE(co_await wait_until(seen_start_cancelled));
    ToolSession session = view(*state);
    handle_tool_cancel(session, turn_id, "cancelled", "user_stop");
    // The work would finish now: the late one after its failure was reported, the cancelled one after
    // its cancellation, the third normally.
    late->release();
    cancelled->release();
    finished->release();
    // Two in total: the failure already sent and the result of "finished". The cancelled call adds
    // no message.
    co_await pump(*state, 2);
    // After the join no worker can still add an event, so the missing effects checked below are
    // final.
    layer->join_workers();
  };
  ASSERT_TRUE(run_coroutine(body()));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(error_of(result_of("late")).find("execution deadline"), std::string::npos);
  EXPECT_EQ(result_of("cancelled"), nullptr);
  EXPECT_EQ(*result_of("finished")->find("ok"), json::Value(true));
  EXPECT_FALSE(layer->has_event("effect:late"));
  EXPECT_FALSE(layer->has_event("effect:cancelled"));
  EXPECT_TRUE(layer->has_event("effect:finished"));
}

// A tool that ignores its stop and finishes past the deadline did act, so it is not reported as failed.
TEST_F(ToolCallsTest, AToolThatFinishesDespiteTheStopReportsItsResult) {
  auto gate = std::make_shared<WorkerGate>();
  // The `true` makes this worker carry on after it has been asked to stop.
  layer->on("stubborn", works_until(gate, true));
  auto body = [&]() -> asio::awaitable<void> {
    auto state = make_state(co_await asio::this_coro::executor);
    request(*state, tool_request("s", "stubborn", json::Object{}, 50));
    // Well past the 50 ms deadline, so the stop has been requested, and yet neither a message nor
    // a queued completion may exist.
    co_await sleep_for(150ms);
    EXPECT_TRUE(sent.empty()) << "nothing is reported while the tool still works";
    EXPECT_FALSE(state->completions->try_next());
    gate->release();
    co_await pump(*state, 1);
    layer->join_workers();
  };
  ASSERT_TRUE(run_coroutine(body()));
  EXPECT_TRUE(layer->has_event("effect:s"));
  ASSERT_NE(result_of("s"), nullptr);
  // The late success replaces the deadline error. Reporting a failure here could make the backend
  // repeat an action that has already been done.
  EXPECT_EQ(*result_of("s")->find("ok"), json::Value(true));
}

TEST_F(ToolCallsTest, SerialisedCallsNeverOverlapWhileOthersRunAtOnce) {
  std::shared_ptr<Latch> first;
  auto body = [&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    // Created inside the coroutine because it needs the executor, but declared outside so that the
    // behaviour and the body share it.
    first = std::make_shared<Latch>(executor);
    layer->on("run_powershell", held_by(first));
    layer->on("web_read", sleeps(1ms));
    auto state = make_state(executor);
    json::Value first_args = json::Object{};
    first_args.set("n", 1);
    // `run_powershell` and `window_focus` are different tools, yet they wait for each other,
    // because the serialised tools form one queue. `web_read` is outside it.
    request(*state, tool_request("ps1", "run_powershell", first_args));
    request(*state, tool_request("ps2", "window_focus"));
    request(*state, tool_request("web", "web_read"));
    // The first message must be the web result, since one serialised call is held by the latch and
    // the other waits behind it.
    co_await pump(*state, 1);
    EXPECT_NE(result_of("web"), nullptr);
    EXPECT_TRUE(layer->has_event("start:ps1"));
    EXPECT_FALSE(layer->has_event("start:ps2")) << "the second serialised call waits for the first";
    first->open();
    co_await pump(*state, 3);
    // The layer's behaviour holds the latch too. Both references are dropped here, while the
    // executor the latch was built on is still running.
    layer->forget_behaviours();
    first.reset();
  };
  ASSERT_TRUE(run_coroutine(body()));
  const auto events = layer->events();
  // Gives the position of an event in the list, or the length of the list when it did not happen.
  const auto at = [&](const std::string& e) {
    return std::find(events.begin(), events.end(), e) - events.begin();
  };
  EXPECT_LT(at("start:web"), at("end:ps1"));
  EXPECT_LT(at("end:ps1"), at("start:ps2"));
}

TEST_F(ToolCallsTest, WaitingForThePredecessorCountsAgainstTheDeadline) {
  std::shared_ptr<Latch> first;
  auto body = [&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    first = std::make_shared<Latch>(executor);
    layer->on("run_powershell", held_by(first));
    layer->on("keyboard_type", sleeps(1s));
    auto state = make_state(executor);
    request(*state, tool_request("ps1", "run_powershell"));
    // The 50 ms run from the request, not from the moment the tool may start.
    request(*state, tool_request("ps2", "keyboard_type", json::Object{}, 50));
    // Keeps the first call in place for longer than the whole deadline of the second.
    co_await sleep_for(150ms);
    first->open();
    co_await pump(*state, 2);
    layer->forget_behaviours();
    first.reset();
  };
  ASSERT_TRUE(run_coroutine(body()));
  // Of the 50 ms nothing is left after about 150 ms of waiting. The remainder is reported as 0,
  // not as a negative number.
  EXPECT_EQ(error_of(result_of("ps2")), "Desktop tool exceeded its 0 ms execution deadline.");
  EXPECT_EQ(*result_of("ps1")->find("ok"), json::Value(true));
}

TEST_F(ToolCallsTest, AnAbortedCallReleasesTheNextSerialisedCall) {
  std::shared_ptr<Latch> never;
  auto body = [&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    // This latch is not opened, so the first call can end only by being aborted.
    never = std::make_shared<Latch>(executor);
    layer->on("run_powershell", held_by(never));
    auto state = make_state(executor);
    request(*state, tool_request("ps1", "run_powershell"));
    request(*state, tool_request("ps2", "window_list"));
    // Lets the first call start and the second line up behind it before the abort.
    co_await settle();
    // The predicate picks the calls to abort, and the return value is how many were hit. "ps2"
    // does not match and keeps its place.
    EXPECT_EQ(cancel_matching_tool_calls(state->running, state->cancelled,
                                         [](const ToolCallKey& key) { return key.call_id == "ps1"; }),
              1u);
    // One message is all there will be: the aborted call is not answered, and the second finishes
    // once the queue moves on.
    co_await pump(*state, 1);
    layer->forget_behaviours();
    never.reset();
  };
  ASSERT_TRUE(run_coroutine(body()));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(result_of("ps2"), nullptr);
  // The fake records the drop when a call is torn down before it ends, so the first tool is gone
  // and not just forgotten.
  EXPECT_TRUE(layer->has_event("dropped:ps1"));
}

TEST_F(ToolCallsTest, DuplicateCallIdIsAnsweredOnce) {
  std::shared_ptr<Latch> latch;
  auto body = [&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    latch = std::make_shared<Latch>(executor);
    layer->on("web_read", held_by(latch));
    auto state = make_state(executor);
    request(*state, tool_request("dup", "web_read"));
    // The id is still in use by the running call, so this request is refused with a warning and
    // starts no tool.
    request(*state, tool_request("dup", "web_read"));
    co_await settle();
    latch->open();
    co_await pump(*state, 1);
    // Gives a wrongly started second call time to finish, so that the empty queue checked next
    // means something.
    co_await settle();
    EXPECT_FALSE(state->completions->try_next());
    layer->forget_behaviours();
    latch.reset();
  };
  ASSERT_TRUE(run_coroutine(body()));
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_EQ(layer->calls().size(), 1u);
  EXPECT_EQ(tool_requests, 2u) << "the refused duplicate still counts";
  EXPECT_TRUE(
      sink->has_level_line("WARN zo_ruda_trace event=tool_request_ignored turn_id=" + std::string(kTurn) +
                           " call_id=dup tool=web_read reason=duplicate_call_id"));
  // The duplicate is logged as received with sequence=2 before it is ignored; the number is the
  // turn's running count of requests.
  EXPECT_TRUE(sink->has_level_line("INFO zo_ruda_trace event=tool_request_received turn_id=" +
                                   std::string(kTurn) + " call_id=dup tool=web_read sequence=2"));
}

TEST_F(ToolCallsTest, CancelSendsNoResultAndBlocksTheKeyUntilTheTurnEnds) {
  std::shared_ptr<Latch> latch;
  auto body = [&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    latch = std::make_shared<Latch>(executor);
    layer->on("web_read", held_by(latch));
    auto state = make_state(executor);
    request(*state, tool_request("c1", "web_read"));
    // Lets the tool start, so that the cancellation meets a running call held at its latch.
    co_await settle();
    ToolSession session = view(*state);
    handle_tool_cancel(session, turn_id, "c1", "user_stop");
    // The turn stays in the progress, but its label is gone, because nothing is being done any
    // more.
    EXPECT_EQ(runtime_state.task_progress_snapshot().progress,
              (runtime_control::RuntimeComputerTaskProgress{std::string(kTurn), std::nullopt}));
    const auto seen_dropped_c1 = [&] { return layer->has_event("dropped:c1"); };
    // Waits until the cancelled call has been torn down. The refusal that follows therefore comes
    // from the remembered cancellation and not from a call that is still running.
    EXPECT_TRUE(co_await wait_until(seen_dropped_c1));
    // The same key again in the same turn is a duplicate, and gets no answer either.
    request(*state, tool_request("c1", "web_read"));
    // What the session does when a turn ends. After it the same key is free again, and the
    // `file_find` request below runs and is answered.
    forget_cancelled_calls(state->cancelled, turn_id);
    request(*state, tool_request("c1", "file_find"));
    co_await pump(*state, 1);
    layer->forget_behaviours();
    latch.reset();
  };
  ASSERT_TRUE(run_coroutine(body()));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(layer->calls().back().name, "file_find");
  // `task_aborted=true` says that the cancellation found a call to abort.
  EXPECT_TRUE(sink->has_level_line("INFO zo_ruda_trace event=tool_cancelled turn_id=" + std::string(kTurn) +
                                   " call_id=c1 reason=user_stop task_aborted=true"));
  EXPECT_EQ(sink->count_level_lines_containing("reason=duplicate_call_id"), 1u);
  // One clear in total, although the test cancels a call, refuses a duplicate and completes
  // another call.
  EXPECT_EQ(layer->observation_clears, 1);
  EXPECT_EQ(layer->input_target_clears, 1);
}

TEST_F(ToolCallsTest, CancelAfterTheAnswerOrWhileTheCompletionWaits) {
  auto body = [&]() -> asio::awaitable<void> {
    auto state = make_state(co_await asio::this_coro::executor);
    request(*state, tool_request("answered", "web_read"));
    co_await pump(*state, 1);
    ToolSession session = view(*state);
    // The answer has gone out already, so there is nothing to abort, and the log says
    // `task_aborted=false`.
    handle_tool_cancel(session, turn_id, "answered", "late");

    request(*state, tool_request("queued", "web_read"));
    // Its completion is in the queue, not yet taken.
    const auto seen_end_queued = [&] { return layer->has_event("end:queued"); };
    // The tool's end is visible slightly before its completion is queued, so the `settle` below
    // covers the gap.
    EXPECT_TRUE(co_await wait_until(seen_end_queued));
    co_await settle();
    // The tool has finished, but its result has not been taken yet, and this still counts as an
    // abort. The completion stays in the queue and is thrown away when it is handled.
    handle_tool_cancel(session, turn_id, "queued", "late");
    auto completion = co_await take_completion(*state, 5s);
    EXPECT_TRUE(completion);
    if (completion) {
      auto handled = co_await handle_tool_completion(session, std::move(*completion));
      EXPECT_TRUE(handled);
    }
  };
  ASSERT_TRUE(run_coroutine(body()));
  // The one message belongs to "answered".
  EXPECT_EQ(sent.size(), 1u);
  const std::string turn(kTurn);
  EXPECT_TRUE(sink->has_level_line("INFO zo_ruda_trace event=tool_cancelled turn_id=" + turn +
                                   " call_id=answered reason=late task_aborted=false"));
  EXPECT_TRUE(sink->has_level_line("INFO zo_ruda_trace event=tool_cancelled turn_id=" + turn +
                                   " call_id=queued reason=late task_aborted=true"));
  EXPECT_TRUE(sink->has_level_line("INFO zo_ruda_trace event=tool_result_ignored turn_id=" + turn +
                                   " call_id=queued tool=web_read reason=cancelled"));
}

TEST_F(ToolCallsTest, RequestsAndResultsOfInactiveTurnsAreDropped) {
  auto body = [&]() -> asio::awaitable<void> {
    auto state = make_state(co_await asio::this_coro::executor);
    // A request for another turn than the active one; the next case has no active turn at all.
    // Both are refused before a tool starts.
    request(*state, tool_request("stale", "web_read", json::Object{}, std::nullopt, kOtherTurn));
    turn_active = false;
    request(*state, tool_request("none", "web_read"));
    turn_active = true;
    request(*state, tool_request("late", "web_read"));
    auto completion = co_await take_completion(*state, 5s);
    EXPECT_TRUE(completion);
    // The view built below picks up the new turn, so the completion now belongs to a turn that is
    // no longer active and must be dropped although the tool ran to its end.
    turn_id = uuid(kOtherTurn);  // the turn was replaced meanwhile
    if (completion) {
      ToolSession session = view(*state);
      auto handled = co_await handle_tool_completion(session, std::move(*completion));
      EXPECT_TRUE(handled);
    }
  };
  ASSERT_TRUE(run_coroutine(body()));
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(layer->calls().size(), 1u);
  // Unlike a refused duplicate, a request for an inactive turn is not counted: of the three, only
  // "late" was.
  EXPECT_EQ(tool_requests, 1u);
  EXPECT_TRUE(sink->has_level_line(
      "WARN zo_ruda_trace event=tool_request_ignored turn_id=" + std::string(kOtherTurn) +
      " call_id=stale tool=web_read reason=inactive_turn"));
  EXPECT_TRUE(sink->has_level_line("WARN zo_ruda_trace event=tool_request_ignored turn_id=" +
                                   std::string(kTurn) + " call_id=none tool=web_read reason=inactive_turn"));
  EXPECT_TRUE(sink->has_level_line("WARN zo_ruda_trace event=tool_result_ignored turn_id=" +
                                   std::string(kTurn) + " call_id=late tool=web_read reason=inactive_turn"));
}

TEST_F(ToolCallsTest, OversizedResultsAreReducedOrRefused) {
  // The picture is about 1,000,000 bytes and the elements add 2,000 rows of 1,000 bytes, together
  // some 3,000,000. That is over the limit of 2,400,000, while the picture alone fits.
  const std::string image = "data:image/jpeg;base64," + std::string(1'000'000, 'A');
  const std::string row(1'000, 'r');
  json::Value visual = json::Object{};
  visual.set("ok", true);
  json::Value data = json::Object{};
  data.set("_nuvel_image", image);
  data.set("status", "observed");
  data.set("window_id", 42);
  json::Array elements;
  for (int i = 0; i < 2'000; ++i) elements.push_back(json::Value(row));
  data.set("elements", std::move(elements));
  visual.set("data", data);
  // The same data with an "mcp" flag inside. That flag is the whole difference between a reduced
  // result and a refused one.
  json::Value mcp = visual;
  mcp.as_object()["data"].set("mcp", true);

  // Exactly at the limit: the data text is sized so that the whole message is 2,400,000 bytes.
  json::Value at_limit = json::Object{};
  at_limit.set("data", json::Object{});
  at_limit.as_object()["data"].set("t", "");
  // Measures the finished message with an empty text, including the fields the payload adds. The
  // padding is what remains up to the limit, and "x" needs no JSON escaping, so each one adds
  // exactly one byte.
  json::Value probe = tool_result_payload(at_limit);
  probe.set("type", "tool.result");
  probe.set("turnId", kTurn);
  probe.set("callId", "exact");
  const std::size_t base = json::to_compact(probe).size();
  at_limit.as_object()["data"].set("t", std::string(kMaxToolResultBytes - base, 'x'));

  layer->on("visual", answers(visual));
  layer->on("mcp", answers(mcp));
  layer->on("exact", answers(at_limit));
  auto body = [&]() -> asio::awaitable<void> {
    auto state = make_state(co_await asio::this_coro::executor);
    request(*state, tool_request("visual", "visual"));
    request(*state, tool_request("mcp", "mcp"));
    request(*state, tool_request("exact", "exact"));
    co_await pump(*state, 3);
  };
  ASSERT_TRUE(run_coroutine(body()));

  const json::Value* reduced = result_of("visual");
  ASSERT_NE(reduced, nullptr);
  // The picture, the status and the window id survive and the elements are dropped. The two added
  // fields tell the reader that the state is incomplete, and why.
  json::Value expected_data = json::Object{};
  expected_data.set("_nuvel_image", image);
  expected_data.set("status", "observed");
  expected_data.set("window_id", 42);
  expected_data.set("_nuvel_partial", true);
  expected_data.set("_nuvel_omitted", "semantic_state_due_to_protocol_limit");
  EXPECT_EQ(*reduced->find("data"), expected_data);
  EXPECT_EQ(*reduced->find("summary"),
            json::Value("Desktop returned visual state; oversized semantic state was omitted."));
  EXPECT_EQ(*reduced->find("type"), json::Value("tool.result"));
  EXPECT_EQ(*reduced->find("callId"), json::Value("visual"));

  EXPECT_EQ(error_of(result_of("mcp")), "Desktop tool result exceeded the protocol limit.");
  // Even the refusal is a proper `tool.result`, so the backend is not left waiting for the call.
  EXPECT_EQ(*result_of("mcp")->find("type"), json::Value("tool.result"));

  ASSERT_NE(result_of("exact"), nullptr);
  // The limit is inclusive: a message of exactly that size passes with its data untouched.
  EXPECT_EQ(json::to_compact(*result_of("exact")).size(), kMaxToolResultBytes);
  EXPECT_EQ(*result_of("exact")->find("data"), *at_limit.find("data"));
}

TEST_F(ToolCallsTest, FailedSendIsTheCompletionsError) {
  // The text has to come back unchanged as the error of `handle_tool_completion`, so the session
  // loop can see that the socket is gone.
  send_error = "voice socket write queue closed";
  auto body = [&]() -> asio::awaitable<void> {
    auto state = make_state(co_await asio::this_coro::executor);
    request(*state, tool_request("c", "web_read"));
    auto completion = co_await take_completion(*state, 5s);
    EXPECT_TRUE(completion);
    if (!completion) co_return;
    ToolSession session = view(*state);
    auto handled = co_await handle_tool_completion(session, std::move(*completion));
    EXPECT_FALSE(handled);
    if (!handled) {
      EXPECT_EQ(handled.error().message, "voice socket write queue closed");
    }
  };
  ASSERT_TRUE(run_coroutine(body()));
  // The "sent" line is written after a successful send only, so the log does not claim a result
  // that was not delivered.
  EXPECT_EQ(sink->count_level_lines_containing("event=tool_result_sent"), 0u);
}

TEST_F(ToolCallsTest, EndingTheSessionStopsRunningTools) {
  auto gate = std::make_shared<WorkerGate>();
  layer->on("web_read", works_until(gate));
  auto body = [&]() -> asio::awaitable<void> {
    auto state = make_state(co_await asio::this_coro::executor);
    // A second reference to the queue, so that it can still be inspected after the state has been
    // destroyed.
    auto completions = state->completions;
    request(*state, tool_request("w", "web_read"));
    const auto seen_start_w = [&] { return layer->has_event("start:w"); };
    // The worker must be inside its work when the session ends; otherwise nothing would have to be
    // stopped.
    EXPECT_TRUE(co_await wait_until(seen_start_w));
    // Destroying the state is the end of the session: it stops the calls still running and closes
    // the queue. The gate opens only afterwards, so a worker that had not been stopped would
    // commit its effect.
    state.reset();
    gate->release();
    const auto seen_dropped_w = [&] { return layer->has_event("dropped:w"); };
    EXPECT_TRUE(co_await wait_until(seen_dropped_w));
    // With the workers finished, an effect could not appear after the check at the end.
    layer->join_workers();
    EXPECT_FALSE(completions->is_open());
  };
  ASSERT_TRUE(run_coroutine(body()));
  EXPECT_FALSE(layer->has_event("effect:w"));
}

// The lines of a trace that has ended: its last handle waits for the writer.
std::vector<json::Value> trace_lines(const fs::path& file) {
  std::vector<json::Value> values;
  std::ifstream in(file, std::ios::binary);
  // The trace holds one JSON value per line, so a broken line fails the test through `parse_json`.
  for (std::string line; std::getline(in, line);) values.push_back(parse_json(line));
  return values;
}

TEST_F(ToolCallsTest, TraceRecordsOfACall) {
  auto dir = TempDir::create("nuvel-tool-trace");
  ASSERT_TRUE(dir) << dir.error().message;
  auto opened = diagnostic_trace::DiagnosticTrace::open_in(*dir / "logs", kToolSessionId);
  ASSERT_TRUE(opened) << opened.error().message;
  // The path is taken before the next line moves the trace into the fixture, from where `view`
  // hands it to the calls.
  const fs::path file = opened->folder() / "trace.jsonl";
  trace = std::move(*opened);
  layer->on("keyboard_type",
            answers(parse_json(R"({"ok":true,"summary":"typed","data":{"status":"done"}})")));
  layer->on("web_read", fails_with("page unreachable"));
  auto body = [&]() -> asio::awaitable<void> {
    auto state = make_state(co_await asio::this_coro::executor);
    // The typed text stands for something private that must not end up in the trace.
    ToolRequest typed = tool_request("k", "keyboard_type", parse_json(R"({"text":"hunter2"})"), 9000);
    typed.model_round_id = "round";
    typed.sequence = 4;
    request(*state, typed);
    // The first call is answered before the second is requested, so the six records have a fixed
    // order: three for the first call, then three for the second.
    co_await pump(*state, 1);
    request(*state, tool_request("w", "web_read", parse_json(R"({"url":"https://example.com/"})")));
    co_await pump(*state, 2);
  };
  ASSERT_TRUE(run_coroutine(body()));
  // Has to come before reading, because records may still be on their way to the file until the
  // trace is closed.
  trace.reset();
  const auto lines = trace_lines(file);
  ASSERT_EQ(lines.size(), 6u);
  std::vector<std::string> events;
  for (const auto& line : lines) {
    events.push_back(line.find("event")->as_string());
    EXPECT_EQ(*line.find("source"), json::Value("desktop"));
  }
  EXPECT_EQ(events,
            (std::vector<std::string>{"tool.request.received", "tool.result.ready", "tool.result.sent",
                                      "tool.request.received", "tool.result.ready", "tool.result.sent"}));
  const json::Value& received = *lines[0].find("data");
  // The arguments are replaced by a summary, so the typed text is absent. The `web_read` arguments
  // further down are recorded as they came.
  EXPECT_EQ(*received.find("arguments"), parse_json(R"({"summary_of":"direct_arguments:keyboard_type"})"));
  EXPECT_EQ(*received.find("deadline_ms"), json::Value(9000));
  EXPECT_EQ(*received.find("model_round_id"), json::Value("round"));
  // A field the request did not set is written as null and not left out.
  EXPECT_EQ(*received.find("tool_batch_id"), json::Value());
  EXPECT_EQ(*received.find("sequence"), json::Value(4));
  EXPECT_EQ(*received.find("session_id"), json::Value(kToolSessionId));
  EXPECT_EQ(*received.find("turn_id"), json::Value(kTurn));
  const json::Value& ready = *lines[1].find("data");
  EXPECT_EQ(*ready.find("success"), json::Value(true));
  EXPECT_EQ(*ready.find("result"), parse_json(R"({"summary_of":"direct_result:keyboard_type"})"));
  const json::Value& sent_record = *lines[2].find("data");
  EXPECT_EQ(*sent_record.find("success"), json::Value(true));
  const json::Value& digest = *sent_record.find("result");
  EXPECT_EQ(*digest.find("status"), json::Value("done"));
  EXPECT_EQ(*digest.find("has_visual"), json::Value(false));
  // The recorded size is that of the whole compact message as it was sent, not just of its data.
  EXPECT_EQ(*digest.find("encoded_bytes"), json::Value(json::to_compact(sent[0].message).size()));

  EXPECT_EQ(*lines[3].find("data")->find("arguments"), parse_json(R"({"url":"https://example.com/"})"));
  // The trace shows the deadline that was asked for: null here, although the call ran under the
  // 40-second default.
  EXPECT_EQ(*lines[3].find("data")->find("deadline_ms"), json::Value());
  const json::Value& failed = *lines[4].find("data");
  EXPECT_EQ(*failed.find("success"), json::Value(false));
  // A failed call records its error text as the result, and the record of the sent message is
  // marked unsuccessful too.
  EXPECT_EQ(*failed.find("result"), parse_json(R"({"error":"page unreachable"})"));
  EXPECT_EQ(*lines[5].find("data")->find("success"), json::Value(false));
}

}  // namespace
}  // namespace nuvel::runtime::websocket_session
