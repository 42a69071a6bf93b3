// A scripted stand-in for the voice agent, for end-to-end tests of the controller through the real binary.
// Development builds select it with NUVEL_TEST_AGENT; release builds do not contain the switch.
//
// Modes: "idle" (transport ready, listening, waits for the stop), "turns" (also a transcript, two completed
// turns, a caption, a mouth pose and an emotion), "recheck" (a caption asking for the account re-check),
// "crash" (throws at once), "exit" (gives up at once) and "hang" (never stops).
#pragma once

#include "application/agent_host/agent_host.hpp"

#include <optional>
#include <string_view>

namespace nuvel::runtime::test_agent {

inline constexpr std::string_view kModeVariable = "NUVEL_TEST_AGENT";

// The dependencies of a test agent in `mode`, or nothing for an unknown mode.
std::optional<agent_host::AgentDependencies> dependencies(std::string_view mode);

}  // namespace nuvel::runtime::test_agent
