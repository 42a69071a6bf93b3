// The voice WebSocket of nuvel-test-backend, as a program driven by a script: an upgrade is answered by the
// scripted session, and what the client sends is written to the voice records file.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/json.hpp"
#include "testing/build_paths.hpp"
#include "testing/child_process.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_backend.hpp"

namespace nuvel::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;

// Returns the lines without their newlines. A file that does not exist yet gives an empty list,
// which the polling below relies on.
std::vector<std::string> lines_of(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(TestBackendVoice, AScriptedSessionAnswersAndItsRecordsAreWritten) {
  auto dir = TempDir::create();
  ASSERT_TRUE(dir);
  const auto script = *dir / "script.json";
  const auto records = *dir / "voice.jsonl";
  // Sessions are used in order, one for each upgrade: the first client is refused with 403 and the
  // second gets the steps. The steps also run in order, so "hello" is sent after a text message
  // has arrived.
  std::ofstream(script) << R"({"routes": [], "voice": [{"path": "/ws", "sessions": [
      {"reject_status": 403, "reject_body": "no"},
      {"steps": [{"receive": "text"}, {"send": {"type": "hello"}}, {"send_binary_base64": "AQI="},
                 {"close": {"code": 4406, "reason": "old"}}]}]}]})";
  ChildOptions options;
  options.program = ::nuvel::testing::build_paths::kTestBackendProgram;
  options.arguments = {script.string(), "--voice-records", records.string()};
  auto child = ChildProcess::start(options);
  ASSERT_TRUE(child) << child.error().message;
  // The port is printed once the program has started, so reading this line also serves as the wait
  // for it.
  auto port_line = child->read_line(10s);
  ASSERT_TRUE(port_line);
  const auto port = static_cast<std::uint16_t>(std::stoi(*port_line));

  asio::io_context io;
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  {
    websocket::stream<beast::tcp_stream> refused(io);
    beast::get_lowest_layer(refused).connect(endpoint);
    websocket::response_type response;
    boost::system::error_code error;
    // This upgrade uses up the refusing session; without it the next client would be the one
    // turned away.
    refused.handshake(response, "127.0.0.1", "/ws", error);
    EXPECT_EQ(error, websocket::error::upgrade_declined);
    EXPECT_EQ(response.result_int(), 403u);
  }
  websocket::stream<beast::tcp_stream> ws(io);
  beast::get_lowest_layer(ws).connect(endpoint);
  ws.handshake("127.0.0.1", "/ws");
  // A Beast stream sends text messages unless told otherwise, which is what the scripted receive
  // step waits for.
  ws.write(asio::buffer(std::string(R"({"type":"start"})")));
  beast::flat_buffer buffer;
  ws.read(buffer);
  EXPECT_TRUE(ws.got_text());
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), R"({"type":"hello"})");
  buffer.clear();
  ws.read(buffer);
  EXPECT_TRUE(ws.got_binary());
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), std::string("\x01\x02"));
  buffer.clear();
  boost::system::error_code closed;
  // The server's close arrives as an error of the read. Passing an error code keeps it from being
  // thrown, and the code and reason can then be read from the stream.
  ws.read(buffer, closed);
  EXPECT_EQ(closed, websocket::error::closed);
  EXPECT_EQ(ws.reason().code, 4406);
  EXPECT_EQ(std::string(ws.reason().reason.data(), ws.reason().reason.size()), "old");

  std::vector<std::string> written;
  // The records file is written by another process, so its content is polled for: up to 500 rounds
  // of 10 ms, about 5 seconds, ending as soon as a line is there.
  for (int i = 0; i < 500 && written.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    written = lines_of(records);
  }
  ASSERT_FALSE(written.empty());
  // The message is stored as a JSON string, hence the escaped quotes. The refused upgrade gets no
  // number, so the accepted connection is number 0.
  EXPECT_EQ(written[0], R"({"connection":0,"kind":"text","text":"{\"type\":\"start\"}"})");
  child->send_signal(SIGTERM);
  EXPECT_EQ(child->wait_exit(10s), ExitStatus::exited(0));
}

// Each case breaks one rule of the voice script, and the error must name the place by its indexes,
// such as voice[0].sessions[0].steps[0]. The parser is called directly, so no program is started
// here.
TEST(TestBackendVoice, BadVoiceStepsAreNamed) {
  const struct {
    const char* voice;
    const char* error;
  } cases[] = {
      {R"([{"path": "/ws"}])", "script: voice[0] needs a path and an array of sessions"},
      {R"([{"path": "/ws", "sessions": [{"steps": [{"sing": 1}]}]}])",
       "script: voice[0].sessions[0].steps[0] has an unknown step sing"},
      {R"([{"path": "/ws", "sessions": [{"steps": [{"close": {"code": 99}}]}]}])",
       "script: voice[0].sessions[0].steps[0] close code must be from 1000 to 4999"},
      {R"([{"path": "/ws", "sessions": [{"steps": [{"receive": "text", "send": "x"}]}]}])",
       "script: voice[0].sessions[0].steps[0] must be an object with one member"},
      {R"([{"path": "/ws", "sessions": [{"steps": [{"send_binary_base64": "%%"}]}]}])",
       "script: voice[0].sessions[0].steps[0] send_binary_base64 must be Base64"},
  };
  for (const auto& c : cases) {
    // The case is put in as the value of "voice" in an otherwise valid script, so the error can
    // come from nothing else.
    auto script = parse_backend_script(std::string(R"({"routes": [], "voice": )") + c.voice + "}");
    ASSERT_FALSE(script) << c.voice;
    EXPECT_EQ(script.error().message, c.error) << c.voice;
  }
  // The two raw strings join into one document with a single session of four steps: pause_ms,
  // ping, drop and close_then_drop.
  auto good = parse_backend_script(
      R"({"routes": [], "voice": [{"path": "/ws", "sessions": [{"steps": [{"pause_ms": 5}, {"ping": "p"}, {"drop": true},)"
      R"({"close_then_drop": {"code": 4401, "reason": "r"}}]}]}]})");
  ASSERT_TRUE(good) << good.error().message;
  ASSERT_EQ(good->voice.size(), 1u);
  // The steps are indexed below, so a wrong count has to stop the test here.
  ASSERT_EQ(good->voice[0].sessions[0].steps.size(), 4u);
  EXPECT_EQ(good->voice[0].sessions[0].steps[0].duration, 5ms);
  EXPECT_EQ(good->voice[0].sessions[0].steps[2].kind, VoiceStep::Kind::drop);
  EXPECT_EQ(good->voice[0].sessions[0].steps[3].kind, VoiceStep::Kind::close_then_drop);
  EXPECT_EQ(good->voice[0].sessions[0].steps[3].close_code, 4401);
  // A closing step keeps its reason in payload, the member that other steps use for what they
  // send.
  EXPECT_EQ(good->voice[0].sessions[0].steps[3].payload, "r");
}

}  // namespace
}  // namespace nuvel::testing
