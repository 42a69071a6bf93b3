#include "doubles/application/test_switches/test_switches.hpp"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/session/tool_adapters/session_tool_layer.hpp"
#include "agent/session/websocket_session/services_for_run.hpp"
#include "agent/tools/spotify_windows/linux_music_app.hpp"
#include "agent/transport/web/web_client.hpp"
#include "application/control_loop/normal_mode.hpp"
#include "doubles/agent/session/websocket_session/fake_services.hpp"
#include "doubles/agent/session/websocket_session/fake_tools.hpp"
#include "doubles/application/test_agent/test_agent.hpp"
#include "platform/prompts/confirmation_prompt.hpp"
#include "platform/script_host/script_host.hpp"
#include "platform/shell/file_opener.hpp"
#include "support/log.hpp"

namespace nuvel::runtime::test_switches {
namespace {

using namespace websocket_session;
// The session's fakes, not the music app's (runtime::fakes).
namespace session_fakes = websocket_session::fakes;

// A frame well beyond what a voice message can carry once Base64-encoded.
constexpr std::size_t kLargeFakeFrameBytes = 3'000'000;

// An empty value counts as unset, so a test can turn a switch off by setting its variable to
// nothing. The text is copied out of the environment.
std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

// The assistant's browser as the tests run it: another program in place of chromium, the debugging port in
// place of the pipe, headless without the sandbox (the tests run as root, which the sandbox refuses), and
// host names mapped to the loopback fixture server.
bool use_browser_switches(browser::LaunchConfig& config) {
  // Tells the caller whether the configuration was touched, since the tool layer is rebuilt only
  // after a replacement.
  bool replaced = false;
  if (auto program = variable("NUVEL_TEST_BROWSER")) {
    logging::log_warn("nuvel_runtime::agent", "test switch: stand-in browser program");
    config.candidates = {std::filesystem::path(*program)};
    replaced = true;
  }
  // An unset variable compares unequal here, and so does a value other than "port"; both keep the
  // configured transport.
  if (variable("NUVEL_TEST_BROWSER_TRANSPORT") == std::optional<std::string>("port")) {
    config.transport = browser::Transport::port;
    replaced = true;
  }
  if (variable("NUVEL_TEST_BROWSER_HEADLESS") == std::optional<std::string>("1")) {
    logging::log_warn("nuvel_runtime::agent", "test switch: headless browser without sandbox");
    for (const char* argument :
         {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--disable-background-networking",
          "--disable-component-update", "--disable-sync"})
      config.extra_arguments.push_back(argument);
    replaced = true;
  }
  if (auto rules = variable("NUVEL_TEST_BROWSER_HOST_RULES")) {
    // Passed as one argument with the rules unparsed; quotes or spaces in them are not interpreted
    // here.
    config.extra_arguments.push_back("--host-resolver-rules=" + *rules);
    replaced = true;
  }
  return replaced;
}

// Called with the services of a session to be changed in place. The lambdas stored in them run
// later, so they capture their paths and image data by value rather than referring to locals of
// this function.
void use_test_switches(SessionServices& services) {
  if (auto script = variable("NUVEL_TEST_SPEECH_SCRIPT")) {
    logging::log_warn("nuvel_runtime::agent", "test switch: scripted speech input");
    services.open_microphone = [](const std::optional<std::string>&,
                                  agent::VoiceControl&) -> Result<std::unique_ptr<MicrophoneStream>> {
      return std::unique_ptr<MicrophoneStream>(std::make_unique<session_fakes::FakeMicrophone>());
    };
    // Replaced together with the microphone: the scripted pipeline is built from the script path
    // alone and ignores the stream it is handed.
    services.start_local_speech =
        [path = *script](const boost::asio::any_io_executor&, const agent_host::AgentSettings&,
                         MicrophoneStream&, bool,
                         util::Receiver<audio::RenderChunk>) -> Result<std::unique_ptr<LocalSpeechPipeline>> {
      return std::unique_ptr<LocalSpeechPipeline>(std::make_unique<session_fakes::ScriptedSpeech>(path));
    };
  }
  if (variable("NUVEL_TEST_AUDIO_OUTPUT") == std::optional<std::string>("fake")) {
    logging::log_warn("nuvel_runtime::agent", "test switch: fake speech output");
    services.start_speech_output =
        [](util::Sender<audio::RenderChunk> played) -> Result<std::unique_ptr<SpeechOutput>> {
      return std::unique_ptr<SpeechOutput>(std::make_unique<session_fakes::FakeSpeechOutput>(
          session_fakes::FakeSpeechOutput::Pace::real_time, std::move(played)));
    };
  }
  // Values other than "fake" and "large" leave vision alone. An unset variable matches neither, so
  // the dereference below always has a value.
  if (auto frames = variable("NUVEL_TEST_VISION"); frames == "fake" || frames == "large") {
    logging::log_warn("nuvel_runtime::agent", "test switch: fake vision");
    // Built once and copied into the factory, so its workers all start from the same image. Base64
    // turns 3 bytes into 4 characters, so a large frame of 3,000,000 bytes becomes 4,000,000
    // characters.
    const std::string jpeg =
        *frames == "large" ? session_fakes::padded_jpeg(kLargeFakeFrameBytes) : session_fakes::small_jpeg();
    services.create_vision_workers = [jpeg] {
      return std::unique_ptr<VisionCapture>(std::make_unique<session_fakes::FakeVisionCapture>(jpeg));
    };
    services.fit_frame_to_backend_limit = &session_fakes::fit_frame_by_stripping;
  }
  // Starts from the real system services, so whatever no switch replaces stays real. The set is
  // used only if local_replaced ends up true; otherwise the session keeps the tool layer factory
  // it came with.
  tool_adapters::LocalServices local = tool_adapters::system_local_services();
  bool local_replaced = false;
  const std::optional<std::string> prompt_program = variable("NUVEL_TEST_PROMPT");
  const std::optional<std::string> ui_worker = variable("NUVEL_TEST_UI_WORKER");
  // Either switch needs a fresh Prompts object. With the UI worker alone, the prompt remains the
  // regular zenity one set just below. The time limit is read inside this block, so setting it
  // without one of these two has no effect.
  if (prompt_program || ui_worker) {
    auto prompts = std::make_shared<confirmation::Prompts>();
    prompts->prompt =
        platform::prompts::make_zenity_prompt(std::filesystem::path(platform::prompts::kZenityProgram));
    if (prompt_program) {
      logging::log_warn("nuvel_runtime::agent", "test switch: scripted confirmation prompt");
      prompts->prompt = platform::prompts::make_zenity_prompt(std::filesystem::path(*prompt_program));
    }
    if (auto limit = variable("NUVEL_TEST_PROMPT_LIMIT_MS")) {
      std::uint32_t ms = 0;
      const auto [end, error] = std::from_chars(limit->data(), limit->data() + limit->size(), ms);
      // The whole text must be a number: "1500" sets both limits to 1.5 seconds, while "1500ms"
      // stops at the "m" and leaves both at their defaults.
      if (error == std::errc() && end == limit->data() + limit->size()) {
        prompts->consent_limit = std::chrono::milliseconds(ms);
        prompts->action_limit = std::chrono::milliseconds(ms);
      }
    }
    // Moves the pointer away, so changes to the prompts belong above this line.
    local.prompts = std::move(prompts);
    if (ui_worker) {
      logging::log_warn("nuvel_runtime::agent", "test switch: scripted UI automation worker");
      local.ui_worker_program = *ui_worker;
    }
    local_replaced = true;
  }
  if (use_browser_switches(local.browser)) local_replaced = true;
  if (auto program = variable("NUVEL_TEST_OPENER")) {
    logging::log_warn("nuvel_runtime::agent", "test switch: recording file opener");
    local.opener = platform::shell::make_program_opener(std::filesystem::path(*program));
    local_replaced = true;
  }
  if (auto program = variable("NUVEL_TEST_SCRIPT_HOST")) {
    logging::log_warn("nuvel_runtime::agent", "test switch: scripted script host");
    local.script_host = platform::script_host::make_program_host(std::filesystem::path(*program));
    local_replaced = true;
  }
  // The music app opens its URIs and reads its search page through the same stand-ins.
  if (local_replaced)
    local.music_app = spotify_windows::make_linux_music_app(
        std::filesystem::path(
            variable("NUVEL_TEST_OPENER").value_or(std::string(platform::shell::kXdgOpenProgram))),
        local.ui_worker_program);
  // The lambda copies the local services as they are now. A replacement made after this point
  // would not reach the tool layer, so new switches for them go above, before the music app is
  // built from them.
  if (local_replaced)
    services.create_tool_layer = [local] { return tool_adapters::make_session_tool_layer(local); };
  if (auto activity = variable("NUVEL_TEST_TOOLS")) {
    logging::log_warn("nuvel_runtime::agent", "test switch: scripted desktop tools");
    services.create_tool_layer = [path = *activity] {
      return stateless_tool_layer(std::make_shared<session_fakes::ScriptedDesktopTools>(path));
    };
  }
}

// Returns nothing both when the variable is unset and when its mode is unknown; the second case is
// logged. Unlike the other switches, an empty value is not taken as unset: it reaches
// dependencies() as an unknown mode.
std::optional<agent_host::AgentDependencies> select_test_agent() {
  // The name is a string_view, which does not promise a terminating zero, hence the temporary
  // string for getenv.
  const char* mode = std::getenv(std::string(test_agent::kModeVariable).c_str());
  if (!mode) return std::nullopt;
  auto deps = test_agent::dependencies(mode);
  if (!deps)
    logging::log_warn("nuvel_runtime::control_loop", "unknown test agent mode; using the voice agent");
  return deps;
}

// "name=port" pairs separated by commas; a pair that does not read so is skipped.
void route_web_hosts() {
  const std::optional<std::string> routes = variable("NUVEL_TEST_WEB_HOSTS");
  if (!routes) return;
  std::vector<web::TestHostRoute> parsed;
  std::string_view rest = *routes;
  while (!rest.empty()) {
    const std::string_view pair = rest.substr(0, rest.find(','));
    // Drops the pair and its comma; the minimum covers the last pair, which has none. For
    // "a=80,b=81" the first round removes 5 characters, and the second removes 4 rather than 5,
    // which ends the loop.
    rest.remove_prefix(std::min(rest.size(), pair.size() + 1));
    const std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos) continue;
    std::uint16_t port = 0;
    const std::string_view digits = pair.substr(equals + 1);
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // Skips ports that are empty, have trailing text such as "80x", exceed 16 bits such as 70000,
    // or are zero.
    if (error != std::errc() || end != digits.data() + digits.size() || port == 0) continue;
    parsed.push_back({std::string(pair.substr(0, equals)), port});
  }
  logging::log_warn("nuvel_runtime::agent", "test switch: web hosts routed to loopback test servers");
  // Reached even if no pair could be read, in which case an empty list is installed.
  web::install_test_host_routes(std::move(parsed));
}

}  // namespace

// The web routes are fixed by this call, so their variable must be set beforehand. The two
// registered functions read theirs each time they run.
void install() {
  route_web_hosts();
  websocket_session::install_services_customiser(&use_test_switches);
  control_loop::install_agent_selector(&select_test_agent);
}

}  // namespace nuvel::runtime::test_switches
