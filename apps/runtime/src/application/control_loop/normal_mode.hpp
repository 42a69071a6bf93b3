// The controller's normal mode: the handoff configuration, `ready`, the publication cycles and every
// command, with the voice agent started, stopped and once restarted through the agent host.
//
// Threading: runs on the main thread, which alone writes events; the agent thread reaches it only through
// RuntimeState and the voice and vision controls.
#pragma once

#include <optional>

#include "application/agent_host/agent_host.hpp"
#include "application/control_loop/control_reader.hpp"
#include "application/control_loop/event_writer.hpp"
#include "support/result.hpp"

namespace nuvel::runtime::control_loop {

// The agent a run uses: the one the installed selector gives, else the voice agent. Only development builds
// install a selector (the test agent that NUVEL_TEST_AGENT names, from testing/doubles/); a release build has
// none, so it ignores that variable. Installed on the main thread before the controller starts.
using AgentSelector = std::optional<agent_host::AgentDependencies> (*)();
void install_agent_selector(AgentSelector selector);
agent_host::AgentDependencies select_agent_dependencies();

Result<void> run_normal_mode(CommandReceiver& channel, EventWriter& writer,
                             const agent_host::AgentDependencies& dependencies);

// Stops the worker within the deadline; on a time-out emits `error` "shutdown_timeout" and fails.
Result<void> stop_agent(agent_host::AgentWorker worker, EventWriter& writer);

}  // namespace nuvel::runtime::control_loop
