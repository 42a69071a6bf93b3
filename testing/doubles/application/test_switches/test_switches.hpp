// The development build's test switches: environment variables with which end-to-end tests swap fakes into
// the real program. NUVEL_TEST_AGENT names a scripted test agent (test_agent.hpp) in place of the voice
// agent; NUVEL_TEST_SPEECH_SCRIPT names a speech script file that a fake microphone and speech pipeline
// follow; NUVEL_TEST_AUDIO_OUTPUT=fake plays speech into a real-time fake output; NUVEL_TEST_VISION=fake or
// =large gives vision workers that return a small JPEG or one of about 3 MB; NUVEL_TEST_TOOLS names the
// activity file of the scripted desktop tools of fake_tools.hpp; NUVEL_TEST_PROMPT names a program that
// stands in for zenity in the confirmation prompts (testing/prompts/scripted_prompt.sh), and
// NUVEL_TEST_PROMPT_LIMIT_MS shortens the prompts' time limits; NUVEL_TEST_SCRIPT_HOST names a program
// that stands in for pwsh as the script host (testing/script_host/scripted_script_host.sh);
// NUVEL_TEST_BROWSER names a program that stands in for chromium, NUVEL_TEST_BROWSER_TRANSPORT=port
// reaches the browser through its debugging port instead of the pipe, NUVEL_TEST_BROWSER_HEADLESS=1 runs
// it headless without its sandbox, and NUVEL_TEST_BROWSER_HOST_RULES maps host names for it (to the
// loopback fixture server); NUVEL_TEST_WEB_HOSTS ("name=port,name=port") routes the web tools' requests
// for those host names to loopback test servers. Only a build with NUVEL_TEST_SWITCHES links this into
// nuvel-runtime; a release build contains none of it.
//
// Threading: install() is called once on the main thread before the controller starts; the switches are
// read when an agent starts.
#pragma once

namespace nuvel::runtime::test_switches {

void install();

}  // namespace nuvel::runtime::test_switches
