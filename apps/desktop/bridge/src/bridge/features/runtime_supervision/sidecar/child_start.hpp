// Starting one runtime child under the supervisor: the process in the desktop's process job with its two
// pipes and standard error on the null device, its event reader, and its new record in the state.
//
// Threading: called under the supervisor's state lock.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "bridge/features/runtime_supervision/sidecar/supervisor_state.hpp"
#include "support/result.hpp"

namespace nuvel::desktop::sidecar {

struct ChildLaunch {
  std::filesystem::path program;
  std::filesystem::path working_directory;
  std::vector<std::string> environment;  // the whole environment, "NAME=value"
  std::filesystem::path handoff_path;    // removed when the child is given up
};

// Creates the child and supervises it from now on, clearing the last error. Errors: "RUNTIME_START_FAILED:
// could not start runtime: " + the system's text (nothing recorded), or a pipe or reader failure after the
// child was created (the child is given up and the failure counted as an unexpected exit).
Result<void> start_supervised_child(RuntimeSupervisorState& state, const RuntimeSupervisor& supervisor,
                                    const ChildLaunch& launch);

}  // namespace nuvel::desktop::sidecar
