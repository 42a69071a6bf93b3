/*
 * Checks what an EventWriter puts on the write end of a pipe, for events that encode, events that
 * do not, and a pipe with no reader. The tests emit events first and then collect the pipe's whole
 * content with read_all, comparing it byte for byte, line feeds included. The writer works on the
 * descriptor of the test's Pipe, so that Pipe has to outlive the last emit.
 */
#include "application/control_loop/event_writer.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "support/unique_fd.hpp"
#include "test_pipe.hpp"

namespace nuvel::runtime::control_loop {
namespace {

namespace events = runtime_control::events;
using test_support::make_pipe;
using test_support::Pipe;

// Everything in the pipe once its write end is closed.
std::string read_all(Pipe& pipe) {
  // With the write end still open, the last read would block instead of returning 0, so nothing
  // can be emitted after this call.
  pipe.write_end.reset();
  std::string out;
  char buffer[4096];
  for (ssize_t count; (count = ::read(pipe.read_end.get(), buffer, sizeof buffer)) > 0;)
    out.append(buffer, count);
  return out;
}

TEST(EventWriter, NumbersEventsFromOneAndWritesEachAsOneLine) {
  Pipe pipe = make_pipe();
  EventWriter writer(pipe.write_end.get());
  ASSERT_TRUE(writer.emit(events::Ready{77, {"lifecycle", "contract_test"}}));
  ASSERT_TRUE(writer.emit(events::Ack{"0123456789abcdef0123456789abcdef"}));
  ASSERT_TRUE(writer.emit(events::Stopped{"test_done"}));
  // The number of the last event, not of the next one: three events leave it at 3.
  EXPECT_EQ(writer.last_sequence(), 3u);
  EXPECT_EQ(
      read_all(pipe),
      R"({"schemaVersion":3,"sequence":1,"event":{"type":"ready","pid":77,"capabilities":["lifecycle","contract_test"]}})"
      "\n"
      R"({"schemaVersion":3,"sequence":2,"event":{"type":"ack","requestId":"0123456789abcdef0123456789abcdef"}})"
      "\n"
      R"({"schemaVersion":3,"sequence":3,"event":{"type":"stopped","reason":"test_done"}})"
      "\n");
}

TEST(EventWriter, AnEventThatCannotBeEncodedWritesNothingAndUsesUpItsNumber) {
  Pipe pipe = make_pipe();
  EventWriter writer(pipe.write_end.get());
  const struct {
    runtime_control::RuntimeEvent event;
    const char* expected_error;
  } cases[] = {
      {events::Caption{std::string(4001, 'c')}, "could not encode runtime event: InvalidEvent"},
      {events::Ack{"not-a-request-id"}, "could not encode runtime event: InvalidRequestId"},
      {events::Caption{"\xFF"}, "could not encode runtime event: InvalidJson"},
  };
  // The three refused events use up 1, 2 and 3, so the caption after them is written as number 4.
  for (const auto& c : cases) {
    const auto sent = writer.emit(c.event);
    ASSERT_FALSE(sent) << c.expected_error;
    EXPECT_EQ(sent.error().message, c.expected_error);
  }
  ASSERT_TRUE(writer.emit(events::Caption{""}));
  EXPECT_EQ(read_all(pipe), R"({"schemaVersion":3,"sequence":4,"event":{"type":"caption","text":""}})"
                            "\n");
}

TEST(EventWriter, ABrokenPipeIsAnErrorNotASignal) {
  // The default disposition would end this test process if the writer let SIGPIPE through.
  struct sigaction previous {};
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  ASSERT_EQ(::sigaction(SIGPIPE, &default_action, &previous), 0);

  Pipe pipe = make_pipe();
  // With no reader left, a write fails with EPIPE, whose text is "Broken pipe", and raises
  // SIGPIPE.
  pipe.read_end.reset();
  EventWriter writer(pipe.write_end.get());
  const auto sent = writer.emit(events::Stopped{"ui_host_disconnected"});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message, "could not write runtime event: Broken pipe");

  // A SIGPIPE blocked during the write and not consumed would still be pending here.
  sigset_t pending;
  sigemptyset(&pending);
  ASSERT_EQ(::sigpending(&pending), 0);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "no SIGPIPE is left pending";
  sigset_t blocked;
  // With a null new set, the call changes nothing and only reports this thread's current mask.
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &blocked), 0);
  EXPECT_EQ(sigismember(&blocked, SIGPIPE), 0) << "SIGPIPE is no longer held back";
  ::sigaction(SIGPIPE, &previous, nullptr);
}

}  // namespace
}  // namespace nuvel::runtime::control_loop
