// The refresh, settings and chat commands through the controller with the program's own services: the
// reload with damaged files beside it, a typed turn that no longer fails on the character state, a reply
// spoken on the chosen speaker, a save that restarts the running stand-in runtime (or says why it could
// not), the divider, the settings page's devices, and the speech model shown and removed.
#include <gmock/gmock.h>

#include <QQmlComponent>
#include <QQmlEngine>
#include <QUrl>

#include "features/conversation/history_cache.hpp"
#include "features/settings/launcher_settings.hpp"
#include "program_services_fixture.hpp"
#include "support/json.hpp"
#include "support/system_words.hpp"
#include "testing/wav_files.hpp"

namespace nuvel::desktop {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::kRuntimeReady;
using testing::kRuntimeStopped;
using ::testing::Not;
using testing::process_events_until;
using testing::runtime_event;
using ::testing::StartsWith;

class SettingsJobsTest : public testing::ProgramServicesFixture {
 protected:
  // The refresh fills the settings model from the stored (or default) settings, as the launcher's start does.
  void refresh() {
    // Only the status is required here, not an empty error, because a refresh that meets a damaged
    // file can still end as "Ready" with an error beside it.
    controller_->refresh();
    ASSERT_TRUE(settle());
    ASSERT_EQ(controller_->status(), QStringLiteral("Ready")) << why();
  }
  // Needs a script written beforehand, since the program it starts acts out that script.
  void launch() {
    controller_->launchRuntime();
    ASSERT_TRUE(settle());
    ASSERT_EQ(controller_->status(), QStringLiteral("Nuvel started")) << why();
  }
  // Reads the file through which the settings reach the runtime. It is read again on each call, so
  // a test can compare its text before and after a restart.
  std::string handoff_text() const {
    return nuvel::testing::read_text(roaming() / "runtime" / "runtime-config-v1.json");
  }
};

TEST_F(SettingsJobsTest, RefreshWritesTheDefaultsAndShowsEveryPart) {
  // The revision is compared with its earlier value, so the test does not depend on where the
  // counter starts.
  const quint32 revision = settings_.revision();
  refresh();
  EXPECT_EQ(settings_.revision(), revision + 1);
  EXPECT_EQ(settings_.language(), QStringLiteral("en"));
  EXPECT_EQ(settings_.micDevice(), QStringLiteral("System default"));
  EXPECT_FALSE(settings_.skipAllPermissions());
  // No settings file was written by the test, so the refresh itself has put the defaults on disk.
  EXPECT_TRUE(fs::exists(roaming() / "launcher-settings.json"));
  EXPECT_TRUE(controller_->errorMessage().isEmpty()) << why();
  // A refresh reads the runtime's state but does not start it.
  EXPECT_EQ(runtime_.state(), QStringLiteral("not_running"));
}

TEST_F(SettingsJobsTest, RefreshWithADamagedPlacementIsReadyAndNamesThePlacement) {
  // Well-formed JSON with a word where the coordinate should be a number, so the parsing of the
  // field fails and not that of the text.
  nuvel::testing::write_text(roaming() / "overlay-window.json", R"({"schemaVersion":1,"x":"left"})");
  refresh();
  // The problem is in the placement file, yet the error is filed under "auth", the domain a
  // refresh uses for problems that do not stop it.
  EXPECT_EQ(controller_->errorDomain(), QStringLiteral("auth"));
  EXPECT_THAT(why(), StartsWith("Could not parse overlay placement file: "));
  EXPECT_EQ(settings_.language(), QStringLiteral("en")) << "the settings are applied all the same";

  // A good placement afterwards reaches the placement model and clears the error.
  nuvel::testing::write_text(roaming() / "overlay-window.json",
                             R"({"schemaVersion":1,"x":-40,"y":30,"width":420,"height":640,)"
                             R"("characterScale":1.5,"screenName":"HDMI-1","devicePixelRatio":2})");
  refresh();
  // A negative coordinate is valid and must survive: a screen can lie to the left of the main one.
  EXPECT_EQ(placement_.x(), -40);
  EXPECT_EQ(placement_.characterScale(), 1.5);
  EXPECT_EQ(placement_.screenName(), QStringLiteral("HDMI-1"));
  EXPECT_TRUE(controller_->errorMessage().isEmpty()) << why();
}

TEST_F(SettingsJobsTest, RefreshWithUnreadableSettingsStillAppliesTheRestAndMovesTheRevision) {
  // Two different kinds of damage at once: the settings are cut off in the middle of an object,
  // and the placement is 70,000 bytes of blanks, which gets the "invalid or too large" message and
  // not a parse error.
  nuvel::testing::write_text(roaming() / "launcher-settings.json", "{\"schemaVersion\":1,");
  nuvel::testing::write_text(roaming() / "overlay-window.json", std::string(70'000, ' '));
  records::AuthSnapshot stored;
  stored.state = records::AuthState::signed_in;
  stored.email = "ada@example.test";
  {
    // The lock ends with this block. Holding it through the refresh could block the job that reads
    // the stored account, and settle() would then wait for a command that cannot finish.
    std::lock_guard lock(account_->mutex);
    account_->stored = stored;
  }
  const quint32 revision = settings_.revision();
  refresh();
  EXPECT_EQ(auth_.email(), QStringLiteral("ada@example.test")) << "the account is shown";
  // The revision moves by exactly one although no settings could be read, because it tells the
  // launcher that the attempt is over.
  EXPECT_EQ(settings_.revision(), revision + 1) << "the launcher does not wait for settings forever";
  // Both problems are kept in one message, the settings first and the placement after a line
  // break, so neither hides the other.
  EXPECT_THAT(why(), StartsWith("Could not parse launcher settings: "));
  EXPECT_THAT(why(), HasSubstr("\nOverlay placement file is invalid or too large"));
  // The refresh writes defaults when the file is absent, but must not write them over a file it
  // could not read.
  EXPECT_EQ(nuvel::testing::read_text(roaming() / "launcher-settings.json"), "{\"schemaVersion\":1,")
      << "the damaged file is left for the user to see";
}

TEST_F(SettingsJobsTest, ATypedTurnIsShownAndCachedWithoutACharacterStateFailure) {
  // The answer is registered before the message is sent, so it is ready when the job makes its
  // request.
  reply("POST", "/api/zo-ruda/turn/", 200, R"({"answer":"Hi there","tts_url":"/media/r.wav"})");
  controller_->sendMessage(QStringLiteral("hello"), QStringLiteral("amy"), QStringLiteral("en"), true,
                           QString::fromStdString(backend_->origin()), QStringLiteral("ada@example.test"));
  ASSERT_TRUE(settle());
  EXPECT_EQ(controller_->status(), QStringLiteral("Message received")) << why();
  EXPECT_EQ(chat_.answer(), QStringLiteral("Hi there"));
  // The history is looked up by the same character, backend and account that were passed to
  // sendMessage; another value for one of them would ask for a different history.
  auto cached =
      nuvel::conversation::cached_history("amy", backend_->origin(), "ada@example.test", std::nullopt);
  ASSERT_TRUE(cached) << cached.error().message;
  ASSERT_EQ(cached->companion.size(), 1U);
  EXPECT_EQ(cached->companion[0].text, "Hi there");
  // A character state is still given when no version is known. Its revision is then the word
  // "unknown", and the turn goes through with it.
  ASSERT_TRUE(controller_->state().current_character_state);
  EXPECT_EQ(controller_->state().current_character_state->asset_revision, "unknown");
}

TEST_F(SettingsJobsTest, ASpokenReplyPlaysOnTheChosenSpeaker) {
  records::LauncherSettings chosen = nuvel::settings::default_settings();
  // The blanks around the name are deliberate: the saved name must still match "Desk Speakers",
  // whose id is "desk".
  chosen.speaker_device = " Desk Speakers ";
  // Saved straight to disk without a refresh, so the choice can reach the player only if the
  // stored settings are read for the playback.
  ASSERT_TRUE(nuvel::settings::save_settings(chosen));
  reply("GET", "/media/r.wav", 200, nuvel::testing::tone_wav(100, 0.3), "audio/wav");
  controller_->playTts(QStringLiteral("/media/r.wav"));
  ASSERT_TRUE(settle());
  EXPECT_EQ(controller_->status(), QStringLiteral("Voice playing")) << why();
  // The command can finish before the player has opened its device, so the opening is waited for
  // separately.
  ASSERT_TRUE(process_events_until([&] { return !audio_->opened_device_ids().empty(); }));
  EXPECT_EQ(audio_->opened_device_ids(), std::vector<std::string>{"desk"});
  // The scripted device consumes sound only when it is pulled. Each round takes some, then
  // refreshes the voice status, until the clip has run out and the model shows "idle".
  ASSERT_TRUE(process_events_until([&] {
    audio_->pull_playback(480);
    controller_->refreshTts();
    return tts_.state() == QStringLiteral("idle");
  }));
}

TEST_F(SettingsJobsTest, SavingWhileTheRuntimeRunsRestartsItOnTheNewSettings) {
  refresh();
  // The program reports ready, waits for the shutdown message, reports that it stopped and exits
  // with code 0. The restarted process finds the same script and plays it from the beginning, so
  // its sequence starts again at 1.
  script({kRuntimeReady, "@await shutdown", runtime_event(2, kRuntimeStopped), "@exit 0"});
  launch();
  // Kept for comparison with the process that runs after the save.
  const std::optional<std::uint32_t> first =
      controller_->state().services.runtime->read_status().snapshot.pid;
  EXPECT_THAT(handoff_text(), HasSubstr(R"("language": "en")"));

  // The setters change only the model; the disk and the runtime see the new values once
  // saveSettings has run.
  settings_.setLanguage(QStringLiteral("de"));
  settings_.setSpeakerDevice(QStringLiteral("Desk Speakers"));
  controller_->saveSettings();
  // Checked before the event loop runs, so this is the status that saveSettings sets at once,
  // ahead of the job's result.
  EXPECT_EQ(controller_->status(), QStringLiteral("Saving settings"));
  ASSERT_TRUE(settle());
  EXPECT_EQ(controller_->status(), QStringLiteral("Settings saved; Nuvel restarted")) << why();
  EXPECT_TRUE(controller_->errorMessage().isEmpty()) << why();
  const records::RuntimeStatus status = controller_->state().services.runtime->read_status();
  EXPECT_EQ(status.snapshot.state, records::RuntimeProcessState::running);
  // Both runs name pid 77 in their ready event, so this can hold only if the snapshot carries the
  // id of the actual process.
  EXPECT_NE(status.snapshot.pid, first) << "a new runtime process";
  // The first runtime was asked to stop through its input, which is what the script waits for.
  EXPECT_THAT(runtime_input(), HasSubstr(R"("type":"shutdown")"));
  // The handoff file must be written again for the restart; with the old text the new process
  // would start in English.
  EXPECT_THAT(handoff_text(), HasSubstr(R"("language": "de")"));
  EXPECT_THAT(handoff_text(), HasSubstr(R"("speakerDevice": "Desk Speakers")"));
  // Loaded from disk, which shows that the save was stored as well as handed to the runtime.
  auto stored = nuvel::settings::load_settings();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->settings.language, "de");
}

TEST_F(SettingsJobsTest, ARuntimeThatCannotStartAgainLeavesTheSettingsSavedWithAWarning) {
  refresh();
  script({kRuntimeReady, "@await shutdown", runtime_event(2, kRuntimeStopped), "@exit 0"});
  launch();
  // The running process is not affected by the removal of its file. The stop therefore succeeds,
  // and it is the following start that fails.
  fs::remove(stage() / "nuvel-runtime");
  settings_.setLanguage(QStringLiteral("fr"));
  controller_->saveSettings();
  ASSERT_TRUE(settle());
  // The save itself succeeded, so the status says so, and the failed restart appears only as the
  // error beside it.
  EXPECT_EQ(controller_->status(), QStringLiteral("Settings saved"));
  EXPECT_THAT(why(), StartsWith(settings::kRestartFailedLead));
  EXPECT_EQ(controller_->errorDomain(), QStringLiteral("settings"));
  auto stored = nuvel::settings::load_settings();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->settings.language, "fr");
  // The old runtime has already been stopped and is not brought back when the new one fails to
  // start.
  EXPECT_NE(controller_->state().services.runtime->read_status().snapshot.state,
            records::RuntimeProcessState::running);
}

TEST_F(SettingsJobsTest, SavingWithoutARuntimeAndRefusedSaves) {
  refresh();
  settings_.setPhysicsQuality(QStringLiteral("battery_saver"));
  controller_->saveSettings();
  ASSERT_TRUE(settle());
  EXPECT_EQ(controller_->status(), QStringLiteral("Settings saved")) << why();
  EXPECT_TRUE(controller_->errorMessage().isEmpty()) << why();
  EXPECT_FALSE(fs::exists(stage() / "fake-runtime-stdin.log")) << "no runtime was started";
  // The text of the accepted save is kept so that the refused saves below can be shown to leave
  // the file as it was.
  const std::string saved = nuvel::testing::read_text(roaming() / "launcher-settings.json");
  EXPECT_THAT(saved, HasSubstr(R"("physicsQuality": "battery_saver")"));

  // An unknown mode is refused when the settings are read, hence the "Settings are invalid: "
  // lead.
  settings_.setMicMode(QStringLiteral("loud"));
  controller_->saveSettings();
  ASSERT_TRUE(settle());
  EXPECT_EQ(controller_->status(), QStringLiteral("Error"));
  EXPECT_EQ(controller_->errorDomain(), QStringLiteral("settings"));
  EXPECT_THAT(why(), StartsWith("Settings are invalid: "));
  // The mode is made valid again so that the language is the only thing left to refuse.
  settings_.setMicMode(QStringLiteral("open_mic"));
  // A language of blanks counts as missing. This refusal has a message of its own, without the
  // lead used above.
  settings_.setLanguage(QStringLiteral("   "));
  controller_->saveSettings();
  ASSERT_TRUE(settle());
  EXPECT_EQ(why(), "Language is required.");
  EXPECT_EQ(nuvel::testing::read_text(roaming() / "launcher-settings.json"), saved) << "nothing was written";
}

TEST_F(SettingsJobsTest, TheDividerIsSavedAloneAndCheckedFirst) {
  refresh();
  // The ratio is saved without the rest of the settings, and a good value has to be on disk first
  // so that the refusals have something to leave alone.
  controller_->persistSplitRatio(0.4);
  ASSERT_TRUE(settle());
  EXPECT_EQ(controller_->status(), QStringLiteral("Layout divider saved")) << why();
  EXPECT_EQ(settings_.splitRatio(), 0.4);
  // 0.9 is outside the accepted range. NaN needs its own case because every ordered comparison
  // with it is false, so a test such as "below the minimum or above the maximum" would let it
  // through.
  for (double refused : {0.9, std::nan("")}) {
    controller_->persistSplitRatio(refused);
    ASSERT_TRUE(settle());
    EXPECT_EQ(controller_->status(), QStringLiteral("Error"));
    EXPECT_EQ(why(), nuvel::settings::kSplitRatioMessage);
  }
  auto stored = nuvel::settings::load_settings();
  ASSERT_TRUE(stored);
  // Still 0.4 after both refusals, so the check comes before the write.
  EXPECT_EQ(stored->settings.split_ratio, 0.4);
}

// Asked in the overlay, the open microphone's consent is stored by itself: the runtime and its session go on.
TEST_F(SettingsJobsTest, TheOpenMicrophoneConsentIsSavedAloneAndTheRuntimeGoesOn) {
  refresh();
  script({kRuntimeReady, "@await shutdown", runtime_event(2, kRuntimeStopped), "@exit 0"});
  launch();
  const std::optional<std::uint32_t> running =
      controller_->state().services.runtime->read_status().snapshot.pid;
  // A precondition: if consent were already given, the checks below would pass without anything
  // having been saved.
  ASSERT_FALSE(settings_.openMicConsentAccepted());
  controller_->recordOpenMicConsent();
  ASSERT_TRUE(settle());
  EXPECT_EQ(controller_->status(), QStringLiteral("Open microphone allowed")) << why();
  EXPECT_TRUE(settings_.openMicConsentAccepted());
  EXPECT_EQ(controller_->state().services.runtime->read_status().snapshot.pid, running) << "not restarted";
  // The script ends only on a shutdown message, so its absence from the input shows that the
  // session was not interrupted.
  EXPECT_THAT(runtime_input(), Not(HasSubstr(R"("type":"shutdown")")));
  auto stored = nuvel::settings::load_settings();
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->settings.open_mic_consent_accepted);
  EXPECT_EQ(stored->settings.language, "en") << "nothing else changed";
}

TEST_F(SettingsJobsTest, TheSettingsPageGetsTheDevicesAndWhetherLogsExist) {
  controller_->loadSettingsExtras();
  EXPECT_EQ(controller_->status(), QStringLiteral("Loading devices"));
  ASSERT_TRUE(settle());
  EXPECT_EQ(controller_->status(), QStringLiteral("Settings ready")) << why();
  const QVariantMap endpoints = settings_.audioEndpoints().toMap();
  EXPECT_EQ(endpoints.value(QStringLiteral("schemaVersion")).toInt(), 1);
  const QVariantList outputs = endpoints.value(QStringLiteral("outputs")).toList();
  // This must be an ASSERT, because the lines below index the first two entries.
  ASSERT_EQ(outputs.size(), 2);
  EXPECT_EQ(outputs[0].toMap().value(QStringLiteral("name")).toString(), QStringLiteral("Speaker A"));
  EXPECT_TRUE(outputs[0].toMap().value(QStringLiteral("isDefault")).toBool());
  EXPECT_EQ(outputs[1].toMap().value(QStringLiteral("name")).toString(), QStringLiteral("Desk Speakers"));
  EXPECT_EQ(endpoints.value(QStringLiteral("inputs")).toList().size(), 1);
  // Nothing in this test has produced logs, so the page must be told that there are none to open.
  EXPECT_FALSE(diagnostics_.logsAvailable());

  // The settings jobs share this object with the fixture, so the next request meets the failing
  // sound system without the controller being rebuilt.
  audio_->set_script({{}, {}, std::nullopt, std::nullopt, "sound server gone"});
  controller_->loadSettingsExtras();
  ASSERT_TRUE(settle());
  EXPECT_EQ(controller_->status(), QStringLiteral("Error"));
  EXPECT_EQ(controller_->errorDomain(), QStringLiteral("diagnostics"));
  // NUVEL_SYSTEM_NAME is a string literal, so the compiler joins the three pieces into one
  // expected text.
  EXPECT_EQ(why(), "Could not enumerate active " NUVEL_SYSTEM_NAME " audio endpoints: sound server gone");
}

TEST_F(SettingsJobsTest, TheSettingsPageShowsTheSpeechModelOfTheContentStoreAndRemovesIt) {
  // Reads the model again on each call, so the same check serves before the install, after it and
  // after the removal.
  auto model_state = [this] {
    return settings_.speechModel().toMap().value(QStringLiteral("state")).toString().toStdString();
  };
  controller_->loadSettingsExtras();
  ASSERT_TRUE(settle());
  ASSERT_EQ(controller_->status(), QStringLiteral("Settings ready")) << why();
  EXPECT_EQ(model_state(), "notInstalled");

  // The package is installed behind the controller's back, so the page shows it only after the
  // devices and model are loaded again.
  install_speech_model();
  controller_->loadSettingsExtras();
  ASSERT_TRUE(settle());
  ASSERT_EQ(controller_->status(), QStringLiteral("Settings ready")) << why();
  const QVariantMap shown = settings_.speechModel().toMap();
  EXPECT_EQ(model_state(), "ready");
  EXPECT_TRUE(shown.value(QStringLiteral("verified")).toBool());
  EXPECT_EQ(shown.value(QStringLiteral("modelId")).toString(), QStringLiteral("parakeet-tdt-0.6b-v3-int8"));

  controller_->removeSpeechModel();
  ASSERT_TRUE(settle());
  EXPECT_EQ(controller_->status(), QStringLiteral("Speech model removed")) << why();
  // The removal updates the model by itself; no further loadSettingsExtras is needed.
  EXPECT_EQ(model_state(), "notInstalled");
  EXPECT_EQ(settings_.speechModel().toMap().value(QStringLiteral("message")).toString(),
            QStringLiteral("Local speech model removed."));
}

// The controller as QML creates it, with the services the program installs when nothing else is.
TEST(SettingsJobsWithDefaultServices, TheRefreshIsReadyBesideADamagedPlacement) {
  // The Qt application object must exist before the QML engine is created.
  gui_test_application();
  auto dir = nuvel::testing::TempDir::create("nuvel-default-services");
  ASSERT_TRUE(dir);
  nuvel::testing::ScopedEnv env;
  // Both folders are redirected before the controller exists, so the default services read and
  // write inside the temporary folder.
  env.set("APPDATA", (dir->path() / "roaming").string())
      .set("LOCALAPPDATA", (dir->path() / "local").string());
  // An array is valid JSON, but a placement has to be an object.
  nuvel::testing::write_text(dir->path() / "roaming" / "Nuvel" / "overlay-window.json", "[]");
  // Clears any factory left installed, so the controller builds the program's default services.
  app_controller::install_services_factory({});
  QQmlEngine engine;
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
  QQmlComponent component(&engine,
                          QUrl::fromLocalFile(QString::fromUtf8(nuvel::testing::build_paths::kSourceDir) +
                                              "/apps/desktop/tests/qml/controller_harness.qml"));
  // create() returns null when the component has errors, and otherwise an object the caller owns.
  // It is declared after the engine and so is destroyed before it.
  std::unique_ptr<QObject> root(component.create());
  ASSERT_TRUE(root) << component.errorString().toStdString();
  // The controller is only borrowed from the root object. The cast gives null if the property
  // holds another type, which the next check catches.
  auto* controller = qvariant_cast<app_controller::AppController*>(root->property("controller"));
  ASSERT_NE(controller, nullptr);
  controller->refresh();
  ASSERT_TRUE(process_events_until([&] { return controller->state().operations.in_flight.empty(); }));
  EXPECT_EQ(controller->status(), QStringLiteral("Ready")) << controller->errorMessage().toStdString();
  EXPECT_EQ(controller->errorDomain(), QStringLiteral("auth"));
  EXPECT_THAT(controller->errorMessage().toStdString(),
              StartsWith("Could not parse overlay placement file: "));
  EXPECT_TRUE(fs::exists(dir->path() / "roaming" / "Nuvel" / "launcher-settings.json"));

  controller->saveOverlayPlacement(10, 20, 420, 640, 1.25, QStringLiteral("HDMI-1"), 2.0);
  // The file is read with no event loop in between, so the placement is written during the call.
  // The first character tells the new object from the "[" planted above.
  EXPECT_EQ(nuvel::testing::read_text(dir->path() / "roaming" / "Nuvel" / "overlay-window.json").substr(0, 1),
            "{");
  // Only the width differs from the accepted call, 100 in place of 420, so the refusal can come
  // from nothing else.
  controller->saveOverlayPlacement(10, 20, 100, 640, 1.25, QStringLiteral("HDMI-1"), 2.0);
  EXPECT_EQ(controller->errorMessage(),
            QStringLiteral("Overlay placement dimensions are outside the supported range"));
}

}  // namespace
}  // namespace nuvel::desktop
