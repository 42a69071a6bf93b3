// What a voice agent start needs from the rest of the runtime: the stored session (read from `auth.json`
// on every start), the microphone list and the voice loop itself. The agent host asks for the session and
// the devices on the controller thread and runs the loop on the agent thread.
#pragma once

#include "application/agent_host/agent_host.hpp"

namespace nuvel::runtime::voice_session {

// The production dependencies of an agent start.
agent_host::AgentDependencies voice_agent_dependencies();

}  // namespace nuvel::runtime::voice_session
