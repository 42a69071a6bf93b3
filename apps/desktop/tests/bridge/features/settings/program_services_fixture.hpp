// A controller with the program's own local store, content store, runtime supervisor, voice player and
// settings, diagnostics, content and chat jobs (built as default_services builds them), for a signed-in user
// against the test backend; the stand-in runtime program is staged as the runtime beside the desktop, the
// sound system is a scripted one with two speakers, and the logs folder is opened by a recording opener. Only
// the account service is a fake: it gives the backend of the signed-in session.
#pragma once

#include <QSignalSpy>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bridge/app_controller/app_controller.hpp"
#include "bridge/app_controller/app_controller_state.hpp"
#include "bridge/features/content/content_operations.hpp"
#include "bridge/features/conversation/chat_operations.hpp"
#include "bridge/features/diagnostics/diagnostics_operations.hpp"
#include "bridge/features/runtime_supervision/runtime_supervisor.hpp"
#include "bridge/features/settings/settings_operations.hpp"
#include "bridge/features/settings/settings_store.hpp"
#include "doubles/desktop/bridge/app_controller/fake_services.hpp"
#include "doubles/platform/audio/fake_audio_endpoints.hpp"
#include "doubles/platform/shell/recording_opener.hpp"
#include "features/content/package_staging.hpp"
#include "features/content/speech_model.hpp"
#include "gui_test_application.hpp"
#include "testing/build_paths.hpp"
#include "testing/content_fixtures.hpp"
#include "testing/signed_in_fixture.hpp"

namespace nuvel::desktop::testing {

namespace fs = std::filesystem;

// Builds one runtime event line around a body that is already JSON. The body goes in unescaped, so
// it must be a complete JSON value: runtime_event(2, kRuntimeStopped) gives
// {"schemaVersion":3,"sequence":2,"event":{"type":"stopped","reason":"ui_host_shutdown"}}.
inline std::string runtime_event(std::uint64_t sequence, const std::string& body) {
  return R"({"schemaVersion":3,"sequence":)" + std::to_string(sequence) + R"(,"event":)" + body + "}";
}
// A whole event line that already carries sequence 1, so the events that follow it in a script are
// numbered from 2.
inline const std::string kRuntimeReady =
    R"({"schemaVersion":3,"sequence":1,"event":{"type":"ready","pid":77,"capabilities":["lifecycle"]}})";
// Only the event body. It needs runtime_event around it before it can go into a script.
inline const std::string kRuntimeStopped = R"({"type":"stopped","reason":"ui_host_shutdown"})";

class ProgramServicesFixture : public nuvel::testing::SignedInFixture {
 protected:
  // The order matters: the stage folder and the environment come first, then the sound system and
  // the player, then the services factory that hands them out, and last the controller that uses
  // the factory.
  void SetUp() override {
    SignedInFixture::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function. Without this check the
    // lines below would go on to use dir_ and backend_ unprepared.
    if (HasFatalFailure()) return;
    gui_test_application();
    fs::create_directories(stage());
    // The program comes from the "tests" folder beside the bin folder: a kBinDir of /b/bin gives
    // /b/tests/nuvel-fake-runtime. The folder above has to exist by now, because copy_file does
    // not create parent folders.
    fs::copy_file(
        fs::path(nuvel::testing::build_paths::kBinDir).parent_path() / "tests" / "nuvel-fake-runtime",
        stage() / "nuvel-runtime");
    std::ofstream(stage() / "libonnxruntime.so.1") << "stand-in";
    env_.set("NUVEL_QT_RESOURCE_DIR", stage().string());
    // Values inherited from the shell that runs the tests are cleared here. install_speech_model
    // counts on the store opening roaming()/content.
    env_.unset("NUVEL_RUNTIME_CRASH_LOOP_OVERRIDE").unset(std::string(nuvel::content::kContentRootVariable));

    platform::audio::FakeDevice speaker;
    speaker.info = {"speaker-a", "Speaker A"};
    speaker.config = {24000, 1, platform::audio::SampleFormat::i16};
    // The second speaker copies the first one's format, so the two differ only in id and name.
    platform::audio::FakeDevice desk = speaker;
    desk.info = {"desk", "Desk Speakers"};
    platform::audio::FakeDevice mic;
    mic.info = {"mic", "Headset Mic"};
    mic.config = {48000, 1, platform::audio::SampleFormat::i16};
    // Microphones come first, then speakers, then the default id of each. The default speaker is
    // speaker-a, so a test that sees "desk" opened knows that a chosen name was followed.
    audio_ = std::make_shared<platform::audio::FakeAudioEndpoints>(
        platform::audio::FakeAudioEndpoints::Script{{mic}, {speaker, desk}, "mic", "speaker-a", ""});
    account_->session =
        app_controller::AccountSession{nuvel::testing::kToken, backend_->origin(), "verified", "", ""};
    // The player gets a callback that holds its own share of the sound system, so the endpoints
    // stay alive as long as the callback does. The player is started before the factory is
    // installed because both the voice and the chat jobs are given it.
    player_ = nuvel::conversation::start_player(
        [audio = audio_] { return std::static_pointer_cast<platform::audio::AudioEndpoints>(audio); });

    // The factory captures this fixture, so it must not stay installed after the test; TearDown
    // replaces it with an empty one.
    app_controller::install_services_factory([this] {
      auto local = std::make_shared<settings::SettingsLocalStore>();
      const nuvel::content::ContentStore store = nuvel::content::open_store();
      // The supervisor gets a function and not a fixed folder, so the answer reflects what is
      // installed at the time of the call.
      std::shared_ptr<app_controller::RuntimeSupervisor> runtime =
          runtime_supervision::make_runtime_supervisor(account_, local, util::system_wall_clock, [store] {
            return nuvel::content::installed_model_dir(store);
          });
      auto voice = std::make_shared<conversation::TtsVoicePlayer>(player_);
      // One status source is shared by the diagnostics and the settings jobs, so both read the
      // same store.
      const settings::SpeechModelSource model_status = [store] {
        return std::optional<records::SpeechModelStatus>(nuvel::content::local_model_status(store));
      };
      // The jobs are built from the inside out, as each one is given the one before it: rest_ goes
      // into diagnostics, diagnostics into settings, settings into content and content into chat.
      auto diagnostics = std::make_shared<diagnostics::DiagnosticsOperations>(
          diagnostics::DiagnosticsOperations::Parts{rest_, runtime, opener_, model_status});
      auto settings = std::make_shared<settings::SettingsOperations>(settings::SettingsOperations::Parts{
          diagnostics, account_, local, runtime, voice, audio_, model_status});
      auto content = std::make_shared<content::ContentOperations>(
          content::ContentOperations::Parts{settings, store, runtime});
      auto chat = std::make_shared<conversation::ChatOperations>(
          conversation::ChatOperations::Parts{content, local, player_, runtime});
      std::shared_ptr<app_controller::CommandOperations> operations = testing::in_front_of(
          chat,
          {app_controller::RequestTable::serving(chat), app_controller::RequestTable::serving(content),
           app_controller::RequestTable::serving(settings),
           app_controller::RequestTable::serving(diagnostics)},
          rest_);
      return app_controller::DesktopServices{account_, voice, runtime, local, operations};
    });
    // Created only after the factory is in place, so that it gets these services and not the
    // default ones. The models are attached by address before any command is sent.
    controller_ = std::make_unique<app_controller::AppController>();
    controller_->setAuth(&auth_);
    controller_->setSettings(&settings_);
    controller_->setChat(&chat_);
    controller_->setTtsStatus(&tts_);
    controller_->setRuntimeStatus(&runtime_);
    controller_->setDiagnostics(&diagnostics_);
    controller_->setOverlayPlacement(&placement_);
    controller_->setCharacterState(&character_);
  }
  void TearDown() override {
    // Google Test runs TearDown even when SetUp ended early, and then there is no controller.
    // settle() reads the controller too, so it stays inside this check.
    if (controller_) {
      // A runtime still running is stopped before the controller goes.
      controller_->shutdown();
      (void)settle();
    }
    // The controller goes first, while the services it uses are still whole. The factory follows,
    // and the player they shared is shut down last.
    controller_.reset();
    app_controller::install_services_factory({});
    (void)nuvel::conversation::shutdown_player(player_);
  }

  // Runs the Qt event loop until no command is in flight. Commands only start their work, so a
  // test must settle before it checks results, and should assert the returned value.
  bool settle() {
    return process_events_until([&] { return controller_->state().operations.in_flight.empty(); });
  }
  std::string why() const { return controller_->errorMessage().toStdString(); }
  fs::path stage() const { return *dir_ / "stage"; }
  fs::path roaming() const { return *dir_ / "roaming" / "Nuvel"; }
  // Replaces any earlier script, one step to a line. Steps are either event lines or commands such
  // as "@await shutdown". Write it before the launch.
  void script(const std::vector<std::string>& lines) const {
    std::ofstream out(stage() / "fake-runtime-script.txt", std::ios::trunc);
    for (const auto& line : lines) out << line << '\n';
  }
  // Installs the speech model package into the content root the program's store opens, as a sync would.
  void install_speech_model() const {
    const fs::path root = roaming() / "content";
    const nuvel::content::ContentStore store = nuvel::content::open_store();
    const fs::path part = root / "downloads" / "speech.part";
    fs::create_directories(part.parent_path());
    ASSERT_TRUE(nuvel::testing::write_zip(part, nuvel::testing::speech_package()));
    // Size and hash are taken from the archive just written, so the catalog entry below matches
    // the file whatever the zip writer produced.
    const auto digest = nuvel::content::sha256_file(part).value();
    const nuvel::content::CatalogPackage entry{std::string(nuvel::content::kSpeechModelPackageId),
                                               nuvel::content::PackageKind::speech_model,
                                               nuvel::content::SemVer::parse("1.0.0").value(),
                                               "https://downloads.nuvel.app/speech.zip",
                                               digest.size,
                                               digest.sha256,
                                               nuvel::content::SemVer::parse("1.0.0").value(),
                                               true};
    auto installed = nuvel::content::install_package(store, entry, part, root / "downloads" / "speech.json");
    ASSERT_TRUE(installed) << installed.error().message;
  }
  // Everything the runtime program was sent on its standard input. The log does not exist if no
  // runtime was started.
  std::string runtime_input() const { return nuvel::testing::read_text(stage() / "fake-runtime-stdin.log"); }

  std::shared_ptr<FakeAccount> account_ = std::make_shared<FakeAccount>();
  std::shared_ptr<FakeOperations> rest_ = std::make_shared<FakeOperations>();
  std::shared_ptr<runtime::test_support::RecordingOpener> opener_ =
      std::make_shared<runtime::test_support::RecordingOpener>();
  std::shared_ptr<platform::audio::FakeAudioEndpoints> audio_;
  nuvel::conversation::TtsPlayer player_;
  models::AuthModel auth_;
  models::SettingsModel settings_;
  models::ChatModel chat_;
  models::TtsStatusModel tts_;
  models::RuntimeStatusModel runtime_;
  models::DiagnosticsModel diagnostics_;
  models::OverlayPlacementModel placement_;
  models::CharacterStateModel character_;
  // Declared after the models so that it is destroyed before them: it holds their addresses.
  std::unique_ptr<app_controller::AppController> controller_;
};

}  // namespace nuvel::desktop::testing
