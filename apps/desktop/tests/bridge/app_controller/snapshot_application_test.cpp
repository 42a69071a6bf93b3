// A snapshot reaching the models: what each part sets, the defaults of missing or mistyped members, the
// signed-out cascade, the placement's integer rules, the status and the error texts, and the order of the
// change signals QML sees.
#include "bridge/app_controller/snapshot_application.hpp"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QVariantList>
#include <QVariantMap>
#include <limits>

#include "bridge/app_controller/app_controller.hpp"
#include "bridge/app_controller/app_controller_state.hpp"
#include "bridge/app_controller/operations.hpp"
#include "doubles/desktop/bridge/app_controller/fake_services.hpp"
#include "gui_test_application.hpp"
#include "signal_recorder.hpp"

namespace nuvel::desktop::app_controller {
namespace {

using testing::InstalledFakes;
using testing::SignalRecorder;

// Takes the value without a check, so it is meant only for the valid JSON literals written in this
// file.
json::Value parsed(std::string_view text) { return json::parse(text).value(); }
using testing::accept_job;

// The models are plain members and the controller is given only their addresses. Each test starts
// with a fresh set, so revisions and signals count from the beginning.
class SnapshotApplicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gui_test_application();
    controller_.setAuth(&auth_);
    controller_.setSettings(&settings_);
    controller_.setShop(&shop_);
    controller_.setRewards(&rewards_);
    controller_.setChat(&chat_);
    controller_.setOverlayPlacement(&placement_);
    controller_.setCharacters(&characters_);
  }
  // Puts a domain in flight with an empty job, so that a test can see whether a snapshot ends it.
  // The result is ignored, so a domain that is already busy would simply stay as it is.
  void start(OperationDomain domain) {
    run_tracked_command(
        controller_, domain, QStringLiteral("Working"),
        [](TrackedJobContext) { return tasks::DesktopJob([] {}); }, accept_job);
  }
  bool in_flight(OperationDomain domain) { return controller_.state().operations.has_in_flight(domain); }

  // Declared first, so the fakes are in place before the controller is built and are still there
  // while it is destroyed.
  InstalledFakes installed_;
  models::AuthModel auth_;
  models::SettingsModel settings_;
  models::ShopModel shop_;
  models::RewardsModel rewards_;
  models::ChatModel chat_;
  models::OverlayPlacementModel placement_;
  models::CharactersModel characters_;
  // Declared last and so destroyed first, while the models it was given still exist.
  AppController controller_;
};

TEST_F(SnapshotApplicationTest, AnEmptySettingsObjectGivesTheDefaultsInOrderWithTheRevisionLast) {
  SignalRecorder recorder;
  recorder.watch(&settings_);
  recorder.watch(&controller_);
  controller_.setErrorMessage(QStringLiteral("old"));
  controller_.setErrorDomain(QStringLiteral("settings"));
  // The returned list is dropped on purpose: taking it empties the recorder, so the signals of the
  // two setters above do not mix with those of the snapshot.
  recorder.take();

  tasks::DesktopSnapshot snapshot;
  snapshot.settings = parsed(R"({"schemaVersion": 1, "settings": {}})");
  apply_snapshot(controller_, snapshot, OperationDomain::settings);

  EXPECT_EQ(settings_.language(), QString());
  EXPECT_EQ(settings_.micMode(), QString());
  EXPECT_EQ(settings_.micDevice(), QString());
  EXPECT_EQ(settings_.appearance(), QStringLiteral("system"));
  EXPECT_EQ(settings_.screenLayout(), QStringLiteral("companion_focus"));
  EXPECT_EQ(settings_.layoutByCharacterJson(), QStringLiteral("{}"));
  // An exact comparison is right here, as the default is set and not calculated.
  EXPECT_EQ(settings_.splitRatio(), 0.52);
  EXPECT_FALSE(settings_.skipAllPermissions());
  EXPECT_FALSE(settings_.openMicConsentAccepted());
  EXPECT_FALSE(settings_.startOverlayOnOpen());
  EXPECT_FALSE(settings_.onboardingLayoutComplete());
  EXPECT_TRUE(settings_.rememberLayoutPerCharacter());
  EXPECT_TRUE(settings_.openWithSelectedLayout());
  EXPECT_TRUE(settings_.showCharacterControls());
  EXPECT_EQ(settings_.revision(), 1U);
  EXPECT_EQ(controller_.status(), QStringLiteral("Complete"));
  // Only a value that changes emits, so the list holds the members in which a fresh model differs
  // from these defaults. The split ratio, the layout and the flags are set to what they already
  // were and stay silent. Because the revision comes after the other settings, whoever listens to
  // it alone reads a complete set.
  EXPECT_EQ(recorder.take(), (QStringList{
                                 "SettingsModel.languageChanged",
                                 "SettingsModel.micModeChanged",
                                 "SettingsModel.micDeviceChanged",
                                 "SettingsModel.speakerDeviceChanged",
                                 "SettingsModel.visionModeChanged",
                                 "SettingsModel.physicsQualityChanged",
                                 "SettingsModel.appearanceChanged",
                                 "SettingsModel.revisionChanged",
                                 "AppController.statusChanged",
                                 "AppController.errorMessageChanged",
                                 "AppController.errorDomainChanged",
                             }));

  // The same snapshot again: only the revision moves.
  apply_snapshot(controller_, snapshot, OperationDomain::settings);
  // The status is already "Complete" and the error already empty, so the controller has nothing to
  // announce either.
  EXPECT_EQ(recorder.take(), QStringList{"SettingsModel.revisionChanged"});
  EXPECT_EQ(settings_.revision(), 2U);
}

TEST_F(SnapshotApplicationTest, SettingsMembersOfTheWrongTypeFallBackToTheirDefaults) {
  struct Case {
    const char* settings;
    double split_ratio;
    bool skip_all_permissions;
    QString layout_json;
    QString appearance;
  };
  // A whole number is accepted for the ratio, so 1 gives 1.0, but the text "0.4" is not converted
  // and gives 0.52. "yes" is no boolean. The layout object is written back with its keys sorted,
  // amy before zed, while an array in its place becomes "{}".
  const Case cases[] = {
      {R"({"splitRatio": 1})", 1.0, false, "{}", "system"},
      {R"({"splitRatio": "0.4"})", 0.52, false, "{}", "system"},
      {R"({"skipAllPermissions": "yes"})", 0.52, false, "{}", "system"},
      {R"({"skipAllPermissions": true, "appearance": "light"})", 0.52, true, "{}", "light"},
      {R"({"layoutByCharacter": {"zed": "split_chat_left", "amy": "companion_focus"}})", 0.52, false,
       R"({"amy":"companion_focus","zed":"split_chat_left"})", "system"},
      {R"({"layoutByCharacter": ["amy"], "appearance": 3})", 0.52, false, "{}", "system"},
  };
  // All rows go through the same model, so they also show that a missing member is reset and not
  // kept: the fourth row sets the permission flag and "light", and the fifth must return both to
  // their defaults.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    tasks::DesktopSnapshot snapshot;
    snapshot.settings = json::Value(json::Object{{"settings", parsed(c.settings)}});
    apply_snapshot(controller_, snapshot, OperationDomain::settings);
    EXPECT_EQ(settings_.splitRatio(), c.split_ratio);
    EXPECT_EQ(settings_.skipAllPermissions(), c.skip_all_permissions);
    EXPECT_EQ(settings_.layoutByCharacterJson(), c.layout_json);
    EXPECT_EQ(settings_.appearance(), c.appearance);
  }
  // A part without the member "settings" is applied with the defaults, not skipped.
  const quint32 revision = settings_.revision();
  tasks::DesktopSnapshot missing;
  missing.settings = parsed(R"({"schemaVersion": 1})");
  apply_snapshot(controller_, missing, OperationDomain::settings);
  // The revision is the proof that the part was applied, because the other values were at their
  // defaults already.
  EXPECT_EQ(settings_.revision(), revision + 1);
}

TEST_F(SnapshotApplicationTest, ASignedOutAuthPartEndsTheSessionAndClearsWhatBelongedToTheAccount) {
  auth_.setResources(QVariantMap{{"numGems", 3}});
  rewards_.setLoaded(true);
  rewards_.setWish(QVariantMap{{"gems", 1}});
  rewards_.setDaily(QVariantMap{{"gems", 1}});
  chat_.setHistory(QVariantMap{{"user", QVariantList{QVariantMap{{"text", "hi"}}}}});
  shop_.setOwned(QVariantList{QVariantMap{{"shopItemId", 4}}});
  // Five domains that belong to the account, and settings as the counterexample that must keep
  // running.
  for (OperationDomain domain :
       {OperationDomain::chat, OperationDomain::tts, OperationDomain::shop, OperationDomain::rewards,
        OperationDomain::resources, OperationDomain::settings}) {
    start(domain);
  }
  // Attached only after the models were filled and the domains started, so the list below holds
  // nothing but the snapshot's own signals.
  SignalRecorder recorder;
  for (QObject* object : std::initializer_list<QObject*>{&controller_, &auth_, &rewards_, &chat_, &shop_}) {
    recorder.watch(object);
  }

  tasks::DesktopSnapshot snapshot;
  // The state is not literally "signed_out": waiting for verification counts as having no session
  // too, and sets off the same clearing.
  snapshot.auth = parsed(R"({"state": "verification_required", "email": "a@example.com",
                            "verification": {"challenge_id": "c1"}, "backendBaseUrl": "http://b"})");
  snapshot.status = "Verify your email";
  apply_snapshot(controller_, snapshot, OperationDomain::auth);

  for (OperationDomain domain : {OperationDomain::chat, OperationDomain::tts, OperationDomain::shop,
                                 OperationDomain::rewards, OperationDomain::resources}) {
    EXPECT_FALSE(in_flight(domain)) << error_domain_text(domain);
  }
  EXPECT_TRUE(in_flight(OperationDomain::settings));
  EXPECT_EQ(installed_.fakes.voice->stops, 1);
  EXPECT_EQ(auth_.state(), QStringLiteral("verification_required"));
  EXPECT_EQ(auth_.verification(), QVariant(QVariantMap{{"challenge_id", "c1"}}));
  EXPECT_EQ(auth_.resources(), QVariant(QVariantMap()));
  EXPECT_FALSE(rewards_.loaded());
  EXPECT_EQ(rewards_.wish(), QVariant(QVariantMap()));
  // Cleared history is not an empty map but one with two empty lists, so both keys can still be
  // read.
  EXPECT_EQ(chat_.history(), QVariant(QVariantMap{{"user", QVariantList()}, {"companion", QVariantList()}}));
  EXPECT_EQ(shop_.owned(), QVariant(QVariantList()));
  EXPECT_EQ(controller_.status(), QStringLiteral("Verify your email"));
  // Chat and shop are cleared before stateChanged, so a listener to the state finds them empty
  // already. The rewards follow only after the auth members, so the same listener would still see
  // the old ones. The status comes last, and the error signals are missing because there was no
  // error to clear.
  EXPECT_EQ(recorder.take(), (QStringList{
                                 "AuthModel.resourcesChanged",
                                 "AppController.chatBusyChanged",
                                 "AppController.shopBusyChanged",
                                 "ChatModel.historyChanged",
                                 "ShopModel.ownedChanged",
                                 "AuthModel.stateChanged",
                                 "AuthModel.emailChanged",
                                 "AuthModel.verificationChanged",
                                 "AuthModel.backendBaseUrlChanged",
                                 "AppController.rewardsBusyChanged",
                                 "RewardsModel.loadedChanged",
                                 "RewardsModel.wishChanged",
                                 "RewardsModel.dailyChanged",
                                 "AppController.statusChanged",
                             }));

  // A verification failure keeps the challenge; the next part without one sets it again.
  tasks::DesktopSnapshot failure;
  // This part has an error but no "verification" member, and that combination leaves the stored
  // challenge in place. The signed-out part further down has neither member, and both values
  // become empty maps.
  failure.auth = parsed(R"({"state": "verification_required", "verificationError": {"code": "bad"}})");
  apply_snapshot(controller_, failure, OperationDomain::auth);
  EXPECT_EQ(auth_.verification(), QVariant(QVariantMap{{"challenge_id", "c1"}}));
  EXPECT_EQ(auth_.verificationError(), QVariant(QVariantMap{{"code", "bad"}}));
  tasks::DesktopSnapshot cleared;
  cleared.auth = parsed(R"({"state": "signed_out"})");
  apply_snapshot(controller_, cleared, OperationDomain::auth);
  EXPECT_EQ(auth_.verification(), QVariant(QVariantMap()));
  EXPECT_EQ(auth_.verificationError(), QVariant(QVariantMap()));
}

// The counterpart of the test above: a cached session must not stop the voice, drop the rewards or
// end the chat.
TEST_F(SnapshotApplicationTest, AnOfflineSessionCountsAsSignedIn) {
  rewards_.setLoaded(true);
  start(OperationDomain::rewards);
  start(OperationDomain::resources);
  start(OperationDomain::chat);
  tasks::DesktopSnapshot snapshot;
  snapshot.auth = parsed(R"({"state": "cached_offline"})");
  snapshot.account_resources = parsed(R"({"numGems": 5, "userEnergy": null})");
  apply_snapshot(controller_, snapshot, OperationDomain::auth);
  // Of the three domains started, only this one leaves the book; the snapshot brings account
  // resources of its own.
  EXPECT_FALSE(in_flight(OperationDomain::resources));
  EXPECT_TRUE(in_flight(OperationDomain::rewards));
  EXPECT_TRUE(in_flight(OperationDomain::chat));
  EXPECT_TRUE(rewards_.loaded());
  EXPECT_EQ(installed_.fakes.voice->stops, 0);
  // A JSON null keeps its key and becomes an invalid QVariant, so "known to be empty" stays
  // distinct from "not sent". Whole numbers arrive as 64-bit integers.
  EXPECT_EQ(auth_.resources(), QVariant(QVariantMap{{"numGems", 5LL}, {"userEnergy", QVariant()}}));
}

TEST_F(SnapshotApplicationTest, PlacementIntegersAreClampedByTheirRules) {
  struct Case {
    const char* part;
    qint32 x;
    quint32 width;
    double scale;
  };
  // Large integers are cut to their low 32 bits: 4294967297 is 2^32 + 1 and gives the width 1,
  // while 4294967295 read as a signed x gives -1. A negative width becomes 0 and does not wrap.
  // Numbers written with a fraction, even 2.0, and texts count as missing. 18446744073709551615
  // does not fit a signed 64-bit integer and gives 0, where cutting it would have given -1.
  const Case cases[] = {
      {R"({"x": -20, "width": 300, "characterScale": 1.5})", -20, 300, 1.5},
      {R"({"x": 1.5, "width": -5})", 0, 0, 1.0},
      {R"({"x": "3", "width": 4294967297})", 0, 1, 1.0},
      {R"({"x": 4294967295, "width": 2.0, "characterScale": "big"})", -1, 0, 1.0},
      {R"({"x": 18446744073709551615})", 0, 0, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.part);
    tasks::DesktopSnapshot snapshot;
    snapshot.overlay_placement = parsed(c.part);
    apply_snapshot(controller_, snapshot, OperationDomain::auth);
    EXPECT_EQ(placement_.x(), c.x);
    EXPECT_EQ(placement_.width(), c.width);
    EXPECT_EQ(placement_.characterScale(), c.scale);
    // No row sends this member, so its default must hold whatever the others contain.
    EXPECT_EQ(placement_.devicePixelRatio(), 1.0);
  }
}

TEST_F(SnapshotApplicationTest, StatusOverrideWarningAndTheAccountResourcesDomain) {
  tasks::DesktopSnapshot warned;
  warned.status = "Signed in";
  // Both texts are set, to show that the override wins over the ordinary status.
  warned.status_override = "Ready to quit";
  warned.error = "Could not load owned items: offline";
  apply_snapshot(controller_, warned, OperationDomain::shop);
  EXPECT_EQ(controller_.status(), QStringLiteral("Ready to quit"));
  // The domain is not part of the snapshot; it is the one passed to apply_snapshot. A snapshot can
  // thus carry good data and a warning together.
  EXPECT_EQ(controller_.errorDomain(), QStringLiteral("shop"));
  EXPECT_EQ(controller_.errorMessage(), QStringLiteral("Could not load owned items: offline"));

  tasks::DesktopSnapshot resources;
  resources.account_resources = parsed(R"({"numGems": 1})");
  // Set on purpose in a snapshot of the resources domain, which must ignore it. Such a snapshot
  // updates the resources only: the status, the error and the shutdown signal stay untouched, so a
  // refresh in the background cannot wipe a warning the user is reading.
  resources.shutdown_ready = true;
  QSignalSpy shutdown(&controller_, &AppController::shutdownReady);
  apply_snapshot(controller_, resources, OperationDomain::resources);
  EXPECT_EQ(controller_.status(), QStringLiteral("Ready to quit"));
  EXPECT_EQ(controller_.errorMessage(), QStringLiteral("Could not load owned items: offline"));
  EXPECT_EQ(shutdown.count(), 0);

  tasks::DesktopSnapshot done;
  done.shutdown_ready = true;
  // The same flag in another domain does emit. With no status of its own the snapshot falls back
  // to "Complete", and with no error it clears the shop's warning. The spy has watched since
  // before the resources snapshot, so a count of 1 covers both.
  apply_snapshot(controller_, done, OperationDomain::runtime);
  EXPECT_EQ(controller_.status(), QStringLiteral("Complete"));
  EXPECT_EQ(controller_.errorMessage(), QString());
  EXPECT_EQ(shutdown.count(), 1);
}

TEST_F(SnapshotApplicationTest, ChatRepliesCharactersAndTheirDisplayNames) {
  // Only amy has a name in the store. It must win over the name in her entry, while bo, who is not
  // in the store, keeps the one from his entry.
  installed_.fakes.store->names["amy"] = "Amy Moon";
  tasks::DesktopSnapshot snapshot;
  snapshot.chat_reply = parsed(R"({"answer": "Hello", "ttsUrl": null})");
  records::CharacterEntry amy;
  amy.id = "amy";
  amy.name = "amy-fallback";
  records::CharacterEntry bo;
  bo.id = "bo";
  bo.name = "Bo";
  snapshot.characters = std::vector<records::CharacterEntry>{amy, bo};
  snapshot.active_character = "amy";
  QSignalSpy reply(&controller_, &AppController::chatResponseReady);
  apply_snapshot(controller_, snapshot, OperationDomain::chat);
  EXPECT_EQ(chat_.answer(), QStringLiteral("Hello"));
  // A null address becomes an empty string, so a reply without speech needs no special case in the
  // reader.
  EXPECT_EQ(chat_.ttsUrl(), QString());
  EXPECT_EQ(reply.count(), 1);
  const QVariantList items = characters_.items().toList();
  ASSERT_EQ(items.size(), 2);
  EXPECT_EQ(items[0].toMap().value("name"), QStringLiteral("Amy Moon"));
  EXPECT_EQ(items[1].toMap().value("name"), QStringLiteral("Bo"));
  EXPECT_EQ(controller_.activeCharacter(), QStringLiteral("amy"));

  // Without a chat model the signal still comes.
  controller_.setChat(nullptr);
  // The whole snapshot is applied again, and the count goes from 1 to 2 although there is no model
  // left to take the answer.
  apply_snapshot(controller_, snapshot, OperationDomain::chat);
  EXPECT_EQ(reply.count(), 2);
}

}  // namespace
}  // namespace nuvel::desktop::app_controller
