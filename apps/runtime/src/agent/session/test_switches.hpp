// The voice session's services for this run of the program. Development builds (NUVEL_DEV_HOSTS) let
// end-to-end tests swap in the fakes of fake_services.hpp through environment variables:
// NUVEL_TEST_SPEECH_SCRIPT names a speech script file that a fake microphone and speech pipeline follow,
// NUVEL_TEST_AUDIO_OUTPUT=fake plays speech into a real-time fake output, and NUVEL_TEST_VISION=fake or
// =large gives vision workers that return a small JPEG or one of about 3 MB, and NUVEL_TEST_TOOLS names
// the activity file of the scripted desktop tools of fake_tools.hpp, NUVEL_TEST_PROMPT names a program that
// stands in for zenity in the confirmation prompts (testing/prompts/scripted_prompt.sh), and
// NUVEL_TEST_PROMPT_LIMIT_MS shortens the prompts' time limits, and NUVEL_TEST_UI_WORKER names a program
// that stands in for nuvel-ui-worker (testing/ui_worker/scripted_ui_worker.sh). A release build contains
// none of these switches and always uses the build's own services.
//
// Threading: called once per voice agent start, on the agent thread; reads the environment only.
#pragma once

#include "agent/session/session_services.hpp"

namespace nuvel::runtime::websocket_session {

SessionServices session_services_for_run();

}  // namespace nuvel::runtime::websocket_session
