/*
 * Builds the services for a run from the production set. With NUVEL_DEV_HOSTS defined, environment
 * variables then replace single services by scripted or fake ones, each with a warning in the log;
 * without it, the production set is returned as it is. The switches are read once per call, and
 * their values are copied into the factories, so later changes to the environment do not reach
 * services already built.
 */
#include "agent/session/test_switches.hpp"

#if defined(NUVEL_DEV_HOSTS)
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent/session/fake_services.hpp"
#include "agent/session/fake_tools.hpp"
#include "agent/tools/session_tool_layer.hpp"
#include "platform/prompts/confirmation_prompt.hpp"
#include "support/log.hpp"
#endif

namespace nuvel::runtime::websocket_session {

#if defined(NUVEL_DEV_HOSTS)
namespace {

// A frame well beyond what a voice message can carry once Base64-encoded.
constexpr std::size_t kLargeFakeFrameBytes = 3'000'000;

// An empty variable counts as unset. The value is copied at once because a later change to the
// environment may invalidate getenv's pointer.
std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

// The switches are independent, except that the prompt and worker switches and NUVEL_TEST_TOOLS
// set the same tool layer factory. The last assignment wins, so NUVEL_TEST_TOOLS overrides the
// other two.
void use_test_switches(SessionServices& services) {
  if (auto script = variable("NUVEL_TEST_SPEECH_SCRIPT")) {
    logging::log_warn("nuvel_runtime::agent", "test switch: scripted speech input");
    services.open_microphone = [](const std::optional<std::string>&,
                                  agent::VoiceControl&) -> Result<std::unique_ptr<MicrophoneStream>> {
      return std::unique_ptr<MicrophoneStream>(std::make_unique<fakes::FakeMicrophone>());
    };
    // Replaced together with the microphone: the script supplies the speech events, so no real
    // device is opened.
    services.start_local_speech =
        [path = *script](
            const boost::asio::any_io_executor&, const AgentSettings&, MicrophoneStream&, bool,
            agent::Receiver<audio::RenderChunk>) -> Result<std::unique_ptr<LocalSpeechPipeline>> {
      return std::unique_ptr<LocalSpeechPipeline>(std::make_unique<fakes::ScriptedSpeech>(path));
    };
  }
  // Only the exact value "fake" matches; an unset variable compares unequal.
  if (variable("NUVEL_TEST_AUDIO_OUTPUT") == std::optional<std::string>("fake")) {
    logging::log_warn("nuvel_runtime::agent", "test switch: fake speech output");
    services.start_speech_output =
        [](agent::Sender<audio::RenderChunk> played) -> Result<std::unique_ptr<SpeechOutput>> {
      return std::unique_ptr<SpeechOutput>(std::make_unique<fakes::FakeSpeechOutput>(
          fakes::FakeSpeechOutput::Pace::real_time, std::move(played)));
    };
  }
  // Another value leaves the production capture in place. The dereference below is sound because a
  // match means the variable is set.
  if (auto frames = variable("NUVEL_TEST_VISION"); frames == "fake" || frames == "large") {
    logging::log_warn("nuvel_runtime::agent", "test switch: fake vision");
    // Built once here and copied into each capture the factory makes.
    const std::string jpeg =
        *frames == "large" ? fakes::padded_jpeg(kLargeFakeFrameBytes) : fakes::small_jpeg();
    services.create_vision_workers = [jpeg] {
      return std::unique_ptr<VisionCapture>(std::make_unique<fakes::FakeVisionCapture>(jpeg));
    };
    services.fit_frame_to_backend_limit = &fakes::fit_frame_by_stripping;
  }
  const std::optional<std::string> prompt_program = variable("NUVEL_TEST_PROMPT");
  const std::optional<std::string> ui_worker = variable("NUVEL_TEST_UI_WORKER");
  // Either switch alone is enough to replace the tool layer; the part not named keeps its default,
  // the zenity prompt or the default worker program.
  if (prompt_program || ui_worker) {
    auto prompts = std::make_shared<confirmation::Prompts>();
    prompts->prompt =
        platform::prompts::make_zenity_prompt(std::filesystem::path(platform::prompts::kZenityProgram));
    if (prompt_program) {
      logging::log_warn("nuvel_runtime::agent", "test switch: scripted confirmation prompt");
      prompts->prompt = platform::prompts::make_zenity_prompt(std::filesystem::path(*prompt_program));
    }
    // Read only inside this branch, so the limit has no effect unless a prompt or worker switch is
    // set too.
    if (auto limit = variable("NUVEL_TEST_PROMPT_LIMIT_MS")) {
      std::uint32_t ms = 0;
      const auto [end, error] = std::from_chars(limit->data(), limit->data() + limit->size(), ms);
      // The whole text must be a number: "1500" sets both limits to 1.5 seconds, while "1500ms" is
      // ignored and the default limits stay.
      if (error == std::errc() && end == limit->data() + limit->size()) {
        prompts->consent_limit = std::chrono::milliseconds(ms);
        prompts->action_limit = std::chrono::milliseconds(ms);
      }
    }
    std::filesystem::path worker_program = native_ui::default_worker_program();
    if (ui_worker) {
      logging::log_warn("nuvel_runtime::agent", "test switch: scripted UI automation worker");
      worker_program = *ui_worker;
    }
    // Every tool layer made by this factory shares the one Prompts object, limits included.
    services.create_tool_layer = [prompts, worker_program] {
      return tools::make_session_tool_layer(prompts, worker_program);
    };
  }
  if (auto activity = variable("NUVEL_TEST_TOOLS")) {
    logging::log_warn("nuvel_runtime::agent", "test switch: scripted desktop tools");
    services.create_tool_layer = [path = *activity] {
      return stateless_tool_layer(std::make_shared<fakes::ScriptedDesktopTools>(path));
    };
  }
}

}  // namespace
#endif

SessionServices session_services_for_run() {
  SessionServices services = production_session_services();
#if defined(NUVEL_DEV_HOSTS)
  // Runs after the production set is complete, since each switch overwrites a factory that is
  // already there.
  use_test_switches(services);
#endif
  return services;
}

}  // namespace nuvel::runtime::websocket_session
