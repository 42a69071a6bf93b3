// The tool layer of one voice session as this build has it: the session's computer-use state and desktop
// context, the native computer-use route with its local consent, the desktop tool dispatch, the process-wide
// observation state, and trace summaries keyed with a secret of the session.
//
// Threading: created, called and released on the agent thread; see session_services.hpp and
// tool_layer.hpp for the contracts it fulfils.
#pragma once

#include <filesystem>
#include <memory>

#include "agent/session/session_services.hpp"
#include "agent/tools/confirmation.hpp"
#include "agent/tools/native_ui.hpp"

namespace nuvel::runtime::tools {

// `ui_worker_program`: the absolute path of the UI automation worker.
std::unique_ptr<websocket_session::ToolLayer> make_session_tool_layer(
    std::shared_ptr<const confirmation::Prompts> prompts,
    std::filesystem::path ui_worker_program = native_ui::default_worker_program());

}  // namespace nuvel::runtime::tools
