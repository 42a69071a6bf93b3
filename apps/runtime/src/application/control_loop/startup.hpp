// The start-up of nuvel-runtime after the command line: the log level and the private log file, the
// process priority, the local telemetry with the optional crash-report client, the panic hook, and the
// hand-over to the controller.
// Called once, on the main thread.
#pragma once

#include <string_view>

namespace nuvel::runtime::control_loop {

// The environment variable that selects the log level.
inline constexpr const char* kLogLevelVariable = "NUVEL_LOG_LEVEL";
// Any argument equal to this runs only the control channel, for the desktop's contract tests.
inline constexpr std::string_view kContractTestFlag = "--control-contract-test";

inline constexpr int kExitSuccess = 0;
// The controller ended with an error.
inline constexpr int kExitControllerFailed = 70;

// Runs the runtime until the controller returns; the result is the process exit code (0 after a normal
// stop, 70 when the controller returned an error). `argv[0]` is the program path.
int run(int argc, char** argv);

}  // namespace nuvel::runtime::control_loop
