#include "agent/transport/voice_socket/voice_socket.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "testing/run_coroutine.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_backend.hpp"
#include "testing/test_files.hpp"

namespace nuvel::runtime::voice_socket {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::steady_clock;
using test_support::run_coroutine;
using testing::RecordedVoiceConnection;
using testing::TempDir;
using testing::TestBackend;
using testing::VoiceSession;
using testing::VoiceStep;

constexpr std::string_view kPath = "/ws/voice/";
constexpr std::string_view kSessionId = "0b7d3c52-6a1e-4f3b-9c2d-5e8f7a6b4c3d";
constexpr std::string_view kTurnId = "8c3e1f2a-4b5d-4c6e-9f70-123456789abc";
constexpr std::string_view kToken = "tok-123";

std::string ready_message() {
  return R"({"type":"session.ready","protocolVersion":1,"sessionId":")" + std::string(kSessionId) + R"("})";
}

VoiceStep receive() { return VoiceStep{VoiceStep::Kind::receive_text, {}, 0ms, std::nullopt}; }
VoiceStep send(std::string text) {
  return VoiceStep{VoiceStep::Kind::send_text, std::move(text), 0ms, std::nullopt};
}
VoiceStep send_binary(std::string bytes) {
  return VoiceStep{VoiceStep::Kind::send_binary, std::move(bytes), 0ms, std::nullopt};
}
VoiceStep pause(std::chrono::milliseconds how_long) {
  return VoiceStep{VoiceStep::Kind::pause, {}, how_long, std::nullopt};
}
VoiceStep close_with(std::optional<std::uint16_t> code, std::string reason = {}) {
  return VoiceStep{VoiceStep::Kind::close, std::move(reason), 0ms, code};
}
VoiceStep ping(std::string payload) {
  return VoiceStep{VoiceStep::Kind::ping, std::move(payload), 0ms, std::nullopt};
}
VoiceStep drop() { return VoiceStep{VoiceStep::Kind::drop, {}, 0ms, std::nullopt}; }

// The session steps that get a client through the handshake, then `rest`.
VoiceSession after_ready(std::vector<VoiceStep> rest = {}) {
  VoiceSession session;
  session.steps = {receive(), send(ready_message())};
  session.steps.insert(session.steps.end(), rest.begin(), rest.end());
  return session;
}

}  // namespace
}  // namespace nuvel::runtime::voice_socket

// Readable failures for the event and error types, each in its type's namespace, where GoogleTest looks.
namespace nuvel::runtime::voice_messages {
void PrintTo(const TransportClosed& closed, std::ostream* out) {
  *out << "{\"" << closed.message << "\", " << (closed.retryable ? "retryable" : "final") << "}";
}
}  // namespace nuvel::runtime::voice_messages

namespace nuvel::runtime::voice_socket {
void PrintTo(const VoiceSocketError& error, std::ostream* out) {
  *out << "{\"" << error.message << "\", " << (error.retryable ? "retryable" : "final") << "}";
}

namespace {

using nuvel::testing::read_file;

asio::awaitable<void> sleep_for(std::chrono::milliseconds how_long) {
  asio::steady_timer timer(co_await asio::this_coro::executor, how_long);
  co_await timer.async_wait(asio::use_awaitable);
}

class VoiceSocketTest : public ::testing::Test {
 public:
  void SetUp() override {
    auto dir = TempDir::create("nuvel-voice-socket");
    ASSERT_TRUE(dir) << dir.error().message;
    dir_.emplace(std::move(*dir));
    start_backend({});
    config.voice_socket_path = std::string(kPath);
    config.voice_protocol_version = 1;
    settings.session_token = std::string(kToken);
    settings.language = "en";
    options.timings.connect = 5s;
    options.timings.handshake = 1s;
    options.timings.heartbeat = 200ms;
    options.timings.read = 1s;
    options.timings.write = 1s;
    options.timings.closing = 300ms;
    options.timings.queue = 300ms;
    options.timings.cancel_poll = 10ms;
    options.open_trace = [this](std::string_view id) {
      return diagnostic_trace::DiagnosticTrace::open_in(*dir_ / "logs", id);
    };
  }

  void start_backend(testing::TestBackendOptions backend_options) {
    auto backend = TestBackend::start(backend_options);
    ASSERT_TRUE(backend) << backend.error().message;
    backend_ = std::move(*backend);
    settings.backend_base_url = backend_->origin() + "/";
  }

  asio::awaitable<Result<VoiceSocket, VoiceSocketError>> open() {
    return connect(settings, config, "zo_ruda", "ptt", cancel, options);
  }

  // Connects expecting a failure; its error.
  std::optional<VoiceSocketError> connect_failure() {
    auto outcome = run_coroutine(connect_error(*this));
    return outcome ? *outcome : std::nullopt;
  }

  static asio::awaitable<std::optional<VoiceSocketError>> connect_error(VoiceSocketTest& test) {
    auto socket = co_await test.open();
    if (socket) co_return std::nullopt;
    co_return socket.error();
  }

  RecordedVoiceConnection connection(std::size_t index = 0) {
    const auto all = backend_->voice_connections();
    EXPECT_GT(all.size(), index);
    return all.size() > index ? all[index] : RecordedVoiceConnection{};
  }

  bool wait_for(const std::function<bool(const RecordedVoiceConnection&)>& done, std::size_t index = 0) {
    return backend_->wait_for_voice(
        [&](const std::vector<RecordedVoiceConnection>& all) {
          return all.size() > index && done(all[index]);
        },
        10s);
  }

  std::optional<TempDir> dir_;
  std::unique_ptr<TestBackend> backend_;
  agent_host::AgentSettings settings;
  realtime_config::PcConfigResponse config;
  ConnectOptions options;
  std::atomic<bool> cancel{false};
};

TEST(VoiceSocketUrls, FromTheBackendBaseUrl) {
  const struct {
    const char* base;
    const char* path;
    const char* expected;  // the URL, or the error
  } cases[] = {
      {"https://api.nuvel.app:8443/v1?x=1#f", "/voice", "wss://api.nuvel.app:8443/voice"},
      {"http://127.0.0.1:8000/api?q=1", "/ws/voice/", "ws://127.0.0.1:8000/ws/voice/"},
      {"http://localhost/", "/ws", "ws://localhost/ws"},
      {"http://[::1]:81/", "/ws", "ws://[::1]:81/ws"},
      {"http://127.3.4.5/", "/ws", "ws://127.3.4.5/ws"},
      {"https://api.nuvel.app/", "voice", "voice socket path must be a relative absolute-path reference"},
      {"https://api.nuvel.app/", "//evil.example/voice",
       "voice socket path must be a relative absolute-path reference"},
      {"https://api.nuvel.app/", "", "voice socket path must be a relative absolute-path reference"},
      {"not a url", "/ws", "backend base URL is invalid"},
      {"http://192.168.1.5/", "/ws", "insecure voice sockets are allowed only for loopback development"},
      {"http://LOCALHOST.localdomain/", "/ws",
       "insecure voice sockets are allowed only for loopback development"},
      {"mailto:localhost", "/ws", "insecure voice sockets are allowed only for loopback development"},
      {"file://localhost/x", "/ws", "backend URL cannot be converted to a WebSocket URL"},
  };
  for (const auto& c : cases) {
    auto url = socket_url_from_base(c.base, c.path);
    EXPECT_EQ(url ? std::string(url->buffer()) : url.error().message, c.expected) << c.base << " " << c.path;
  }
}

TEST(VoiceSocketUrls, AdvertisedUrlsAreCheckedAndKeepTheirQuery) {
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"wss://api.nuvel.app/ws/voice/?room=1", "wss://api.nuvel.app/ws/voice/?room=1"},
      {"wss://voice.nuvel.cloud/ws", "wss://voice.nuvel.cloud/ws"},
      {"ws://localhost:9000/ws", "ws://localhost:9000/ws"},
      {"WS://127.0.0.1/ws", "WS://127.0.0.1/ws"},
      {"ws://voice.nuvel.cloud/ws", "advertised voice socket URL must use WSS unless it points to loopback"},
      {"https://api.nuvel.app/ws", "advertised voice socket URL must use WSS unless it points to loopback"},
      {"wss://user:pass@api.nuvel.app/ws", "advertised voice socket URL is invalid"},
      {"wss://api.nuvel.app/ws#part", "advertised voice socket URL is invalid"},
      {"wss://api.nuvel.app/w\ns", "advertised voice socket URL is invalid"},
      {"   ", "advertised voice socket URL is invalid"},
      {"wss://", "advertised voice socket URL host  is not in the release allowlist"},
      {"wss://collector.example.com/ws",
       "advertised voice socket URL host collector.example.com is not in the release allowlist"},
      {"wss://nuvel.cloud.example.com/ws",
       "advertised voice socket URL host nuvel.cloud.example.com is not in the release allowlist"},
      // The host is checked as it will be connected to: decoded, from the same parse.
      {"wss://evil.com%00.nuvel.io/ws/", "advertised voice socket URL is invalid"},
      {"wss://evil.com%2f.nuvel.io/ws/", "advertised voice socket URL is invalid"},
      {"wss://evil.com%40api.nuvel.io/ws/", "advertised voice socket URL is invalid"},
      {"wss://evil.com%20.nuvel.io/ws/", "advertised voice socket URL is invalid"},
      {"wss://evil.com%c2%85.nuvel.io/ws/", "advertised voice socket URL is invalid"},
      {"wss://%61pi.nuvel.app/ws", "wss://api.nuvel.app/ws"},
      {"wss://API.Nuvel.App/ws", "wss://api.nuvel.app/ws"},
      {"wss://evil%2ecom/ws", "advertised voice socket URL host evil.com is not in the release allowlist"},
  };
  for (const auto& c : cases) {
    auto url = check_advertised_url(c.text);
    EXPECT_EQ(url ? std::string(url->buffer()) : url.error().message, c.expected) << c.text;
  }
  const struct {
    const char* url;
    bool loopback;
  } hosts[] = {{"ws://localhost/", true}, {"ws://LocalHost/", true},
               {"ws://127.0.0.1/", true}, {"ws://127.255.0.9/", true},
               {"ws://[::1]/", true},     {"ws://128.0.0.1/", false},
               {"ws://[::2]/", false},    {"ws://localhost.localdomain/", false},
               {"ws:/path", false}};
  for (const auto& h : hosts) {
    EXPECT_EQ(is_loopback_host(*boost::urls::parse_uri(h.url)), h.loopback) << h.url;
  }
}

TEST(VoiceSocketUrls, UpgradeRequestHeaders) {
  auto request =
      request_headers(*boost::urls::parse_uri("wss://api.nuvel.app:8443/ws/voice/?a=b"), "abc\tdef");
  ASSERT_TRUE(request) << request.error().message;
  EXPECT_TRUE(request->tls);
  EXPECT_EQ(request->connect_host, "api.nuvel.app");
  EXPECT_EQ(request->port, "8443");
  EXPECT_EQ(request->host_header, "api.nuvel.app:8443");
  EXPECT_EQ(request->target, "/ws/voice/?a=b");
  EXPECT_TRUE(request->host_is_name);
  EXPECT_EQ(request->headers,
            (std::vector<std::pair<std::string, std::string>>{{"authorization", "Token abc\tdef"},
                                                              {"x-nuvel-client-version", "desktop/2.0.0"}}));
  auto ipv6 = request_headers(*boost::urls::parse_uri("ws://[::1]"), "t");
  ASSERT_TRUE(ipv6);
  EXPECT_EQ(ipv6->connect_host, "::1");
  EXPECT_EQ(ipv6->port, "80");
  EXPECT_EQ(ipv6->host_header, "[::1]");
  EXPECT_EQ(ipv6->target, "/");
  EXPECT_FALSE(ipv6->host_is_name);
  for (const std::string& token :
       {std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3), std::string("a\x7f")}) {
    auto refused = request_headers(*boost::urls::parse_uri("wss://api.nuvel.app/"), token);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "voice socket authorization token is invalid");
  }
  auto no_socket = request_headers(*boost::urls::parse_uri("https://api.nuvel.app/"), "t");
  ASSERT_FALSE(no_socket);
  EXPECT_EQ(no_socket.error().message, "voice socket request: URL scheme https is not ws or wss");
}

asio::awaitable<void> handshake_and_trace(VoiceSocketTest& test, std::optional<std::string>& trace_folder) {
  auto socket = co_await test.open();
  EXPECT_TRUE(socket) << socket.error().message;
  if (!socket) co_return;
  EXPECT_EQ(socket->session_id(), kSessionId);
  EXPECT_TRUE(socket->trace());
  if (socket->trace()) trace_folder = socket->trace()->folder().string();
}

TEST_F(VoiceSocketTest, TheHandshakeSendsTheHeadersAndSessionStartAndOpensTheTrace) {
  backend_->add_voice_session(kPath, after_ready());
  std::optional<std::string> folder;
  ASSERT_TRUE(run_coroutine(handshake_and_trace(*this, folder)));
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, (*dir_ / "logs" / "zo-ruda-traces" / std::string(kSessionId)).string());

  const auto voice = connection();
  EXPECT_EQ(voice.upgrade.target, kPath);
  EXPECT_EQ(voice.upgrade.header("authorization"), "Token " + std::string(kToken));
  EXPECT_EQ(voice.upgrade.header("x-nuvel-client-version"), "desktop/2.0.0");
  EXPECT_EQ(voice.upgrade.header("host"), "127.0.0.1:" + std::to_string(backend_->port()));
  ASSERT_EQ(voice.texts.size(), 1u);
  const std::string session_start =
      R"({"character":"zo_ruda","clientVersion":"2.0.0","language":"en","micMode":"ptt","protocolVersion":1,)"
      R"("sttModel":"parakeet-tdt-0.6b-v3-int8","sttProvider":"local","type":"session.start"})";
  EXPECT_EQ(voice.texts[0], session_start);
  // Dropping the socket ends the connection without a closing handshake.
  EXPECT_TRUE(wait_for([](const RecordedVoiceConnection& c) { return c.ended; }));
  EXPECT_FALSE(connection().client_closed);

  // The socket went with the coroutine, and the trace with it: its last handle waited for the writer.
  const std::string trace = read_file(fs::path(*folder) / "trace.jsonl");
  auto line = json::parse(trace.substr(0, trace.find('\n')));
  ASSERT_TRUE(line) << trace;
  EXPECT_EQ(line->find("event")->as_string(), "session.started");
  EXPECT_EQ(line->find("sequence")->as_u64(), 1u);
  const json::Value& data = *line->find("data");
  EXPECT_EQ(data.find("session_id")->as_string(), kSessionId);
  EXPECT_EQ(data.find("character")->as_string(), "zo_ruda");
  EXPECT_EQ(data.find("client_version")->as_string(), "2.0.0");
  EXPECT_TRUE(data.find("advertised_capabilities")->is_null());
  EXPECT_EQ(json::to_compact(*data.find("session_start")), session_start);
  EXPECT_EQ(
      json::to_compact(*data.find("session_ready")),
      R"({"protocolVersion":1,"sessionId":")" + std::string(kSessionId) + R"(","type":"session.ready"})");
  EXPECT_EQ(data.find("trace_path")->as_string(), *folder);
  EXPECT_EQ(trace.find(kToken), std::string::npos);
}

TEST_F(VoiceSocketTest, HandshakeFailuresCarryTheirTextAndRetryableFlag) {
  const auto session_with = [](std::vector<VoiceStep> steps) {
    VoiceSession session;
    session.steps = std::move(steps);
    return session;
  };
  VoiceSession refused;
  refused.reject_status = 403;
  VoiceSession broken;
  broken.reject_status = 500;
  const struct {
    const char* name;
    VoiceSession session;
    VoiceSocketError expected;
  } cases[] = {
      {"an upgrade refused with 403", refused, {"account_access_recheck_required", false}},
      {"an upgrade refused with 500",
       broken,
       {"voice socket connection failed: The WebSocket handshake was declined by the remote peer", true}},
      {"a retryable rejection",
       session_with({receive(),
                     send(R"({"type":"turn.error","code":"busy","message":"try later","retryable":true})")}),
       {"voice session rejected (busy): try later", true}},
      {"a final rejection",
       session_with({receive(), send(R"({"type":"turn.error","code":"banned","message":"no"})")}),
       {"voice session rejected (banned): no", false}},
      {"another event first",
       session_with(
           {receive(), send(R"({"type":"turn.accepted","turnId":")" + std::string(kTurnId) + R"("})")}),
       {"voice socket did not return session.ready", true}},
      {"no answer", session_with({receive()}), {"voice socket session handshake timed out", true}},
      {"a close with 4401",
       session_with({receive(), close_with(4401, "expired")}),
       {"account_access_recheck_required", false}},
      {"an unreadable answer",
       session_with({receive(), send("{")}),
       {"voice socket returned invalid JSON", true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend_->add_voice_session(kPath, c.session);
    EXPECT_EQ(connect_failure(), c.expected);
  }
  // Nothing to connect to.
  settings.backend_base_url = "http://127.0.0.1:1/";
  auto refused_connection = connect_failure();
  ASSERT_TRUE(refused_connection);
  EXPECT_EQ(refused_connection->message, "voice socket connection failed: Connection refused");
  EXPECT_TRUE(refused_connection->retryable);
}

TEST_F(VoiceSocketTest, ConfigurationAndRequestFailuresComeBeforeAnyConnection) {
  const struct {
    const char* name;
    std::optional<std::string> path;
    std::optional<std::string> url;
    std::optional<std::uint32_t> version;
    std::string token;
    VoiceSocketError expected;
  } cases[] = {
      {"a URL without a path",
       std::nullopt,
       "ws://127.0.0.1:1/ws",
       1,
       "t",
       {"Backend did not advertise a voice socket path", false}},
      {"protocol 2", "/ws", std::nullopt, 2, "t", {"Backend voice protocol version is unsupported", false}},
      {"no protocol",
       "/ws",
       std::nullopt,
       std::nullopt,
       "t",
       {"Backend voice protocol version is unsupported", false}},
      {"a bad path",
       "ws",
       std::nullopt,
       1,
       "t",
       {"voice socket path must be a relative absolute-path reference", false}},
      {"a foreign advertised host",
       "/ws",
       "wss://collector.example.com/ws",
       1,
       "t",
       {"advertised voice socket URL host collector.example.com is not in the release allowlist", false}},
      {"a token with a line feed",
       "/ws",
       std::nullopt,
       1,
       "a\nb",
       {"voice socket authorization token is invalid", false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config.voice_socket_path = c.path;
    config.voice_socket_url = c.url;
    config.voice_protocol_version = c.version;
    settings.session_token = c.token;
    EXPECT_EQ(connect_failure(), c.expected);
  }
  EXPECT_TRUE(backend_->requests().empty());
}

TEST_F(VoiceSocketTest, AnAdvertisedUrlIsUsedWithItsQuery) {
  config.voice_socket_url = "ws://127.0.0.1:" + std::to_string(backend_->port()) + "/ws/voice/?room=7";
  config.voice_socket_path = "/unused";
  backend_->add_voice_session(kPath, after_ready());
  std::optional<std::string> folder;
  ASSERT_TRUE(run_coroutine(handshake_and_trace(*this, folder)));
  EXPECT_EQ(connection().upgrade.target, "/ws/voice/?room=7");
}

TEST_F(VoiceSocketTest, TlsSocketsVerifyTheBackendsCertificate) {
  start_backend({.tls = true});
  config.voice_socket_url = "wss://127.0.0.1:" + std::to_string(backend_->port()) + "/ws/voice/";
  backend_->add_voice_session(kPath, after_ready());
  auto untrusted = connect_failure();
  ASSERT_TRUE(untrusted);
  EXPECT_TRUE(untrusted->message.starts_with("voice socket connection failed: ")) << untrusted->message;
  EXPECT_TRUE(untrusted->retryable);

  options.extra_ca_pem = backend_->certificate_pem();
  std::optional<std::string> folder;
  ASSERT_TRUE(run_coroutine(handshake_and_trace(*this, folder)));
  EXPECT_TRUE(folder);
  EXPECT_EQ(connection().texts.size(), 1u);
}

asio::awaitable<void> set_after(std::atomic<bool>& flag, std::chrono::milliseconds delay) {
  co_await sleep_for(delay);
  flag.store(true);
}

asio::awaitable<std::optional<VoiceSocketError>> cancel_after(VoiceSocketTest& test,
                                                              std::chrono::milliseconds delay) {
  asio::co_spawn(co_await asio::this_coro::executor, set_after(test.cancel, delay), asio::detached);
  co_return co_await VoiceSocketTest::connect_error(test);
}

TEST_F(VoiceSocketTest, AConnectionThatHangsMeetsTheDeadlineAndACancelEndsItEarly) {
  // A listener that never accepts: TCP connects, and then neither TLS nor the upgrade ever get an answer.
  asio::io_context idle;
  asio::ip::tcp::acceptor silent(idle, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string port = std::to_string(silent.local_endpoint().port());
  options.timings.connect = 700ms;
  for (const std::string& url : {"ws://127.0.0.1:" + port + "/ws", "wss://127.0.0.1:" + port + "/ws"}) {
    SCOPED_TRACE(url);
    config.voice_socket_url = url;
    const auto started = steady_clock::now();
    EXPECT_EQ(connect_failure(), (VoiceSocketError{"voice socket connection timed out", true}));
    const auto took = steady_clock::now() - started;
    EXPECT_GE(took, 600ms);
  }
  // Ten seconds to connect: the error says that the cancel, not the deadline, ended the attempt.
  options.timings.connect = 10s;
  auto cancelled = run_coroutine(cancel_after(*this, 200ms));
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, (VoiceSocketError{"voice connection cancelled", true}));
}

// Connects, then collects events until a TransportClosed (included) or `limit` events; keeps the socket
// for `linger` after that.
asio::awaitable<std::vector<voice_messages::VoiceSocketEvent>> events_until_closed(
    VoiceSocketTest& test, std::size_t limit = 100, std::chrono::milliseconds linger = 0ms) {
  std::vector<voice_messages::VoiceSocketEvent> events;
  auto socket = co_await test.open();
  EXPECT_TRUE(socket) << socket.error().message;
  if (!socket) co_return events;
  while (events.size() < limit) {
    auto event = co_await socket->next_event();
    if (!event) break;
    events.push_back(std::move(*event));
    if (std::holds_alternative<voice_messages::TransportClosed>(events.back())) break;
  }
  if (linger.count() > 0) co_await sleep_for(linger);
  co_return events;
}

std::optional<voice_messages::TransportClosed> last_closed(
    const std::vector<voice_messages::VoiceSocketEvent>& events) {
  if (events.empty() || !std::holds_alternative<voice_messages::TransportClosed>(events.back()))
    return std::nullopt;
  return std::get<voice_messages::TransportClosed>(events.back());
}

TEST_F(VoiceSocketTest, FramesBecomeEventsInOrder) {
  std::string pcm(1, '\x01');
  pcm += std::string(16, '\x11') + std::string("\x02\x00", 2);
  backend_->add_voice_session(
      kPath,
      after_ready({send(R"({"type":"turn.accepted","turnId":")" + std::string(kTurnId) + R"("})"),
                   send_binary(pcm), send(R"({"type":"diagnostic.trace","event":"llm.request","n":1})"),
                   close_with(1000, "bye")}));
  auto events = run_coroutine(events_until_closed(*this));
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 4u);
  EXPECT_EQ(std::get<voice_messages::TurnAccepted>((*events)[0]).turn_id,
            *voice_messages::parse_uuid(kTurnId));
  EXPECT_EQ(std::get<voice_messages::PcmFrame>((*events)[1]).samples, (std::vector<std::int16_t>{2}));
  EXPECT_EQ(std::get<voice_messages::BackendTrace>((*events)[2]).object.find("n")->as_u64(), 1u);
  EXPECT_EQ(std::get<voice_messages::TransportClosed>((*events)[3]),
            (voice_messages::TransportClosed{"voice socket closed (1000): bye", true}));
}

TEST_F(VoiceSocketTest, TheWayTheSocketEndsGivesTheTransportClosedEvent) {
  const struct {
    const char* name;
    std::vector<VoiceStep> steps;
    voice_messages::TransportClosed expected;
  } cases[] = {
      {"close 4403", {close_with(4403, "suspended")}, {"account_access_recheck_required", false}},
      {"close 4406",
       {close_with(4406, "client version retired")},
       {"voice socket closed (4406): client version retired", false}},
      {"close 4402", {close_with(4402)}, {"voice socket closed (4402): ", true}},
      {"a close frame without a code", {close_with(std::nullopt)}, {"server closed the voice socket", true}},
      {"a dropped connection", {drop()}, {"voice socket ended", true}},
      {"a frame that is no JSON", {send("not json")}, {"voice socket returned invalid JSON", true}},
      {"a bad PCM frame",
       {send_binary(std::string("\x02", 1) + std::string(16, 'x'))},
       {"voice socket returned an invalid PCM frame", true}},
  };
  std::size_t index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend_->add_voice_session(kPath, after_ready(c.steps));
    auto events = run_coroutine(events_until_closed(*this, 100, 300ms));
    ASSERT_TRUE(events);
    EXPECT_EQ(last_closed(*events), c.expected);
    ++index;
  }
  // A frame that fails parsing closes the socket from this side: a close frame without a code goes out
  // unless the session drops the socket first.
  EXPECT_TRUE(wait_for([](const RecordedVoiceConnection& c) { return c.ended; }, index - 1));
  EXPECT_TRUE(connection(index - 1).client_closed);
  EXPECT_EQ(connection(index - 1).client_close_code, 0u);
}

// Connects and keeps the socket for `how_long`; the first event that arrives in that time, if any.
asio::awaitable<std::optional<voice_messages::VoiceSocketEvent>> open_for(
    VoiceSocketTest& test, std::chrono::milliseconds how_long) {
  using namespace asio::experimental::awaitable_operators;
  auto socket = co_await test.open();
  EXPECT_TRUE(socket) << socket.error().message;
  if (!socket) co_return std::nullopt;
  auto first = co_await (socket->next_event() || sleep_for(how_long));
  if (first.index() == 0) co_return std::get<0>(std::move(first));
  co_return std::nullopt;
}

TEST_F(VoiceSocketTest, ABackendThatFallsSilentIsDroppedAfterTheReadDeadline) {
  backend_->add_voice_session(kPath, after_ready({pause(3000ms)}));
  const auto started = steady_clock::now();
  auto events = run_coroutine(events_until_closed(*this));
  ASSERT_TRUE(events);
  const auto took = steady_clock::now() - started;
  EXPECT_EQ(last_closed(*events),
            (voice_messages::TransportClosed{"voice socket heartbeat timed out", true}));
  EXPECT_GE(took, 900ms);
}

TEST_F(VoiceSocketTest, PingsKeepALiveSocketOpenAndTheBackendsPingIsAnswered) {
  backend_->add_voice_session(kPath, after_ready({ping("abcd")}));
  auto quiet = run_coroutine(open_for(*this, 2500ms));
  ASSERT_TRUE(quiet);
  EXPECT_EQ(*quiet, std::nullopt)
      << "no event while the backend only answers pings, for longer than the read deadline";
  const auto seen = connection();
  EXPECT_GE(seen.pings, 5u) << "a ping every 200 ms";
  EXPECT_LE(seen.pings, 16u);
  ASSERT_FALSE(seen.pongs.empty());
  EXPECT_EQ(seen.pongs.front(), "abcd");
}

// Leaves the events unread for `pause`, then reads them all.
asio::awaitable<std::vector<voice_messages::VoiceSocketEvent>> read_late(VoiceSocketTest& test,
                                                                         std::chrono::milliseconds pause,
                                                                         std::size_t count) {
  using namespace asio::experimental::awaitable_operators;
  std::vector<voice_messages::VoiceSocketEvent> events;
  auto socket = co_await test.open();
  EXPECT_TRUE(socket) << socket.error().message;
  if (!socket) co_return events;
  co_await sleep_for(pause);
  while (events.size() < count) {
    auto event = co_await (socket->next_event() || sleep_for(3s));
    if (event.index() == 1 || !std::get<0>(event)) break;
    events.push_back(std::move(*std::get<0>(event)));
  }
  co_return events;
}

TEST_F(VoiceSocketTest, AFullEventQueueHoldsTheReaderWithoutItsDeadline) {
  std::vector<VoiceStep> burst;
  for (int i = 0; i < 100; ++i)
    burst.push_back(send(R"({"type":"turn.accepted","turnId":")" + std::string(kTurnId) + R"("})"));
  backend_->add_voice_session(kPath, after_ready(burst));
  auto events = run_coroutine(read_late(*this, 2000ms, 100));
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 100u);
  for (const auto& event : *events) EXPECT_TRUE(std::holds_alternative<voice_messages::TurnAccepted>(event));
}

// Fills the outgoing queue of a socket whose backend stopped reading; what the sends and the socket said.
struct StuckWriter {
  std::optional<std::string> send_failure;
  std::size_t queued = 0;
  std::optional<voice_messages::VoiceSocketEvent> event;
  std::string after_end;
  std::string too_large;
};

asio::awaitable<void> fill_queue(VoiceSocket& socket, StuckWriter& out) {
  json::Value huge;
  huge.set("t", std::string(voice_messages::kMaxMessageBytes, 'x'));
  auto refused = co_await send_json(socket, huge);
  out.too_large = refused ? "queued" : refused.error().message;
  // Large enough that the kernel's socket buffers fill after a few dozen, small enough to serialise fast.
  json::Value big;
  big.set("t", std::string(256 * 1024, 'x'));
  for (int i = 0; i < 400 && !out.send_failure; ++i) {
    auto sent = co_await send_json(socket, big);
    if (sent) {
      ++out.queued;
    } else {
      out.send_failure = sent.error().message;
    }
  }
}

// The writer closes its queue once it has given up.
asio::awaitable<void> send_after_end(VoiceSocket& socket, StuckWriter& out) {
  const json::Value small("x");
  for (int i = 0; i < 100; ++i) {
    auto sent = co_await send_json(socket, small);
    if (!sent) {
      out.after_end = sent.error().message;
      co_return;
    }
    co_await sleep_for(20ms);
  }
}

asio::awaitable<bool> stuck_writer(VoiceSocketTest& test, StuckWriter& out) {
  auto socket = co_await test.open();
  EXPECT_TRUE(socket) << socket.error().message;
  if (!socket) co_return false;
  co_await fill_queue(*socket, out);
  out.event = co_await socket->next_event();
  co_await send_after_end(*socket, out);
  co_return true;
}

TEST_F(VoiceSocketTest, AWriterThatCannotWriteTimesOutAndItsQueueFillsAndCloses) {
  // The deadlines leave room to fill the queue with megabyte messages even in a slow sanitizer build on a
  // busy machine; the backend stays silent for longer than all of them.
  backend_->add_voice_session(kPath, after_ready({pause(20000ms)}));
  options.timings.read = 30s;
  options.timings.write = 8s;
  options.timings.queue = 1s;
  StuckWriter result;
  ASSERT_TRUE(run_coroutine(stuck_writer(*this, result), 60s));
  const StuckWriter* outcome = &result;
  EXPECT_EQ(outcome->too_large, "voice socket message exceeds the configured limit");
  EXPECT_EQ(outcome->send_failure, "voice socket write queue timed out");
  EXPECT_GE(outcome->queued, kQueueCapacity);
  ASSERT_TRUE(outcome->event);
  EXPECT_EQ(std::get<voice_messages::TransportClosed>(*outcome->event),
            (voice_messages::TransportClosed{"voice socket write timed out", true}));
  EXPECT_EQ(outcome->after_end, "voice socket write queue closed");
}

}  // namespace
}  // namespace nuvel::runtime::voice_socket
