// The test backend's routes answered by code: a handler answers once the scripted replies are used up, an
// exact path wins over a prefix and a longer prefix over a shorter one, and a voice session made by a
// factory (or refused by it) answers each message the client sends.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <string>
#include <vector>

#include "testing/test_backend.hpp"

namespace nuvel::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

struct Fetched {
  unsigned status = 0;
  std::string body;
};

// Makes one blocking GET on a connection of its own and returns once the whole response is read.
// The target goes out as given, query included, and 11 stands for HTTP/1.1.
Fetched fetch_text(std::uint16_t port, const std::string& target) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  http::request<http::empty_body> request(http::verb::get, target, 11);
  request.set(http::field::host, "127.0.0.1");
  http::write(stream, request);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(stream, buffer, response);
  return {response.result_int(), response.body()};
}

TEST(TestBackendHandlers, AHandlerAnswersAfterTheScriptedRepliesAndTheClosestPathWins) {
  auto backend = TestBackend::start().value();
  // The same method and path get both a queued reply and a handler, so the order in which the two
  // are used becomes visible.
  backend->add_reply("GET", "/api/x/", scripted_reply(200, "scripted"));
  backend->set_handler("GET", "/api/x/", [](const RecordedRequest& request) {
    return scripted_reply(200, "handled " + request.target);
  });
  backend->set_handler("GET", "/files/*",
                       [](const RecordedRequest&) { return scripted_reply(200, "files"); });
  backend->set_handler("GET", "/files/deep/*",
                       [](const RecordedRequest&) { return scripted_reply(200, "deep"); });

  // The first request takes the one queued reply; from the second on the queue is empty and the
  // handler answers.
  EXPECT_EQ(fetch_text(backend->port(), "/api/x/").body, "scripted");
  EXPECT_EQ(fetch_text(backend->port(), "/api/x/?q=1").body, "handled /api/x/?q=1")
      << "the handler sees the query";
  EXPECT_EQ(fetch_text(backend->port(), "/api/x/").body, "handled /api/x/")
      << "and answers every request after";
  EXPECT_EQ(fetch_text(backend->port(), "/files/a.png").body, "files");
  EXPECT_EQ(fetch_text(backend->port(), "/files/deep/b.png").body, "deep");
  const Fetched other = fetch_text(backend->port(), "/api/y/");
  EXPECT_EQ(other.status, 404u);
  EXPECT_EQ(other.body, "no scripted reply for GET /api/y/");
  // Three requests to /api/x/, two under /files/ and the unanswered /api/y/ make 6, so a 404 is
  // recorded as well.
  EXPECT_EQ(backend->requests().size(), 6u) << "handled requests are recorded too";
}

TEST(TestBackendHandlers, AFactoryMadeSessionAnswersEachMessageOrRefusesTheUpgrade) {
  auto backend = TestBackend::start().value();
  // The factory sees the upgrade request before the handshake is answered, so it can decide from
  // the headers. A session with reject_status set turns the client away with that status.
  backend->set_voice_session_factory("/ws", [](const RecordedRequest& upgrade) {
    VoiceSession session;
    if (!upgrade.header("authorization")) {
      session.reject_status = 401;
      return session;
    }
    // The lambda's captures are const inside it, and copies of it must share one count, so the
    // number lives behind a shared pointer. Each call of the factory makes a new one, so numbering
    // starts at 1 for each session.
    auto count = std::make_shared<int>(0);
    session.respond = [count](std::string_view text) {
      ++*count;
      return std::vector<VoiceStep>{
          {VoiceStep::Kind::send_text, std::to_string(*count) + ":" + std::string(text), {}, std::nullopt},
          {VoiceStep::Kind::send_binary, "\x01\x02", {}, std::nullopt}};
    };
    return session;
  });
  asio::io_context io;
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), backend->port());
  {
    // This client sends no Authorization header, so the handshake must fail with the factory's
    // 401, which stays readable in the response.
    websocket::stream<beast::tcp_stream> refused(io);
    beast::get_lowest_layer(refused).connect(endpoint);
    websocket::response_type response;
    boost::system::error_code error;
    refused.handshake(response, "127.0.0.1", "/ws", error);
    EXPECT_EQ(error, websocket::error::upgrade_declined);
    EXPECT_EQ(response.result_int(), 401u);
  }
  websocket::stream<beast::tcp_stream> ws(io);
  beast::get_lowest_layer(ws).connect(endpoint);
  // The decorator runs while the upgrade request is built, so it has to be set before the
  // handshake.
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& request) { request.set(http::field::authorization, "Token t"); }));
  ws.handshake("127.0.0.1", "/ws");
  // Each message brings two answers in a fixed order, text and then binary. "one" gives "1:one"
  // and "two" gives "2:two", which shows that the count lasts across messages of one connection.
  for (const std::string said : {"one", "two"}) {
    ws.text(true);
    ws.write(asio::buffer(said));
    beast::flat_buffer buffer;
    ws.read(buffer);
    EXPECT_TRUE(ws.got_text());
    EXPECT_EQ(beast::buffers_to_string(buffer.data()), (said == "one" ? "1:" : "2:") + said);
    // read appends to the buffer, so without clearing it the binary answer would be compared
    // together with the text before it.
    buffer.clear();
    ws.read(buffer);
    EXPECT_TRUE(ws.got_binary());
    EXPECT_EQ(beast::buffers_to_string(buffer.data()), "\x01\x02");
  }
  ws.close(websocket::close_code::normal);
  // The backend notes the end of a connection on its own time, so the test waits for it before
  // reading the records. The refused upgrade must not count as a connection: exactly one is
  // expected.
  EXPECT_TRUE(backend->wait_for_voice(
      [](const std::vector<RecordedVoiceConnection>& all) { return all.size() == 1 && all[0].ended; },
      std::chrono::seconds(10)));
  EXPECT_EQ(backend->voice_texts(0), (std::vector<std::string>{"one", "two"}));
}

}  // namespace
}  // namespace nuvel::testing
