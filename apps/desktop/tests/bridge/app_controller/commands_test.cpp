// The controller's commands through their invokables, with fakes behind the services: the checks that
// refuse a command before its job, the arguments a job receives, a command ignored while its domain is
// busy, sign-out and account deletion, the voice and runtime commands, and the drives (the required files,
// the update, the character names) with the progress their downloads report.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <algorithm>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>

#include "bridge/app_controller/app_controller.hpp"
#include "bridge/app_controller/app_controller_state.hpp"
#include "bridge/app_controller/completion.hpp"
#include "bridge/app_controller/reports.hpp"
#include "doubles/desktop/bridge/app_controller/fake_services.hpp"
#include "gui_test_application.hpp"
#include "test_gate.hpp"

namespace nuvel::desktop::app_controller {
namespace {

using testing::InstalledFakes;
using testing::process_events_until;

// Wires a controller to fake services and six models. The models and fakes are declared before the
// controller, so it is destroyed first and does not outlive anything it points to. Tests call a
// command, check what changed at once, then pump the event loop until the job's completion has
// been shown.
class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gui_test_application();
    controller_ = std::make_unique<AppController>();
    controller_->setSettings(&settings_);
    controller_->setChat(&chat_);
    controller_->setContent(&content_);
    controller_->setAppUpdate(&update_);
    controller_->setTtsStatus(&tts_);
    controller_->setAuth(&auth_);
  }
  using Ops = testing::FakeOperations;
  testing::FakeOperations& operations() { return *installed_.fakes.operations; }
  // Completions arrive through the GUI thread's event loop, so waiting has to process events; a
  // plain block would keep them from being delivered.
  bool settle() {
    return process_events_until([&] { return controller_->state().operations.in_flight.empty(); });
  }
  bool running(Drive drive) { return controller_->state().operations.has_in_flight(drive); }

  InstalledFakes installed_;
  models::SettingsModel settings_;
  models::ChatModel chat_;
  models::ContentModel content_;
  models::AppUpdateModel update_;
  models::TtsStatusModel tts_;
  models::AuthModel auth_;
  std::unique_ptr<AppController> controller_;
};

// Each row runs one command that must fail its check. The error has to appear at once, with no
// busy flag raised, the status untouched and no job started.
TEST_F(CommandsTest, ChecksRefuseACommandBeforeItsJob) {
  struct Case {
    const char* name;
    std::function<void(AppController&, models::SettingsModel&)> command;
    QString error_domain;
    QString error_message;
  };
  const Case cases[] = {
      {"layout preferences that are no object",
       [](AppController& c, models::SettingsModel& s) {
         s.setLayoutByCharacterJson(QStringLiteral("[]"));
         c.saveSettings();
       },
       "", "Per-character layout preferences must be an object"},
      {"layout preferences that are no JSON",
       [](AppController& c, models::SettingsModel& s) {
         s.setLayoutByCharacterJson(QStringLiteral("{"));
         c.saveSettings();
       },
       "", "Per-character layout preferences are invalid: "},
      {"settings without a model",
       [](AppController& c, models::SettingsModel&) {
         c.setSettings(nullptr);
         c.saveSettings();
       },
       "", "Settings are unavailable"},
      {"a day past 255", [](AppController& c, models::SettingsModel&) { c.claimDailyReward(256); }, "rewards",
       "Choose an available daily reward."},
      {"a negative day", [](AppController& c, models::SettingsModel&) { c.claimDailyReward(-1); }, "rewards",
       "Choose an available daily reward."},
      {"deletion without a session", [](AppController& c, models::SettingsModel&) { c.deleteAccount(); },
       "auth", "Sign in to send launcher messages."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives each row a new controller, since a row leaves its error behind and one detaches the
    // settings model. The models themselves are reused: the settings keep the JSON of an earlier
    // row, so a row that depends on it sets its own.
    SetUp();
    // The deletion row reports exactly this text, which shows that the session's own failure is
    // passed on.
    installed_.fakes.account->session = fail("Sign in to send launcher messages.");
    c.command(*controller_, settings_);
    EXPECT_EQ(controller_->status(), QStringLiteral("Ready"));
    EXPECT_EQ(controller_->errorDomain(), c.error_domain);
    // A prefix match, because the JSON row's message goes on after the colon with the parser's own
    // detail.
    EXPECT_TRUE(controller_->errorMessage().startsWith(c.error_message))
        << controller_->errorMessage().toStdString();
    EXPECT_FALSE(controller_->settingsBusy() || controller_->rewardsBusy() || controller_->authBusy());
    EXPECT_TRUE(controller_->state().operations.in_flight.empty());
  }
  // The fake operations are shared by all rows, so one look at the end covers every command above.
  EXPECT_TRUE(operations().copy_of(&Ops::requests).empty());
}

// Changes three values in the model and compares the whole saved document, so the model's defaults
// are fixed here as well.
TEST_F(CommandsTest, SavedSettingsAreAssembledFromTheModel) {
  settings_.setLayoutByCharacterJson(QStringLiteral(R"({"amy": "split_chat_left"})"));
  // JSON has no NaN; the value must be saved as null, not refuse the save or write an invalid
  // document.
  settings_.setSplitRatio(std::numeric_limits<double>::quiet_NaN());
  settings_.setLanguage(QStringLiteral("de"));
  controller_->saveSettings();
  // Checked before any event is processed: the busy flag and status are set by the call itself,
  // not by the job.
  EXPECT_TRUE(controller_->settingsBusy());
  EXPECT_EQ(controller_->status(), QStringLiteral("Saving settings"));
  ASSERT_TRUE(settle());
  const std::vector<ControllerRequest> requests = operations().copy_of(&Ops::requests);
  ASSERT_EQ(requests.size(), 1U);
  const auto* saved = std::get_if<SaveSettingsRequest>(&requests[0]);
  ASSERT_NE(saved, nullptr);
  // The raw literals join into one string without blanks. A setting added, renamed or given
  // another default changes this text.
  EXPECT_EQ(
      json::to_compact(saved->settings),
      R"({"appearance":"dark","language":"de","layoutByCharacter":{"amy":"split_chat_left"},)"
      R"("micDevice":"System default","micMode":"push_to_talk","onboardingLayoutComplete":false,)"
      R"("openMicConsentAccepted":false,"openWithSelectedLayout":true,"physicsQuality":"balanced",)"
      R"("rememberLayoutPerCharacter":true,"screenLayout":"companion_focus","showCharacterControls":true,)"
      R"("skipAllPermissions":false,"speakerDevice":"System default","splitRatio":null,)"
      R"("startOverlayOnOpen":false,"visionMode":"off"})");
  EXPECT_EQ(controller_->status(), QStringLiteral("saveSettings done"));
}

// Uses the edges of the accepted input: 255 is the last day that passes, as 256 is refused above,
// and a negative item id goes through unchanged.
TEST_F(CommandsTest, ArgumentsReachTheJobConverted) {
  controller_->claimDailyReward(255);
  controller_->buyShopItem(-7, QStringLiteral("amy"));
  controller_->loadHistory(QStringLiteral("amy"), QStringLiteral("http://b"), QString(), 40);
  ASSERT_TRUE(settle());
  // The three domains' jobs run side by side, in any order.
  std::map<std::string, std::string> arguments;
  // Keying by request name removes the order in which the jobs ran from the comparison.
  for (const ControllerRequest& request : operations().copy_of(&Ops::requests)) {
    // The last, generic overload turns a request of another type into "unexpected", so it shows up
    // as a mismatch in the map. The brackets around the account key make an empty one visible as
    // "[]".
    arguments[std::string(request_name(request))] = std::visit(
        Overloaded{
            [](const ClaimDailyRewardRequest& claim) { return std::to_string(claim.day); },
            [](const BuyShopItemRequest& buy) { return std::to_string(buy.item_id) + " " + buy.character; },
            [](const LoadHistoryRequest& load) {
              return "[" + load.account_key + "] " + load.backend_base_url + " " + load.character + " " +
                     std::to_string(load.limit);
            },
            [](const auto&) { return std::string("unexpected"); }},
        request);
  }
  EXPECT_EQ(arguments, (std::map<std::string, std::string>{
                           {"claimDailyReward", "255"},
                           {"buyShopItem", "-7 amy"},
                           {"loadHistory", "[] http://b amy 40"},
                       }));
}

// Nothing is settled until the end, so refresh and loadHistory still hold their domains while the
// later commands are tried.
TEST_F(CommandsTest, ACommandWhoseDomainIsBusyIsIgnored) {
  controller_->refresh();
  // Created after the refresh, so the change to "Loading" is not counted and the count must stay
  // 0.
  QSignalSpy status(controller_.get(), &AppController::statusChanged);
  controller_->signIn(QStringLiteral("a@example.com"), QStringLiteral("x"));
  controller_->createAccount(QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"),
                             QStringLiteral("d"));
  EXPECT_EQ(status.count(), 0);
  EXPECT_EQ(controller_->status(), QStringLiteral("Loading"));

  // A message is not sent while another chat operation runs, yet the shown answer is cleared.
  controller_->loadHistory(QStringLiteral("amy"), QString(), QString(), 10);
  // Leftovers of an earlier reply, set so that their clearing can be seen although the message
  // itself is not sent.
  chat_.setAnswer(QStringLiteral("old answer"));
  chat_.setTtsUrl(QStringLiteral("http://b/voice"));
  controller_->sendMessage(QStringLiteral("hi"), QStringLiteral("amy"), QStringLiteral("en"), false,
                           QString(), QString());
  EXPECT_EQ(chat_.answer(), QString());
  EXPECT_EQ(chat_.ttsUrl(), QString());
  // The account resources run beside the account commands and never show in the status.
  controller_->refreshAccountResources();
  // Still the text of the history load: neither the ignored message nor the account resources may
  // replace it.
  EXPECT_EQ(controller_->status(), QStringLiteral("Loading messages"));
  ASSERT_TRUE(settle());
  std::vector<std::string> commands = operations().commands();
  // The jobs can reach the fake in any order, so the names are sorted before comparing.
  std::sort(commands.begin(), commands.end());
  // signIn, createAccount and sendMessage are missing from the list, which proves that they were
  // dropped and not queued for later.
  EXPECT_EQ(commands, (std::vector<std::string>{"loadHistory", "refresh", "refreshAccountResources"}));
}

// Sign-out has to get past a refresh that holds the same busy flag, so it must cancel the refresh
// and not be ignored as other account commands are.
TEST_F(CommandsTest, SignOutDuringARefreshAbandonsItAndSignsOut) {
  // The refresh never finishes by itself.
  operations().handler =
      [](ControllerRequest request) -> boost::asio::awaitable<Result<tasks::DesktopSnapshot>> {
    // The refresh sleeps for an hour on a timer, far longer than the test can wait, so the flow
    // only goes on if the operation is cancelled. Every other request falls through to the
    // signed-out snapshot.
    if (std::holds_alternative<RefreshRequest>(request)) {
      boost::asio::steady_timer long_wait(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
      co_await long_wait.async_wait(boost::asio::use_awaitable);
    }
    tasks::DesktopSnapshot signed_out;
    signed_out.auth = records::AuthSnapshot{}.to_json_value();
    signed_out.status = "Signed out";
    co_return signed_out;
  };
  // Gives the history something to lose, so the empty lists at the end are a result and not the
  // starting state.
  chat_.setHistory(QVariantMap{{"user", QVariantList{QVariantMap{{"text", "hi"}}}}});
  controller_->refresh();
  controller_->refreshShop();
  controller_->refreshRewards();
  controller_->signOut();
  EXPECT_EQ(controller_->status(), QStringLiteral("Signing out"));
  EXPECT_TRUE(controller_->authBusy());
  // Sign-out treats the domains differently: the shop operation is dropped at once, while the
  // rewards operation keeps its busy flag.
  EXPECT_FALSE(controller_->shopBusy());
  EXPECT_TRUE(controller_->rewardsBusy()) << "a rewards operation is left to finish";
  // The session and the voice are dealt with inside the call, before the sign-out job has
  // finished.
  EXPECT_EQ(installed_.fakes.account->invalidations, 1);
  EXPECT_EQ(installed_.fakes.voice->stops, 1);
  // The refresh is still asleep, so this can only come true through the sign-out's own completion.
  ASSERT_TRUE(process_events_until([&] { return !controller_->authBusy(); }));
  EXPECT_EQ(controller_->status(), QStringLiteral("Signed out"));
  EXPECT_EQ(auth_.state(), QStringLiteral("signed_out"));
  // A cleared history keeps both keys with empty lists; an empty map would not compare equal.
  EXPECT_EQ(chat_.history(), QVariant(QVariantMap{{"user", QVariantList()}, {"companion", QVariantList()}}));
}

// Starts a shop and a chat operation first, so that the deletion has work in other domains to
// cancel.
TEST_F(CommandsTest, AccountDeletionCancelsEverythingAndRemovesTheLocalCaches) {
  controller_->refreshShop();
  controller_->loadHistory(QStringLiteral("amy"), QString(), QString(), 10);
  controller_->deleteAccount();
  EXPECT_EQ(controller_->status(), QStringLiteral("Deleting account"));
  // Both flags fall within the call, without waiting for the cancelled jobs to notice.
  EXPECT_FALSE(controller_->shopBusy());
  EXPECT_FALSE(controller_->chatBusy());
  ASSERT_TRUE(process_events_until([&] { return !controller_->authBusy(); }));
  EXPECT_EQ(controller_->status(), QStringLiteral("deleteAccount done"));
  // The fake records the token of each session whose caches are removed; one entry means one
  // removal, for the session that was deleted.
  EXPECT_EQ(operations().copy_of(&Ops::removed_caches), std::vector<std::string>{"token"});
  const std::vector<ControllerRequest> requests = operations().copy_of(&Ops::requests);
  // Searched for, not taken by position: the cancelled shop and history jobs may or may not have
  // reached the fake before it.
  const auto deletion = std::find_if(requests.begin(), requests.end(), [](const ControllerRequest& request) {
    return std::holds_alternative<DeleteAccountRequest>(request);
  });
  ASSERT_NE(deletion, requests.end());
  EXPECT_EQ(std::get<DeleteAccountRequest>(*deletion).session.token, "token");
}

// These commands answer at once through their return value, so the test needs no event processing.
TEST_F(CommandsTest, DirectRuntimeCommandsCheckTheModeAndShowTheSupervisorsFailure) {
  // The mode is matched exactly, capitals included: "Open_mic" is refused, and the runtime must
  // not hear of it.
  EXPECT_FALSE(controller_->setRuntimeVoiceInputMode(QStringLiteral("Open_mic")));
  EXPECT_EQ(controller_->errorDomain(), QStringLiteral("runtime"));
  EXPECT_EQ(controller_->errorMessage(),
            QStringLiteral("RUNTIME_INPUT_MODE_INVALID: unsupported microphone mode"));
  EXPECT_TRUE(installed_.fakes.runtime->calls.empty());

  // Both modes become one runtime call with a flag: "open_mic" sends true and "push_to_talk" sends
  // false.
  EXPECT_TRUE(controller_->setRuntimeVoiceInputMode(QStringLiteral("open_mic")));
  EXPECT_TRUE(controller_->setRuntimeVoiceInputMode(QStringLiteral("push_to_talk")));
  controller_->setLauncherMicActive(true);
  EXPECT_EQ(installed_.fakes.runtime->calls,
            (std::vector<std::pair<std::string, bool>>{
                {"open_mic", true}, {"open_mic", false}, {"launcher_microphone", true}}));

  installed_.fakes.runtime->failure = "RUNTIME_CONTROL_FAILED: pipe closed";
  // Clears the domain left by the refused mode, so that "runtime" below can only come from this
  // failure.
  controller_->setErrorDomain(QString());
  EXPECT_FALSE(controller_->setRuntimeVisionEnabled(true));
  EXPECT_EQ(controller_->errorDomain(), QStringLiteral("runtime"));
  EXPECT_EQ(controller_->errorMessage(), QStringLiteral("RUNTIME_CONTROL_FAILED: pipe closed"));
  EXPECT_EQ(controller_->status(), QStringLiteral("Ready"));
}

// Saves a placement that is refused and then one that is accepted, looking at the store and the
// model after each.
TEST_F(CommandsTest, OverlayPlacementFailuresShowOnlyTheirText) {
  models::OverlayPlacementModel placement;
  controller_->setOverlayPlacement(&placement);
  // A domain set beforehand; it must still be there after the failure, which sets the message
  // alone.
  controller_->setErrorDomain(QStringLiteral("chat"));
  // Only the x coordinate is out of range, so the refusal can be put down to it.
  controller_->saveOverlayPlacement(2'000'000, 0, 400, 600, 1.0, QStringLiteral("HDMI-1"), 1.0);
  EXPECT_EQ(controller_->errorMessage(),
            QStringLiteral("Overlay placement coordinates are outside the supported range"));
  EXPECT_EQ(controller_->errorDomain(), QStringLiteral("chat"));
  EXPECT_TRUE(installed_.fakes.store->saved.empty());
  // Version 0 is the model's untouched state; a saved placement brings version 1.
  EXPECT_EQ(placement.schemaVersion(), 0) << "a refused placement must not reach the model";
  // A negative x is valid, as on a screen to the left of the primary one.
  controller_->saveOverlayPlacement(-20, 10, 400, 600, 1.25, QStringLiteral("HDMI-1"), 2.0);
  ASSERT_EQ(installed_.fakes.store->saved.size(), 1U);
  // The version is not among the arguments, so the controller must have added it.
  EXPECT_EQ(installed_.fakes.store->saved[0].schema_version, 1U);
  EXPECT_EQ(installed_.fakes.store->saved[0].x, -20);
  EXPECT_EQ(installed_.fakes.store->saved[0].screen_name, "HDMI-1");
  // The overlay reopens from the model in the same run, so it follows the saved placement.
  EXPECT_EQ(placement.schemaVersion(), 1);
  EXPECT_EQ(placement.x(), -20);
  EXPECT_EQ(placement.y(), 10);
  EXPECT_EQ(placement.width(), 400U);
  EXPECT_EQ(placement.height(), 600U);
  EXPECT_DOUBLE_EQ(placement.characterScale(), 1.25);
  EXPECT_EQ(placement.screenName(), QStringLiteral("HDMI-1"));
  EXPECT_DOUBLE_EQ(placement.devicePixelRatio(), 2.0);
}

// Unlike other commands, a second voice request is not ignored while the first is loading: it
// cancels the first and takes its place.
TEST_F(CommandsTest, VoiceRequestsReplaceEachOtherAndEndWhenNotStarted) {
  controller_->playTts(QStringLiteral("http://b/voice/1"));
  EXPECT_EQ(tts_.state(), QStringLiteral("loading"));
  EXPECT_EQ(controller_->status(), QStringLiteral("Loading voice"));
  // Taken before the second request, while the first operation is still the one at index 0;
  // afterwards that entry is no longer the first request's.
  auto first = controller_->state().operations.in_flight.at(0).signal;
  controller_->playTts(QStringLiteral("http://b/voice/2"));
  EXPECT_TRUE(first->is_cancelled());
  ASSERT_TRUE(settle());
  // The cancelled download may never have started.
  const std::vector<ControllerRequest> requests = operations().copy_of(&Ops::requests);
  // Looks for the second request among whatever arrived, with id 2 because each playTts takes the
  // next number.
  EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const ControllerRequest& request) {
    const auto* voice = std::get_if<PlayTtsRequest>(&request);
    return voice != nullptr && voice->request_id == 2 && voice->tts_url == "http://b/voice/2";
  }));
  EXPECT_EQ(controller_->status(), QStringLiteral("playTts done"));

  // The fake now refuses to begin, so the request ends inside the call. The "auth" domain set next
  // must survive, since only the message is written.
  installed_.fakes.voice->begin_failure = "Voice playback worker is unavailable";
  controller_->setErrorDomain(QStringLiteral("auth"));
  controller_->playTts(QStringLiteral("http://b/voice/3"));
  EXPECT_EQ(controller_->errorMessage(), QStringLiteral("Voice playback worker is unavailable"));
  EXPECT_EQ(controller_->errorDomain(), QStringLiteral("auth"));

  installed_.fakes.voice->stop_failure = "Voice playback worker disconnected";
  // A failed stop is reported the same way as a failed start.
  controller_->stopTts();
  EXPECT_EQ(controller_->errorMessage(), QStringLiteral("Voice playback worker disconnected"));
}

using testing::Gate;

// Holds a check open behind a gate to try a second check and a deferral against it, then repeats
// the deferral when nothing runs.
TEST_F(CommandsTest, RequiredFilesRunOnceAtATimeAndDeferOnlyWhenIdle) {
  // Shared with the job's lambda, so the gate stays alive for as long as the fake keeps that
  // answer.
  auto gate = std::make_shared<Gate>();
  operations().content_answer = [gate](SyncMode) -> Result<ContentSyncOutcome> {
    gate->wait();
    // 4096 is the byte count shown later, the false marks the files as not complete, and the last
    // value is the speech model offer.
    return ContentSyncOutcome{{3, 1, 4096, false}, true};
  };
  EXPECT_FALSE(content_.speechModelOffered());
  controller_->checkContent();
  EXPECT_EQ(content_.state(), QStringLiteral("checking"));
  EXPECT_EQ(content_.statusMessage(), QStringLiteral("Checking required files"));
  // Either command would overwrite this text if it took effect, so its survival shows that both
  // were ignored.
  content_.setStatusMessage(QStringLiteral("marker"));
  controller_->checkContent();
  controller_->deferContent();
  EXPECT_EQ(content_.statusMessage(), QStringLiteral("marker"));
  EXPECT_EQ(content_.state(), QStringLiteral("checking"));
  gate->open();
  // An incomplete result of a check ends in "required", which asks for a download and does not
  // start one.
  ASSERT_TRUE(process_events_until([&] { return content_.state() == QStringLiteral("required"); }));
  EXPECT_EQ(content_.totalBytes(), 4096U);
  EXPECT_EQ(content_.statusMessage(), QStringLiteral("Download required files"));
  EXPECT_TRUE(content_.speechModelOffered()) << "the checked catalog lists the speech model";
  // One run although checkContent was called twice.
  EXPECT_EQ(operations().copy_of(&Ops::content_modes), std::vector<SyncMode>{SyncMode::check});

  // A retry downloads; once idle, the deferral applies.
  controller_->retryContent();
  // Waits for the drive and not for a state, because a deferral is ignored while the drive still
  // counts as running.
  ASSERT_TRUE(process_events_until([&] { return !running(Drive::content); }));
  EXPECT_EQ(operations().copy_of(&Ops::content_modes),
            (std::vector<SyncMode>{SyncMode::check, SyncMode::download}));
  controller_->deferContent();
  EXPECT_EQ(content_.state(), QStringLiteral("deferred"));
  EXPECT_EQ(content_.statusMessage(), QStringLiteral("Required files were deferred for this session"));
}

// One failure for both modes, so the different states and messages come from the command that ran
// and not from the error.
TEST_F(CommandsTest, AFailedCheckIsItsOwnStateAndAFailedDownloadAnError) {
  operations().content_answer = [](SyncMode) -> Result<ContentSyncOutcome> {
    return fail("content catalog has expired");
  };
  controller_->checkContent();
  ASSERT_TRUE(process_events_until([&] { return content_.state() == QStringLiteral("check_failed"); }));
  EXPECT_EQ(content_.errorMessage(), QStringLiteral("content catalog has expired"));
  EXPECT_EQ(content_.statusMessage(), QStringLiteral("Required files could not be checked"));
  // The state can be shown before the drive has ended, and a download started in between would be
  // ignored.
  ASSERT_TRUE(process_events_until([&] { return !running(Drive::content); }));
  controller_->downloadContent();
  ASSERT_TRUE(process_events_until([&] { return content_.state() == QStringLiteral("error"); }));
  EXPECT_EQ(content_.errorMessage(), QStringLiteral("content catalog has expired"));
  EXPECT_EQ(content_.statusMessage(), QStringLiteral("Required files could not be prepared"));
  EXPECT_TRUE(settle());
}

// Follows an update from a known version through a failed download to a retry and a deferral.
TEST_F(CommandsTest, UpdateCommandsKeepTheCheckedVersionAndRetryAsACheck) {
  auto gate = std::make_shared<Gate>();
  operations().update_answer = [gate](SyncMode mode) -> Result<AppUpdateSummary> {
    // Only the download waits and fails; a check answers at once that no newer version exists,
    // which is how the retry is told apart.
    if (mode == SyncMode::download) {
      gate->wait();
      return fail("downloaded application update failed signed size or SHA-256 verification");
    }
    return AppUpdateSummary{"2.0.0", "", 0, false};
  };
  // Stands for the result of an earlier check, which the download must keep while it resets the
  // progress from 10 to 0.
  update_.setAvailableVersion(QStringLiteral("2.1.0"));
  update_.setTotalBytes(1000);
  update_.setDownloadedBytes(10);
  controller_->downloadAppUpdate();
  EXPECT_EQ(update_.state(), QStringLiteral("downloading"));
  EXPECT_EQ(update_.availableVersion(), QStringLiteral("2.1.0"));
  EXPECT_EQ(update_.totalBytes(), 1000U);
  EXPECT_EQ(update_.downloadedBytes(), 0U);
  // Ignored, as the download is still held at the gate.
  controller_->deferAppUpdate();
  EXPECT_EQ(update_.state(), QStringLiteral("downloading"));
  gate->open();
  ASSERT_TRUE(process_events_until([&] { return update_.state() == QStringLiteral("error"); }));
  EXPECT_EQ(update_.errorMessage(),
            QStringLiteral("downloaded application update failed signed size or SHA-256 verification"));
  // The version outlives the failure, so the user still sees which update failed.
  EXPECT_EQ(update_.availableVersion(), QStringLiteral("2.1.0"));
  controller_->retryAppUpdate();
  ASSERT_TRUE(process_events_until([&] { return !running(Drive::app_update); }));
  ASSERT_TRUE(process_events_until([&] { return update_.state() == QStringLiteral("current"); }));
  EXPECT_EQ(update_.statusMessage(), QStringLiteral("Nuvel is up to date"));
  const auto update_runs = operations().copy_of(&Ops::update_runs);
  ASSERT_EQ(update_runs.size(), 2U);
  // The download is handed the version the model showed, while the retry after it runs as a check.
  EXPECT_EQ(update_runs[0], (std::pair<std::string, SyncMode>{"2.1.0", SyncMode::download}));
  EXPECT_EQ(update_runs[1].second, SyncMode::check);
  controller_->deferAppUpdate();
  EXPECT_EQ(update_.state(), QStringLiteral("deferred"));
  EXPECT_EQ(update_.availableVersion(), QString());
}

// Sends two progress reports from the job, with a gate between them so that the first can be seen
// in the model before the second replaces it.
TEST_F(CommandsTest, AContentDownloadShowsEachProgressReportBeforeItsCompletion) {
  auto gate = std::make_shared<Gate>();
  // Written by the job and read by the test, hence atomic. They start at unrecognised, so a report
  // that was never queued would fail the checks below.
  std::atomic<QueueOutcome> first{QueueOutcome::unrecognised};
  std::atomic<QueueOutcome> second{QueueOutcome::unrecognised};
  operations().content_reports = [&, gate](const GuiThreadHandle& progress) {
    // 100 of 400 bytes at 50 a second leaves 300 / 50 = 6 seconds, the numbers expected in the
    // model.
    first = app_controller::queue_content_progress(progress, ContentProgress{100, 400, 50, 6});
    gate->wait();
    // Carries a rate of 80, so the rate of 0 at the end must be the work of the completion.
    second = app_controller::queue_content_progress(progress, ContentProgress{400, 400, 80, 0});
  };
  operations().content_answer = [](SyncMode) -> Result<ContentSyncOutcome> {
    return ContentSyncOutcome{{4, 0, 400, true}};
  };
  // Collects the text at each change signal. The second report brings the same text as the first
  // and so adds no entry: two reports and a completion give three messages.
  QStringList messages;
  QObject::connect(&content_, &models::ContentModel::statusMessageChanged,
                   [&] { messages << content_.statusMessage(); });
  controller_->downloadContent();
  ASSERT_TRUE(process_events_until([&] { return content_.downloadedBytes() == 100U; }));
  EXPECT_EQ(content_.state(), QStringLiteral("downloading"));
  EXPECT_EQ(content_.totalBytes(), 400U);
  EXPECT_EQ(content_.bytesPerSecond(), 50U);
  EXPECT_EQ(content_.etaSeconds(), 6U);
  EXPECT_EQ(content_.errorMessage(), QString());
  EXPECT_EQ(content_.statusMessage(), QStringLiteral("Downloading required files"));
  gate->open();
  ASSERT_TRUE(process_events_until([&] { return content_.state() == QStringLiteral("ready"); }));
  // The completion is posted after the reports, so both outcomes are known by now.
  EXPECT_EQ(first.load(), QueueOutcome::queued);
  EXPECT_EQ(second.load(), QueueOutcome::queued);
  // The last report came before the completion, which leaves no rate or time behind.
  EXPECT_EQ(content_.downloadedBytes(), 400U);
  EXPECT_EQ(content_.bytesPerSecond(), 0U);
  EXPECT_EQ(messages, (QStringList{QStringLiteral("Preparing required files"),
                                   QStringLiteral("Downloading required files"),
                                   QStringLiteral("Required files are ready")}));
  EXPECT_TRUE(settle());
}

// Starts with no known version, so the one shown during the download must have come with the
// progress report.
TEST_F(CommandsTest, AnUpdateDownloadShowsTheVersionAndNumbersOfEachReport) {
  auto gate = std::make_shared<Gate>();
  operations().update_reports = [gate](const GuiThreadHandle& progress) {
    // 512 of 2048 bytes at 256 a second leaves 1536 / 256 = 6 seconds.
    app_controller::queue_app_update_progress(progress, AppUpdateProgress{"2.1.0", {512, 2048, 256, 6}});
    gate->wait();
  };
  operations().update_answer = [](SyncMode) -> Result<AppUpdateSummary> {
    return AppUpdateSummary{"2.0.0", "2.1.0", 2048, true};
  };
  controller_->downloadAppUpdate();
  // Read before events are processed, so the report cannot have arrived yet.
  EXPECT_EQ(update_.availableVersion(), QString());
  ASSERT_TRUE(process_events_until([&] { return update_.downloadedBytes() == 512U; }));
  EXPECT_EQ(update_.state(), QStringLiteral("downloading"));
  EXPECT_EQ(update_.availableVersion(), QStringLiteral("2.1.0"));
  EXPECT_EQ(update_.totalBytes(), 2048U);
  EXPECT_EQ(update_.bytesPerSecond(), 256U);
  EXPECT_EQ(update_.etaSeconds(), 6U);
  EXPECT_EQ(update_.errorMessage(), QString());
  EXPECT_EQ(update_.statusMessage(), QStringLiteral("Downloading Nuvel update"));
  // Connected after the first report has been shown, so the lists hold only what follows the gate:
  // verification, installation and restart.
  QStringList states;
  QStringList messages;
  QObject::connect(&update_, &models::AppUpdateModel::statusMessageChanged, [&] {
    // Reading the state inside the message signal also fixes the order of the two: the state must
    // already be new when its message appears.
    states << update_.state();
    messages << update_.statusMessage();
  });
  QSignalSpy shutdown(controller_.get(), &AppController::shutdownReady);
  gate->open();
  // A verified download goes on to the installer at once: the runtime is stopped, the installer started,
  // and the program told to quit.
  ASSERT_TRUE(process_events_until([&] { return shutdown.count() == 1; }));
  EXPECT_EQ(messages, (QStringList{QStringLiteral("Update verified"),
                                   QStringLiteral("Installing update; Nuvel will restart automatically"),
                                   QStringLiteral("Restarting Nuvel")}));
  EXPECT_EQ(states, (QStringList{QStringLiteral("ready"), QStringLiteral("installing"),
                                 QStringLiteral("installing")}));
  EXPECT_EQ(update_.availableVersion(), QStringLiteral("2.1.0"));
  // The last report said 512; the completion raises it to the full 2048.
  EXPECT_EQ(update_.downloadedBytes(), 2048U);
  EXPECT_EQ(update_.totalBytes(), 2048U);
  EXPECT_EQ(operations().copy_of(&Ops::installer_starts), 1);
  EXPECT_EQ(installed_.fakes.runtime->lifecycle_calls_made(),
            std::vector<std::string>{"stop_runtime_on_exit"});
  EXPECT_FALSE(running(Drive::app_update));
}

// Two rows break the hand-over at different steps: the runtime's stop, and the start of the
// installer.
TEST_F(CommandsTest, AnInstallerThatCannotStartLeavesTheProgramRunningWithTheReason) {
  operations().update_answer = [](SyncMode) -> Result<AppUpdateSummary> {
    return AppUpdateSummary{"2.0.0", "2.1.0", 2048, true};
  };
  QSignalSpy shutdown(controller_.get(), &AppController::shutdownReady);
  // A failed stop must keep the installer from being tried at all, hence 0 starts; in the second
  // row it is tried once and fails.
  const struct {
    const char* name;
    std::optional<std::string> stop_failure;
    std::optional<std::string> installer_failure;
    int installer_starts;
  } cases[] = {
      {"the runtime does not stop", "RUNTIME_INTERNAL_ERROR: could not stop", std::nullopt, 0},
      {"the installer is gone", std::nullopt, "open /x/Nuvel-update-2.1.0.run: No such file or directory", 1},
  };
  // The fake's counter runs on across the rows, so the expected number is summed: 0 after the
  // first row, 1 after the second.
  int starts = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Jobs read these fields on other threads, so they are changed under the fake's mutex. Both
      // are written in each row, which also clears the failure of the row before.
      std::lock_guard lock(installed_.fakes.runtime->mutex);
      installed_.fakes.runtime->lifecycle_failure = c.stop_failure;
    }
    {
      std::lock_guard lock(operations().mutex);
      operations().installer_failure = c.installer_failure;
    }
    controller_->downloadAppUpdate();
    // Both conditions are needed: the state alone can show before the drive has ended, and the
    // next row's download would then be ignored.
    ASSERT_TRUE(process_events_until(
        [&] { return update_.state() == QStringLiteral("error") && !running(Drive::app_update); }));
    EXPECT_EQ(update_.statusMessage(), QStringLiteral("Nuvel could not install the update"));
    EXPECT_EQ(update_.errorMessage(),
              QString::fromStdString(c.stop_failure ? *c.stop_failure : *c.installer_failure));
    EXPECT_EQ(update_.availableVersion(), QStringLiteral("2.1.0"));
    starts += c.installer_starts;
    EXPECT_EQ(operations().copy_of(&Ops::installer_starts), starts);
  }
  // No failed row may tell the program to quit.
  EXPECT_EQ(shutdown.count(), 0);
}

// A failed check reads as unavailable, never as an up-to-date program, and must not stop the start-up flow,
// which goes on from "unavailable" as from "current" (an offline start would otherwise wait on "Checking
// required files" for ever).
TEST_F(CommandsTest, AFailedUpdateCheckReadsAsUnavailableWithTheReasonInItsStatus) {
  operations().update_answer = [](SyncMode) -> Result<AppUpdateSummary> {
    return fail("download update feed: HTTP status 503 Service Unavailable");
  };
  controller_->checkAppUpdate();
  ASSERT_TRUE(process_events_until([&] { return !running(Drive::app_update); }));
  ASSERT_TRUE(process_events_until([&] { return update_.state() == QStringLiteral("unavailable"); }));
  // The reason goes into the status text, after a fixed beginning, and the error message stays
  // empty; a failed download does the opposite.
  EXPECT_EQ(
      update_.statusMessage(),
      QStringLiteral("Update check unavailable: download update feed: HTTP status 503 Service Unavailable"));
  EXPECT_EQ(update_.errorMessage(), QString());
  EXPECT_EQ(update_.availableVersion(), QString());
  EXPECT_EQ(update_.totalBytes(), 0U);
  EXPECT_EQ(operations().copy_of(&Ops::installer_starts), 0);
}

// Each drive through its commands: while it runs, a start of any of its commands starts nothing, and
// cancelling every operation (as the account's deletion, the program's shutdown and the installer's
// hand-over do) leaves it running; once its end is shown, the next start runs again.
TEST_F(CommandsTest, ADriveRunsOnceAtATimeAndOutlivesTheCancellationOfEveryOperation) {
  using Command = void (AppController::*)();
  // One row for each drive, with its commands and a way to count the jobs it has started. The
  // starting command is listed twice, so it is also tried again while its own run is going on.
  const struct {
    const char* name;
    Drive drive;
    std::vector<Command> commands;  // the first starts it
    std::function<std::size_t(Ops&)> runs;
  } cases[] = {
      {"required files",
       Drive::content,
       {&AppController::checkContent, &AppController::checkContent, &AppController::downloadContent,
        &AppController::retryContent},
       [](Ops& ops) { return ops.copy_of(&Ops::content_modes).size(); }},
      {"application update",
       Drive::app_update,
       {&AppController::checkAppUpdate, &AppController::checkAppUpdate, &AppController::downloadAppUpdate,
        &AppController::retryAppUpdate},
       [](Ops& ops) { return ops.copy_of(&Ops::update_runs).size(); }},
      {"character names",
       Drive::character_names,
       {&AppController::refreshCharacterNames, &AppController::refreshCharacterNames},
       [](Ops& ops) { return static_cast<std::size_t>(ops.copy_of(&Ops::name_fetches)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new gate for each row, since the previous one has been opened and would no longer hold a
    // job.
    auto gate = std::make_shared<Gate>();
    {
      std::lock_guard lock(operations().mutex);
      operations().content_answer = [gate](SyncMode) -> Result<ContentSyncOutcome> {
        gate->wait();
        return ContentSyncOutcome{{3, 1, 4096, false}, false};
      };
      operations().update_answer = [gate](SyncMode) -> Result<AppUpdateSummary> {
        gate->wait();
        return AppUpdateSummary{"2.0.0", "", 0, false};
      };
    }
    // Lets through as many name fetches as have already been made, so the next one is held. The
    // names use this limit where the other two drives use the gate.
    operations().let_name_fetches_through(operations().copy_of(&Ops::name_fetches));
    // Counts are compared with this starting value and not with fixed numbers, as the fake keeps
    // counting across rows.
    const std::size_t before = c.runs(operations());
    (controller_.get()->*c.commands.front())();
    // Waits until the job has really begun; cancelling earlier would not show that a running drive
    // survives.
    ASSERT_TRUE(process_events_until([&] { return c.runs(operations()) == before + 1; }));
    app_controller::cancel_all_operations(*controller_);
    // Skips the first entry, which started the run, and tries the rest against it.
    for (auto command = c.commands.begin() + 1; command != c.commands.end(); ++command)
      (controller_.get()->*(*command))();
    EXPECT_TRUE(running(c.drive));
    gate->open();
    // Lifts the limit for good, so the second run below is not held either.
    operations().let_name_fetches_through(std::nullopt);
    ASSERT_TRUE(process_events_until([&] { return !running(c.drive); }));
    // Checked after the drive has ended, so a repeated command that had been queued and not
    // dropped would be noticed too.
    EXPECT_EQ(c.runs(operations()), before + 1) << "a start while it ran started nothing";
    for (Drive other : kAllDrives) EXPECT_FALSE(running(other));

    (controller_.get()->*c.commands.front())();
    // Everything is open by now, so this run ends by itself; a total of before + 2 shows that the
    // drive can start again.
    ASSERT_TRUE(process_events_until([&] { return !running(c.drive); }));
    EXPECT_EQ(c.runs(operations()), before + 2);
  }
  EXPECT_TRUE(controller_->state().operations.in_flight.empty());
}

// A drive is the controller's own: another controller's fetch of the names, still running, holds nothing
// back.
TEST_F(CommandsTest, CharacterNamesOfOneControllerWaitForNoOtherController) {
  // A limit of 0 holds every fetch, so the other controller's is sure to be running when this one
  // asks.
  operations().let_name_fetches_through(0);
  AppController other;
  other.refreshCharacterNames();
  ASSERT_TRUE(process_events_until([&] { return operations().copy_of(&Ops::name_fetches) == 1; }));
  controller_->refreshCharacterNames();
  // Kept in a variable and not asserted here, because an early return would leave the held fetches
  // waiting; they are released first and judged after.
  const bool fetched = process_events_until([&] { return operations().copy_of(&Ops::name_fetches) == 2; });
  operations().let_name_fetches_through(std::nullopt);
  EXPECT_TRUE(fetched);
  // Both controllers must see their own drive end before either is destroyed.
  EXPECT_TRUE(process_events_until([&] {
    return !running(Drive::character_names) &&
           !other.state().operations.has_in_flight(Drive::character_names);
  }));
}

TEST_F(CommandsTest, CharacterNamesAreFetchedOnceAtATime) {
  // Each fetch waits until the test lets it end, so that no call races one that has just ended.
  operations().let_name_fetches_through(0);
  // Releases the held fetches on every way out, including the early return of a failed ASSERT,
  // which would skip a plain call at the end.
  struct LetAllThrough {
    Ops& ops;
    ~LetAllThrough() { ops.let_name_fetches_through(std::nullopt); }
  } let_all_through{operations()};
  controller_->refreshCharacterNames();
  ASSERT_TRUE(process_events_until([&] { return operations().copy_of(&Ops::name_fetches) == 1; }));
  // While it runs, further calls start nothing.
  controller_->refreshCharacterNames();
  controller_->refreshCharacterNames();
  // Once it has ended, the next call fetches again; that fetch waits, so no later call starts a third.
  operations().let_name_fetches_through(1);
  ASSERT_TRUE(process_events_until([&] {
    // Asks again on each round because the first fetch ends at an unknown moment: calls before
    // that are ignored, and the first one after it starts the second fetch.
    controller_->refreshCharacterNames();
    return operations().copy_of(&Ops::name_fetches) >= 2;
  }));
  // Exactly 2: the second fetch is still held by the limit of 1, so later rounds of the loop could
  // not add a third.
  EXPECT_EQ(operations().copy_of(&Ops::name_fetches), 2);
}

}  // namespace
}  // namespace nuvel::desktop::app_controller
