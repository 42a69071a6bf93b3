// One voice session as far as this build carries it: the voice socket is opened with the session's
// character and microphone mode, the backend's diagnostics go into the session trace, and the session
// lasts until the socket reports its end (its message and retryable flag become the attempt's error) or
// the agent is asked to stop (no error). The session's turns, speech and tools join here as the session
// event loop; until then every other event of the socket is read and set aside.
//
// Threading: one coroutine on the agent thread's io_context, like the voice loop that awaits it; the
// references in the context stay valid until it completes.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "agent/agent_error.hpp"
#include "agent/voice_loop.hpp"

namespace nuvel::runtime::agent {

boost::asio::awaitable<AgentResult<void>> run_socket_session(SessionContext session);

}  // namespace nuvel::runtime::agent
