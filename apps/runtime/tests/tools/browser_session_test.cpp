// The DevTools command exchange of the assistant's browser, over a scripted transport (ids, replies,
// events, errors) and over the two real transports: the pipe on a socket pair and the WebSocket against the
// test backend's scripted server.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <deque>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "agent/tools/browser/browser_launch.hpp"
#include "agent/tools/browser/browser_tool.hpp"
#include "agent/tools/browser/devtools_session.hpp"
#include "agent/tools/browser/devtools_transport.hpp"
#include "asio/coroutine_frames.hpp"
#include "doubles/agent/tools/browser/scripted_transport.hpp"
#include "testing/build_paths.hpp"
#include "testing/run_coroutine.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_backend.hpp"

namespace nuvel::runtime::browser {
namespace {

namespace asio = boost::asio;
using test_support::run_coroutine;

struct Fixture {
  Fixture() : browser(nullptr, std::make_unique<ScriptedTransport>()) {
    transport = static_cast<ScriptedTransport*>(browser.connection.get());
  }
  void queue(std::string text) { transport->incoming.emplace_back(std::move(text)); }
  RunningBrowser browser;
  ScriptedTransport* transport;
};

std::string outcome_text(const Result<json::Value>& outcome) {
  return outcome ? json::to_compact(*outcome) : "error: " + outcome.error().message;
}

// The finished run is dereferenced unchecked, so the messages the command needs must be queued
// before the call.
Result<json::Value> command(RunningBrowser& browser, std::string method,
                            std::optional<std::string> session = std::nullopt) {
  return *run_coroutine(send_command(browser, method, json::Object{}, session));
}

TEST(DevToolsCommandTest, RepliesAreMatchedByIdAndEverythingElseIsPassedOver) {
  Fixture f;
  f.browser.snapshot = BrowserSnapshot{"s", "t", "tab", json::Value(), {}};
  // The command gets id 1. The string "1", -1 and 0 are not that number, and the event has no id,
  // so these four are read and dropped before the fifth message answers.
  f.queue(R"({"id":"1","result":{"wrong":"string id"}})");
  f.queue(R"({"id":-1,"result":{"wrong":"negative id"}})");
  f.queue(R"({"id":0,"result":{"wrong":"earlier id"}})");
  f.queue(R"({"method":"Page.frameNavigated","sessionId":"other","params":{}})");
  f.queue(R"({"id":1,"result":{"right":true}})");
  EXPECT_EQ(outcome_text(command(f.browser, "Target.getTargets")), R"({"right":true})");
  EXPECT_FALSE(f.browser.snapshot) << "a navigation anywhere drops the held observation";

  f.queue(R"({"id":2})");
  EXPECT_EQ(outcome_text(command(f.browser, "Page.enable", std::string("S1"))), "null");
  // The session id is a top-level key, added when one is given and left out otherwise.
  EXPECT_EQ(f.transport->sent,
            (std::vector<std::string>{R"({"id":1,"method":"Target.getTargets","params":{}})",
                                      R"({"id":2,"method":"Page.enable","params":{},"sessionId":"S1"})"}));

  // The error's message is shown as JSON text, which is why it keeps its quotes and why a missing
  // one reads null.
  const struct {
    std::string reply;
    std::string expected;
  } errors[] = {
      {R"({"id":3,"error":{"code":-32000,"message":"No node found"}})",
       "error: Browser operation failed: \"No node found\""},
      {R"({"id":4,"error":{"code":-32000}})", "error: Browser operation failed: null"},
  };
  for (const auto& e : errors) {
    f.queue(e.reply);
    EXPECT_EQ(outcome_text(command(f.browser, "DOM.resolveNode")), e.expected);
  }
  // Unlike a message with a foreign id, text that does not parse fails the waiting command. Just
  // the prefix is compared, which leaves the wording free.
  f.queue("not json at all");
  EXPECT_EQ(outcome_text(command(f.browser, "Page.enable")).rfind("error: ", 0), 0u);
  f.transport->incoming.push_back(fail(std::string(kBrowserClosed)));
  EXPECT_EQ(outcome_text(command(f.browser, "Page.enable")), "error: The controlled browser was closed.");
  // Six commands were issued, the failed ones included, and the field holds the last id used: a
  // failure does not give its number back.
  EXPECT_EQ(f.browser.next_command_id, 6u);
}

TEST(DevToolsCommandTest, TheTabListKeepsTheFirst32PageTargets) {
  Fixture f;
  std::string infos;
  for (int i = 0; i < 43; ++i) {
    // Workers fall at 3, 17 and 31, which leaves 40 pages among the 43 targets. The first 32 pages
    // run from T0 to T34, 35 targets less three workers. Capping before filtering would instead
    // leave 29 tabs.
    const bool worker = i % 14 == 3;
    infos += std::string(i ? "," : "") + R"({"targetId":"T)" + std::to_string(i) + R"(","type":")" +
             (worker ? "service_worker" : "page") + R"(","title":"t","url":"https://example.org/"})";
  }
  f.queue(R"({"id":1,"result":{"targetInfos":[)" + infos + "]}}");
  Result<std::vector<json::Value>> tabs = *run_coroutine(list_targets(f.browser));
  ASSERT_TRUE(tabs);
  ASSERT_EQ(tabs->size(), 32u);
  EXPECT_EQ(json::to_compact(tabs->front()), R"({"tab_id":"T0","title":"t","url":"https://example.org/"})");
  EXPECT_EQ(tabs->back().string_or_empty("tab_id"), "T34");

  f.queue(R"({"id":2,"result":{"targetInfos":[{"type":"page","targetId":"X"}]}})");
  EXPECT_EQ(json::to_compact((*run_coroutine(list_targets(f.browser)))->front()),
            R"({"tab_id":"X","title":null,"url":null})");
  f.queue(R"({"id":3,"result":{}})");
  EXPECT_EQ((*run_coroutine(list_targets(f.browser))).error().message, "Missing browser targets");
}

TEST(DevToolsCommandTest, ATabIsAttachedOnceAndNotRememberedWhenEnablingFails) {
  Fixture f;
  // Attaching takes three commands: the attach itself and two that enable parts of the session.
  // Here the third fails, so S1 is not kept and the next call starts again with id 4.
  f.queue(R"({"id":1,"result":{"sessionId":"S1"}})");
  f.queue(R"({"id":2,"result":{}})");
  f.queue(R"({"id":3,"error":{"message":"no accessibility"}})");
  EXPECT_EQ((*run_coroutine(attach_to_target(f.browser, "T"))).error().message,
            "Browser operation failed: \"no accessibility\"");
  f.queue(R"({"id":4,"result":{"sessionId":"S2"}})");
  f.queue(R"({"id":5,"result":{}})");
  f.queue(R"({"id":6,"result":{}})");
  EXPECT_EQ((*run_coroutine(attach_to_target(f.browser, "T"))).value(), "S2");
  EXPECT_EQ((*run_coroutine(attach_to_target(f.browser, "T"))).value(), "S2");
  // Three commands for the failed attempt and three for the good one make six; the failure sends
  // no detach.
  EXPECT_EQ(f.transport->sent.size(), 6u) << "the second use of the tab sends nothing";
  EXPECT_EQ(f.transport->sent[3],
            R"({"id":4,"method":"Target.attachToTarget","params":{"flatten":true,"targetId":"T"}})");

  f.queue(R"({"id":7,"result":{"sessionId":5}})");
  EXPECT_EQ((*run_coroutine(attach_to_target(f.browser, "U"))).error().message, "Missing browser session");
}

TEST(DevToolsPipeTest, MessagesEndAtNulBytesAndAreBounded) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  UniqueFd browser_end(ends[1]);
  asio::io_context io(1);
  auto transport = pipe_transport(io.get_executor(), UniqueFd(ends[0]));
  ASSERT_TRUE(transport);

  const std::string exact(kMaxMessageBytes, 'x');
  // Lengths are given because the literals hold NUL bytes, at which a plain conversion would stop:
  // 8 characters, a NUL and 4 more make 13, and 3 with a NUL make 4.
  const std::string written = std::string("{\"id\":1}\0{\"a\"", 13) + std::string(":2}\0", 4) + exact + '\0' +
                              std::string(kMaxMessageBytes + 1, 'y') + '\0';
  // Writing needs its own thread: once the socket buffer is full, write blocks until the transport
  // reads, which the test's thread does further down. Pieces of 7000 bytes do not line up with the
  // message ends, so a message can arrive in parts.
  std::thread writer([&] {
    std::size_t at = 0;
    while (at < written.size()) {
      const ssize_t n =
          ::write(browser_end.get(), written.data() + at, std::min<std::size_t>(written.size() - at, 7000));
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
  });
  auto receive = [&] { return *test_support::run_coroutine_on(io, (*transport)->receive()); };
  EXPECT_EQ(receive().value(), R"({"id":1})");
  EXPECT_EQ(receive().value(), R"({"a":2})");
  // The limit is inclusive: a message of exactly kMaxMessageBytes is delivered, and one byte more
  // is an error.
  EXPECT_EQ(receive().value().size(), kMaxMessageBytes);
  EXPECT_EQ(receive().error().message, kResponseTooLarge);
  writer.join();

  ASSERT_TRUE(*test_support::run_coroutine_on(io, (*transport)->send(R"({"id":2})")));
  char got[16] = {};
  ASSERT_EQ(::read(browser_end.get(), got, sizeof got), 9);
  EXPECT_EQ(std::string(got, 9), std::string("{\"id\":2}\0", 9));
  browser_end.reset();
  EXPECT_EQ(receive().error().message, kConnectionEnded);
}

// Collects what the receives give as text, errors included, so a test can compare one list. A
// failed connection gives a single entry; a failed send is noted and the receives still run.
asio::awaitable<std::vector<std::string>> websocket_exchange(std::uint16_t port, int receives) {
  std::vector<std::string> out;
  auto transport = co_await connect_websocket(port, "/devtools/browser/abc");
  if (!transport) co_return std::vector<std::string>{"connect: " + transport.error().message};
  if (auto sent = co_await (*transport)->send(R"({"id":1,"method":"Target.getTargets","params":{}})"); !sent)
    out.push_back("send: " + sent.error().message);
  for (int i = 0; i < receives; ++i) {
    auto message = co_await (*transport)->receive();
    out.push_back(message ? *message : "error: " + message.error().message);
  }
  co_return out;
}

TEST(DevToolsWebSocketTest, BinaryFramesAndPingsArePassedOverAndACloseFrameEndsTheConnection) {
  auto backend = testing::TestBackend::start();
  ASSERT_TRUE(backend) << backend.error().message;
  using testing::VoiceStep;
  testing::VoiceSession session;
  const auto step = [](VoiceStep::Kind kind, std::string payload = {},
                       std::optional<std::uint16_t> code = {}) {
    return VoiceStep{kind, std::move(payload), std::chrono::milliseconds(0), code};
  };
  // The server waits for the command before it sends. The binary frame and the ping must not use
  // up a receive: three receives yield the two texts, the second passed on unparsed, and then the
  // close.
  session.steps = {step(VoiceStep::Kind::receive_text),
                   step(VoiceStep::Kind::send_binary, "\x01\x02"),
                   step(VoiceStep::Kind::ping, "p"),
                   step(VoiceStep::Kind::send_text, R"({"id":1,"result":{}})"),
                   step(VoiceStep::Kind::send_text, "not json"),
                   step(VoiceStep::Kind::close, "", 1000)};
  (*backend)->add_voice_session("/devtools/browser/abc", session);
  const auto received = run_coroutine(websocket_exchange((*backend)->port(), 3));
  ASSERT_TRUE(received);
  EXPECT_EQ(*received, (std::vector<std::string>{R"({"id":1,"result":{}})", "not json",
                                                 "error: The controlled browser was closed."}));
  ASSERT_TRUE((*backend)->wait_for_voice_texts(1, 0, std::chrono::seconds(5)));
  EXPECT_EQ((*backend)->voice_texts(0).front(), R"({"id":1,"method":"Target.getTargets","params":{}})");

  // The one scripted session was used by the first exchange, so connecting to the same path again
  // fails.
  const auto refused = run_coroutine(websocket_exchange((*backend)->port(), 0));
  ASSERT_TRUE(refused);
  ASSERT_EQ(refused->size(), 1u);
  EXPECT_EQ(refused->front().rfind("connect: Browser connection failed: ", 0), 0u) << refused->front();
}

TEST(BrowserToolRouteTest, OnlyBrowserOpenStartsABrowser) {
  auto dir = testing::TempDir::create("nuvel-browser-route");
  ASSERT_TRUE(dir);
  testing::ScopedEnv tmpdir;
  tmpdir.set("TMPDIR", dir->path().string());
  LaunchConfig absent;
  // With a candidate that does not exist, browser_open gets as far as looking for a browser and
  // fails there; the other two tools are turned away because the slot is empty.
  absent.candidates = {"/nonexistent/chromium"};
  std::unique_ptr<computer_use::SessionWorker> slot;
  const json::Value no_arguments = json::Object{};
  for (const std::string tool : {"browser_observe", "browser_action"}) {
    auto outcome = *run_coroutine(run_browser_tool(slot, absent, "turn", tool, no_arguments));
    EXPECT_EQ(outcome.error().message, kOpenFirst) << tool;
  }
  json::Value open = json::Object{};
  open.set("url", "https://example.org/");
  auto outcome = *run_coroutine(run_browser_tool(slot, absent, "turn", "browser_open", open));
  EXPECT_EQ(outcome.error().message, kNoBrowser);
  EXPECT_FALSE(slot);
  EXPECT_TRUE(std::filesystem::is_empty(dir->path())) << "no profile folder is made without a browser";
}

}  // namespace
}  // namespace nuvel::runtime::browser

namespace nuvel::runtime::browser {
namespace {

TEST(BrowserLaunchTest, AStandInThatReportsPortZeroIsRefusedAndLeavesNoFolder) {
  auto dir = testing::TempDir::create("nuvel-browser-launch");
  ASSERT_TRUE(dir);
  testing::ScopedEnv env;
  env.set("TMPDIR", dir->path().string()).set("FAKE_BROWSER_MODES", "port_zero");
  LaunchConfig config;
  config.candidates = {std::filesystem::path(testing::build_paths::kSourceDir) /
                       "testing/browser/fake_browser.py"};
  config.transport = Transport::port;
  auto launched = *run_coroutine(launch_browser(config), std::chrono::seconds(10));
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error().message, kInvalidPort);
  // The folder is checked right after the call, with nothing more run, so the failed launch must
  // have removed it before returning.
  EXPECT_TRUE(std::filesystem::is_empty(dir->path()));
}

}  // namespace
}  // namespace nuvel::runtime::browser

namespace nuvel::runtime::browser {
namespace {

TEST(BrowserLaunchTest, ABrowserGoneFromItsPipeFailsTheFirstCommand) {
  auto dir = testing::TempDir::create("nuvel-browser-launch");
  ASSERT_TRUE(dir);
  testing::ScopedEnv env;
  env.set("TMPDIR", dir->path().string()).set("FAKE_BROWSER_MODES", "exit");
  LaunchConfig config;
  config.candidates = {std::filesystem::path(testing::build_paths::kSourceDir) /
                       "testing/browser/fake_browser.py"};
  // One context serves the whole test, because dropping the browser leaves the removal of its
  // folder to run on it later.
  asio::io_context io(1);
  std::unique_ptr<computer_use::SessionWorker> slot;
  json::Value open = json::Object{};
  open.set("url", "https://example.org/");
  auto outcome =
      *test_support::run_coroutine_on(io, run_browser_tool(slot, config, "turn", "browser_open", open));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, kConnectionEnded);
  // The browser was started before its first command failed, so the slot stays filled; emptying it
  // below is what starts the cleanup.
  ASSERT_TRUE(slot) << "the caller drops a browser whose call failed";
  slot.reset();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The folder goes asynchronously, so the context is driven until then or until five seconds
  // pass. A context that ran out of work is stopped and would return at once, hence the restart.
  while (!std::filesystem::is_empty(dir->path()) && std::chrono::steady_clock::now() < deadline) {
    if (io.stopped()) io.restart();
    io.run_one_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir->path()));
}

}  // namespace
}  // namespace nuvel::runtime::browser
