/*
 * Connects the reader thread, the command channel and the event writer, then runs one of two loops
 * over them: the contract-test loop here or normal mode. The reader starts before `ready` is
 * written, so early commands wait in the queue. The contract-test loop answers each command from
 * the envelope alone and succeeds only through a shutdown command whose events could all be
 * written.
 */
#include "application/control_loop/controller.hpp"

#include <chrono>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "application/control_loop/control_reader.hpp"
#include "application/control_loop/event_writer.hpp"
#include "application/control_loop/normal_mode.hpp"
#include "runtime_protocol/runtime_control.hpp"
#include "support/log.hpp"

namespace nuvel::runtime::control_loop {
namespace {

namespace events = runtime_control::events;
namespace commands = runtime_control::commands;

constexpr std::string_view kControllerLogTarget = "nuvel_runtime::control_loop";

// The contract-test mode ends when the desktop's test harness has said nothing for this long.
constexpr std::chrono::seconds kContractTestSilence{5};

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

// Only the control channel: `ready`, then an `ack` for each ping, an `error` for every command that would
// need an agent, and `ack` plus `stopped` for shutdown. Anything else ends the run with an error.
Result<void> run_contract_test_mode(CommandReceiver& channel, EventWriter& writer) {
  logging::log_info(kControllerLogTarget,
                    "control contract test mode: no configuration is read and no agent starts");
  const std::vector<std::string> capabilities = {"lifecycle", "contract_test"};
  if (auto sent = writer.emit(events::Ready{current_process_id(), capabilities}); !sent) return sent;

  for (;;) {
    // The wait starts anew for each input: a ping every 4 seconds keeps the mode running without
    // end, a gap of 5 seconds ends it.
    const Received received = receive_command(channel, kContractTestSilence);
    if (std::holds_alternative<ReceiveTimedOut>(received)) return fail("control contract test timed out");
    // The reader sends Closed or Invalid before it ends on its own, and those are met first; both
    // ways of losing the input give the same text.
    if (std::holds_alternative<ChannelDisconnected>(received))
      return fail("control input closed before shutdown");

    const ControlInput& input = std::get<ControlInput>(received);
    if (std::holds_alternative<control_input::Closed>(input))
      return fail("control input closed before shutdown");
    if (std::holds_alternative<control_input::Invalid>(input))
      return fail("invalid control message in contract test");

    const auto& envelope = std::get<control_input::Command>(input).envelope;
    if (std::holds_alternative<commands::Ping>(envelope.command)) {
      if (auto sent = writer.emit(events::Ack{envelope.request_id}); !sent) return sent;
    } else if (const auto* shutdown = std::get_if<commands::Shutdown>(&envelope.command)) {
      if (auto sent = writer.emit(events::Ack{envelope.request_id}); !sent) return sent;
      return writer.emit(events::Stopped{shutdown->reason});
    } else {
      // Carries the request's id in place of an ack, and the loop goes on, so an unsupported
      // command does not end the test.
      const events::Error unsupported{envelope.request_id, "unsupported_in_contract_test", false};
      if (auto sent = writer.emit(unsupported); !sent) return sent;
    }
  }
}

}  // namespace

Result<void> run_controller(bool contract_test) { return run_controller(contract_test, ControlStreams{}); }

Result<void> run_controller(bool contract_test, const ControlStreams& streams) {
  auto [sender, receiver] = make_command_channel();
  start_control_reader(std::move(sender), streams.input_fd);
  // The writer and the receiver live in this frame and both loops only borrow them, so they must
  // not be kept beyond the loop's return.
  EventWriter writer(streams.output_fd);
  if (contract_test) return run_contract_test_mode(receiver, writer);
  // The dependencies are chosen only on this path, so the contract test never calls an installed
  // selector. The temporary lives until run_normal_mode returns, which covers the reference the
  // controller keeps.
  return run_normal_mode(receiver, writer, select_agent_dependencies());
}

}  // namespace nuvel::runtime::control_loop
