/*
 * Runs the test backend as a separate program, given a JSON script, and talks to it over HTTP and
 * its standard streams. The program first prints its port on a line of its own, and after that one
 * JSON line for each request, so the tests must read the port before they can connect or read
 * records. SIGTERM ends it with code 0, and a script it cannot use ends it with code 2 and a
 * message on standard error.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fstream>
#include <string>

#include "support/json.hpp"
#include "testing/build_paths.hpp"
#include "testing/child_process.hpp"
#include "testing/temp_dir.hpp"

namespace nuvel::testing {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

// Sends one blocking GET over a new connection, with a version header that the test later looks
// for in the record.
http::response<http::string_body> get(std::uint16_t port, const std::string& target) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  http::request<http::string_body> request{http::verb::get, target, 11};
  request.set(http::field::host, "127.0.0.1");
  request.set("X-Nuvel-Client-Version", "desktop/2.0.0");
  http::write(socket, request);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(socket, buffer, response);
  return response;
}

TEST(TestBackendProgram, ServesTheScriptAndRecordsEachRequestAsAJsonLine) {
  auto dir = TempDir::create();
  ASSERT_TRUE(dir);
  const auto script = *dir / "script.json";
  // The route holds a single reply, so a second request to the same path finds the queue empty.
  std::ofstream(script) << R"({"routes": [{"method": "GET", "path": "/hello", "replies": [
      {"status": 201, "headers": {"X-Reply": "yes"}, "body": {"k": [1, 2]}}]}]})";

  ChildOptions options;
  options.program = ::nuvel::testing::build_paths::kTestBackendProgram;
  options.arguments = {script.string()};
  auto child = ChildProcess::start(options);
  ASSERT_TRUE(child) << child.error().message;
  auto port_line = child->read_line(10s);
  ASSERT_TRUE(port_line);
  // stoi throws on a line that does not start with a number, which also fails the test.
  const int port = std::stoi(*port_line);
  ASSERT_GT(port, 0);

  // The route is "/hello", so the query plays no part in the match, yet the record below must keep
  // it.
  auto response = get(static_cast<std::uint16_t>(port), "/hello?x=1");
  EXPECT_EQ(response.result_int(), 201u);
  EXPECT_EQ(response["X-Reply"], "yes");
  // The scripted body is written out again in compact form, so the spaces of the script are gone.
  EXPECT_EQ(response.body(), R"({"k":[1,2]})");
  EXPECT_EQ(get(static_cast<std::uint16_t>(port), "/hello").result_int(), 404u)
      << "the queue holds one reply";

  // Records come in the order of the requests, so this line belongs to the first one, the one with
  // the query.
  auto record_line = child->read_line(10s);
  ASSERT_TRUE(record_line);
  auto record = json::parse(*record_line);
  ASSERT_TRUE(record) << *record_line;
  EXPECT_EQ(record->find("method")->as_string(), "GET");
  EXPECT_EQ(record->find("target")->as_string(), "/hello?x=1");
  EXPECT_EQ(record->find("body")->as_string(), "");
  bool saw_version = false;
  // Headers are recorded as pairs of name and value in an array, with the name in lower case
  // although it was sent in mixed case.
  for (const json::Value& pair : record->find("headers")->as_array()) {
    saw_version = saw_version || (pair.as_array()[0].as_string() == "x-nuvel-client-version" &&
                                  pair.as_array()[1].as_string() == "desktop/2.0.0");
  }
  EXPECT_TRUE(saw_version) << *record_line;

  child->send_signal(SIGTERM);
  EXPECT_EQ(child->wait_exit(10s), ExitStatus::exited(0));
}

TEST(TestBackendProgram, BadScriptEndsWithExitCodeTwo) {
  auto dir = TempDir::create();
  ASSERT_TRUE(dir);
  const auto script = *dir / "script.json";
  std::ofstream(script) << R"({"routes": {}})";
  ChildOptions options;
  options.program = ::nuvel::testing::build_paths::kTestBackendProgram;
  options.arguments = {script.string()};
  options.capture_stderr = true;
  auto child = ChildProcess::start(options);
  ASSERT_TRUE(child);
  // The program gives up by itself here, so no signal is sent. The message stays readable after
  // the exit because it waits in the pipe.
  EXPECT_EQ(child->wait_exit(10s), ExitStatus::exited(2));
  auto message = child->read_stderr_to_end(10s);
  ASSERT_TRUE(message);
  EXPECT_EQ(*message, "nuvel-test-backend: script: routes must be an array\n");
}

}  // namespace
}  // namespace nuvel::testing
