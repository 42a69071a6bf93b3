#include "agent/session/voice_session/voice_agent.hpp"

#include "agent/session/voice_session/voice_loop.hpp"
#include "features/identity/stored_session.hpp"

namespace nuvel::runtime::voice_session {

agent_host::AgentDependencies voice_agent_dependencies() {
  agent_host::AgentDependencies deps;
  deps.load_session = []() -> Result<agent_host::StoredSession> {
    auto session = identity::current_session();
    if (!session) return session.error();
    return agent_host::StoredSession{session->backend_base_url, session->token};
  };
  // The audio host's device list arrives with the microphone; until then the system default is used.
  deps.list_input_devices = []() -> Result<std::vector<std::string>> { return std::vector<std::string>{}; };
  deps.run_voice_agent = &run_voice_agent;
  return deps;
}

}  // namespace nuvel::runtime::voice_session
