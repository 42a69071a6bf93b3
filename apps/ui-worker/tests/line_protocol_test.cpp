// The worker's line protocol over a socket pair, as the runtime talks to it: the ready line, answers that
// echo the request id, and the lines that end the worker.
#include "ui_worker/line_protocol.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>

#include "support/unique_fd.hpp"

namespace nuvel::ui_worker {
namespace {

// Runs serve_lines on a second thread at one end of a Unix socket pair and plays the host at the
// other. The helper sends all input, shuts down its sending side so the worker meets the end of
// input, waits for the status, and then drains the output. The handler wraps each request in its
// answer, so the tests can compare exact bytes, or just the status and the number of lines.
struct Served {
  int status = -1;
  std::string output;
};

// Serves `input` (then the end of input) and collects everything the worker wrote.
Served serve(const std::string& input) {
  int ends[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  UniqueFd host(ends[0]);
  UniqueFd worker(ends[1]);
  auto running = std::async(std::launch::async, [fd = worker.get()] {
    return serve_lines(fd, fd, [](const json::Value& request) {
      json::Value result = json::Object{};
      result.set("ok", true);
      result.set("echo", request);
      return result;
    });
  });
  // A stream socket may accept part of the data, so the sent bytes are cut off and the rest goes
  // round again.
  std::string remaining = input;
  while (!remaining.empty()) {
    const ssize_t sent = ::send(host.get(), remaining.data(), remaining.size(), MSG_NOSIGNAL);
    if (sent <= 0) break;  // the worker gave up reading
    remaining.erase(0, static_cast<std::size_t>(sent));
  }
  ::shutdown(host.get(), SHUT_WR);
  Served served;
  // Nothing is read before the worker has returned, so its whole output has to fit in the socket's
  // buffer.
  served.status = running.get();
  // The read loop below ends only at end of file, which needs the worker's end closed.
  worker.reset();
  char buffer[4096];
  ssize_t got = 0;
  while ((got = ::read(host.get(), buffer, sizeof buffer)) > 0)
    served.output.append(buffer, std::size_t(got));
  return served;
}

TEST(LineProtocolTest, ReadyFirstThenOneAnswerPerRequestWithItsId) {
  // The second request lacks a "request" member and ends in CR LF; it is still answered, with a
  // null echo.
  const Served served = serve("{\"id\":\"a\",\"request\":{\"operation\":\"inspect\"}}\n{\"id\":\"b\"}\r\n");
  EXPECT_EQ(served.status, 0) << "the end of input ends the worker normally";
  EXPECT_EQ(served.output,
            "{\"ready\":true}\r\n"
            "{\"id\":\"a\",\"result\":{\"echo\":{\"operation\":\"inspect\"},\"ok\":true}}\r\n"
            "{\"id\":\"b\",\"result\":{\"echo\":null,\"ok\":true}}\r\n");
}

TEST(LineProtocolTest, ALineThatBreaksTheProtocolEndsTheWorkerWithStatusOne) {
  // The JSON around the padding takes 19 characters, so 65,517 of 'p' make a line of exactly
  // 65,536, not counting the newline.
  const std::string padding(65'536 - std::string("{\"id\":\"x\",\"pad\":\"\"}").size(), 'p');
  const struct {
    std::string name;
    std::string input;
    int status;
    std::size_t answers;
  } cases[] = {
      {"a line of 65,536 characters", "{\"id\":\"x\",\"pad\":\"" + padding + "\"}\n", 0, 1},
      {"a line of 65,537 characters", "{\"id\":\"x\",\"pad\":\"" + padding + "p\"}\n", 1, 0},
      {"not JSON", "hello\n", 1, 0},
      {"an id that is a number", "{\"id\":7}\n", 1, 0},
      {"an id of 129 characters", "{\"id\":\"" + std::string(129, 'i') + "\"}\n", 1, 0},
      {"an id of 128 characters", "{\"id\":\"" + std::string(128, 'i') + "\"}\n", 0, 1},
      {"an unfinished last line", "{\"id\":\"x\"}", 1, 0},
  };
  for (const auto& c : cases) {
    const Served served = serve(c.input);
    EXPECT_EQ(served.status, c.status) << c.name;
    std::size_t lines = 0;
    for (char ch : served.output) lines += ch == '\n' ? 1 : 0;
    EXPECT_EQ(lines, 1 + c.answers) << c.name << ": the ready line and the answers";
  }
}

}  // namespace
}  // namespace nuvel::ui_worker
