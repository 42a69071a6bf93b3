// The tool layer of one voice session as this build has it: the session's computer-use state, desktop
// context and retained page cache, the native computer-use route with its local consent, the desktop tool
// dispatch, the process-wide observation state, and trace summaries keyed with a secret of the session.
//
// Threading: created, called and released on the agent thread; see session_services.hpp and
// tool_layer.hpp for the contracts it fulfils.
#pragma once

#include <filesystem>
#include <memory>

#include "agent/session/websocket_session/session_services.hpp"
#include "agent/tools/browser/launch_config.hpp"
#include "agent/tools/confirmation/confirmation.hpp"
#include "agent/tools/native_ui/native_ui.hpp"
#include "agent/tools/spotify_windows/music_app_platform.hpp"
#include "platform/audio/audio_endpoints.hpp"
#include "platform/script_host/script_host.hpp"
#include "platform/shell/file_opener.hpp"

namespace nuvel::runtime::tool_adapters {

// What the tools of every session of this run act through on the user's machine.
struct LocalServices {
  std::shared_ptr<const confirmation::Prompts> prompts;
  std::shared_ptr<platform::shell::FileOpener> opener;
  std::shared_ptr<platform::audio::AudioEndpoints> audio;
  // The absolute path of the UI automation worker.
  std::filesystem::path ui_worker_program;
  // What runs the script tool's scripts.
  std::shared_ptr<const platform::script_host::ScriptHost> script_host{};
  browser::LaunchConfig browser;
  // What the music app tool acts through.
  std::shared_ptr<spotify_windows::MusicAppPlatform> music_app;
};

// zenity for the confirmations, the default-application opener, the sound system of this machine, the
// UI automation worker beside this program, PowerShell as the script host and the music app of this
// desktop.
LocalServices system_local_services();

std::unique_ptr<websocket_session::ToolLayer> make_session_tool_layer(LocalServices services);

}  // namespace nuvel::runtime::tool_adapters
