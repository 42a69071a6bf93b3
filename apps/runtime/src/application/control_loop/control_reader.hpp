// The runtime's command channel: the reader thread turns each line of the control input into one
// ControlInput and queues it for the controller, which alone consumes them.
//
// Threading: the channel has one producer (the reader thread, holding the CommandSender) and one consumer
// (the controller on the main thread, holding the CommandReceiver); each end is used from one thread. The
// queue is unbounded, so the reader never waits for the controller. The reader thread is detached and never
// joined: it ends after the first line it cannot accept, at the end of the input, or when the controller has
// dropped its end, and otherwise with the process.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>
#include <utility>
#include <variant>

#include "runtime_protocol/runtime_control.hpp"
#include "support/channel.hpp"
#include "support/named_thread.hpp"

namespace nuvel::runtime::control_loop {

// The control input is read through a buffer of this size.
inline constexpr std::size_t kControlReadBufferBytes = 8192;
// One byte past the longest line with its line feed: reading that far shows a line is too long without
// reading more of it.
inline constexpr std::size_t kMaxControlReadBytes = runtime_control::kMaxControlLineBytes + 1;

// The reader thread's name. Linux keeps at most 15 bytes of a thread name, so the system sees the
// shortened kControlReaderSystemThreadName instead.
inline constexpr std::string_view kControlReaderThreadName = "nuvel-runtime-control-reader";
inline constexpr util::ThreadName kControlReaderSystemThreadName{"nuvel-ctl-read"};

// What the reader sends for one line.
namespace control_input {
// A decoded and checked command line.
struct Command {
  runtime_control::RuntimeCommandEnvelope envelope;
};
// The line could not be accepted (too long, not ended by a line feed, undecodable or failing the envelope
// checks) or reading failed. The reader ends after it.
struct Invalid {};
// The input reached its end. The reader ends after it.
struct Closed {};
}  // namespace control_input

using ControlInput = std::variant<control_input::Command, control_input::Invalid, control_input::Closed>;

// What one receive gives besides a value.
struct ReceiveTimedOut {};
// The sender is gone (the reader has ended) and every value it sent has been received.
struct ChannelDisconnected {};

using Received = std::variant<ControlInput, ReceiveTimedOut, ChannelDisconnected>;

// The reader's end (dropping it disconnects the channel once the queue is drained) and the controller's.
using CommandSender = util::Sender<ControlInput>;
using CommandReceiver = util::Receiver<ControlInput>;

// A new unbounded channel: the sender for the reader thread, the receiver for the controller.
std::pair<CommandSender, CommandReceiver> make_command_channel();

// The oldest queued value; waits at most `timeout` for one. A queued value is given before the channel
// reports that the sender is gone.
Received receive_command(CommandReceiver& receiver, std::chrono::milliseconds timeout);

// The body of the reader thread: reads `input_fd` line by line through a buffer of
// kControlReadBufferBytes, at most kMaxControlReadBytes a line, and sends one ControlInput per line, until
// it has sent Invalid or Closed or a send fails. It does not close `input_fd`. Blocks in read.
void control_reader_thread(CommandSender sender, int input_fd);

// Starts the detached reader thread over its own duplicate of `input_fd`, which the thread closes when it
// ends, so the caller may close `input_fd` whenever it likes. When no thread can be started this is an
// internal fault ("runtime control reader thread must start") and the function does not return.
void start_control_reader(CommandSender sender, int input_fd);

}  // namespace nuvel::runtime::control_loop
