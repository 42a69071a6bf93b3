// The voice session's services for this run of the program: the build's own, then adjusted by the
// customiser that the program installed, if any. Only development builds install one (the test switches of
// testing/doubles/application/test_switches/, which swap in fakes through environment variables); a release
// build links no test double and so has none to install.
//
// Threading: the customiser is installed on the main thread before any agent starts; session_services_for_run
// is called once per voice agent start, on the agent thread.
#pragma once

#include "agent/session/websocket_session/session_services.hpp"

namespace nuvel::runtime::websocket_session {

using ServicesCustomiser = void (*)(SessionServices& services);

void install_services_customiser(ServicesCustomiser customiser);

SessionServices session_services_for_run();

}  // namespace nuvel::runtime::websocket_session
