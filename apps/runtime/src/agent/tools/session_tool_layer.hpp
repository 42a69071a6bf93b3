// The tool layer of one voice session as this build has it: the session's computer-use state and desktop
// context, the native computer-use route with its local consent, the desktop tool dispatch, the process-wide
// observation state, and trace summaries keyed with a secret of the session.
//
// Threading: created, called and released on the agent thread; see session_services.hpp and
// tool_layer.hpp for the contracts it fulfils.
#pragma once

#include <memory>

#include "agent/websocket_session/session_services.hpp"
#include "agent/confirmation/confirmation.hpp"

namespace nuvel::runtime::tools {

std::unique_ptr<websocket_session::ToolLayer> make_session_tool_layer(
    std::shared_ptr<const confirmation::Prompts> prompts);

}  // namespace nuvel::runtime::tools
