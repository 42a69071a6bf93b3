#include "application/control_loop/control_reader.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "support/posix_io.hpp"
#include "support/unique_fd.hpp"
#include "test_pipe.hpp"

namespace nuvel::runtime::control_loop {
namespace {

using namespace std::chrono_literals;
using test_support::make_pipe;
using test_support::Pipe;

const std::string kRequestId = "0123456789abcdef0123456789abcdef";

std::string command_line(const std::string& command) {
  return R"({"schemaVersion":3,"requestId":")" + kRequestId + R"(","command":)" + command + "}";
}

const std::string kPing = command_line(R"({"type":"ping"})");
const std::string kStop = command_line(R"({"type":"stop_session"})");

// A value as one word, so that a whole run of the reader compares as a list: the command's type, "invalid"
// or "closed".
std::string describe(const ControlInput& input) {
  if (const auto* command = std::get_if<control_input::Command>(&input))
    return std::string(runtime_control::command_type(command->envelope.command));
  return std::holds_alternative<control_input::Invalid>(input) ? "invalid" : "closed";
}

// Everything queued until the channel reports that its sender is gone.
std::vector<std::string> drain(CommandReceiver& receiver) {
  std::vector<std::string> values;
  for (;;) {
    Received received = receive_command(receiver, 5s);
    if (std::holds_alternative<ChannelDisconnected>(received)) return values;
    if (std::holds_alternative<ReceiveTimedOut>(received)) {
      values.push_back("<timed out>");
      return values;
    }
    values.push_back(describe(std::get<ControlInput>(received)));
  }
}

// Feeds `input` to the reader thread's body over a pipe and returns what it sent.
std::vector<std::string> read_through_pipe(const std::string& input) {
  Pipe pipe = make_pipe();
  std::thread feeder([&input, write_end = std::move(pipe.write_end)] {
    // The reader may stop at a refused line before it has read everything; what it read is what counts.
    [[maybe_unused]] const int ignored = util::write_all(write_end.get(), input);
  });
  auto [sender, receiver] = make_command_channel();
  control_reader_thread(std::move(sender), pipe.read_end.get());
  // The reader stops at the first refused line; take the rest so the feeder can finish.
  char sink[4096];
  while (::read(pipe.read_end.get(), sink, sizeof sink) > 0) {
  }
  feeder.join();
  return drain(receiver);
}

TEST(ControlReader, SendsOneValueALineAndEndsAfterTheFirstRefusedOne) {
  using Values = std::vector<std::string>;
  const std::string at_limit = kPing + std::string(65535 - kPing.size(), ' ') + "\n";
  const std::string over_limit = kPing + std::string(65536 - kPing.size(), ' ') + "\n";
  ASSERT_EQ(at_limit.size(), 65536u);
  const struct {
    const char* name;
    std::string input;
    Values expected;
  } cases[] = {
      {"no input at all", "", Values{"closed"}},
      {"two commands, then the end", kPing + "\n" + kStop + "\n", Values{"ping", "stop_session", "closed"}},
      {"carriage returns before the line feed", kPing + "\r\n" + kStop + "\r\r\n",
       Values{"ping", "stop_session", "closed"}},
      {"an empty line", "\n" + kPing + "\n", Values{"invalid"}},
      {"a line of only a carriage return", "\r\n", Values{"invalid"}},
      {"the input ends inside a line", kPing + "\n" + kStop, Values{"ping", "invalid"}},
      {"an undecodable line stops the reader", kPing + "\n{}\n" + kStop + "\n", Values{"ping", "invalid"}},
      {"a line failing the envelope checks",
       command_line(R"({"type":"set_character","characterId":"X"})") + "\n", Values{"invalid"}},
      {"a line of 65,536 bytes with its line feed", at_limit + kStop + "\n",
       Values{"ping", "stop_session", "closed"}},
      {"a line of 65,537 bytes with its line feed", over_limit + kStop + "\n", Values{"invalid"}},
      {"a runaway line without a line feed", std::string(200'000, ' '), Values{"invalid"}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_through_pipe(c.input), c.expected) << c.name;
}

TEST(ControlReader, ReportsAReadErrorAsInvalid) {
  UniqueFd directory(::open("/", O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(directory);
  auto [sender, receiver] = make_command_channel();
  control_reader_thread(std::move(sender), directory.get());
  EXPECT_EQ(drain(receiver), std::vector<std::string>{"invalid"});
}

TEST(ControlReader, EndsWhenTheControllerHasStoppedListening) {
  Pipe pipe = make_pipe();
  const std::string lines = kPing + "\n" + kPing + "\n";
  ASSERT_EQ(::write(pipe.write_end.get(), lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  auto [sender, receiver] = make_command_channel();
  { CommandReceiver gone = std::move(receiver); }
  // Returns after the first failed send although the input has not ended.
  control_reader_thread(std::move(sender), pipe.read_end.get());
}

// The system name of every thread of this process.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

TEST(StartControlReader, RunsANamedThreadOverItsOwnDescriptor) {
  Pipe pipe = make_pipe();
  auto [sender, receiver] = make_command_channel();
  start_control_reader(std::move(sender), pipe.read_end.get());
  // The thread reads its own duplicate, so the caller's descriptor may go at once.
  pipe.read_end.reset();

  const std::string line = kPing + "\n";
  ASSERT_EQ(::write(pipe.write_end.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
  Received first = receive_command(receiver, 5s);
  ASSERT_TRUE(std::holds_alternative<ControlInput>(first));
  EXPECT_EQ(describe(std::get<ControlInput>(first)), "ping");

  const auto names = thread_names();
  EXPECT_NE(std::find(names.begin(), names.end(), kControlReaderSystemThreadName.view()), names.end());

  pipe.write_end.reset();
  EXPECT_EQ(drain(receiver), std::vector<std::string>{"closed"});
}

TEST(CommandChannel, KeepsOrderTimesOutAndDisconnectsAfterTheLastValue) {
  auto [sender, receiver] = make_command_channel();
  EXPECT_TRUE(std::holds_alternative<ReceiveTimedOut>(receive_command(receiver, 10ms)));

  ASSERT_TRUE(sender.send(control_input::Invalid{}));
  ASSERT_TRUE(sender.send(control_input::Closed{}));
  { CommandSender gone = std::move(sender); }

  EXPECT_EQ(drain(receiver), (std::vector<std::string>{"invalid", "closed"}));
  EXPECT_TRUE(std::holds_alternative<ChannelDisconnected>(receive_command(receiver, 10ms)));
}

TEST(CommandChannel, WakesAWaitingReceiver) {
  auto channel = make_command_channel();
  // The value is sent once the receiver is about to wait for it.
  std::latch receiving(1);
  std::thread producer([sender = std::move(channel.first), &receiving]() mutable {
    receiving.wait();
    EXPECT_TRUE(sender.send(control_input::Closed{}));
  });
  receiving.count_down();
  Received received = receive_command(channel.second, 10s);
  producer.join();
  ASSERT_TRUE(std::holds_alternative<ControlInput>(received));
  EXPECT_EQ(describe(std::get<ControlInput>(received)), "closed");
}

TEST(CommandChannel, RefusesSendsOnceTheReceiverIsGone) {
  auto [sender, receiver] = make_command_channel();
  { CommandReceiver gone = std::move(receiver); }
  EXPECT_FALSE(sender.send(control_input::Closed{}));
}

}  // namespace
}  // namespace nuvel::runtime::control_loop
