// The runtime controller: the main thread of nuvel-runtime after start-up. It is the only party that talks
// to the desktop: it receives commands from its control reader thread and alone writes the event lines.
//
// Threading: runs on the main thread and returns when the desktop asks it to stop, the control input ends
// or a fatal error occurs. It starts the detached control reader thread, which is never joined.
#pragma once

#include <unistd.h>

#include "support/result.hpp"

namespace nuvel::runtime::control_loop {

// The descriptors the controller reads commands from and writes events to.
struct ControlStreams {
  int input_fd = STDIN_FILENO;
  int output_fd = STDOUT_FILENO;
};

// Runs on standard input and output. Success means a `stopped` event was written; an error carries the
// text that start-up logs after "runtime failed: ". With `contract_test` only the control channel runs: no
// configuration is read and no agent is started.
Result<void> run_controller(bool contract_test);

// The same over other descriptors, which stay owned by the caller.
Result<void> run_controller(bool contract_test, const ControlStreams& streams);

}  // namespace nuvel::runtime::control_loop
