// The shop and rewards commands through the controller with their real jobs, against the test backend and a
// TLS stand-in for the download host: a purchase reaching the status line, the shop lists and the account
// resources in one completion, the shop's unavailable state, the rewards refresh, the spin and the claim with
// their follow-ups, the verify-e-mail path keeping what the backend gave, and a purchase whose command is
// cancelled after its request left still showing what was bought; and, with the program's own services, a
// purchase still pending while the user signs out and in again: sent once, with its one identifier, and
// ended with the session that sent it.
#include <gmock/gmock.h>

#include <QCoreApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QUrl>
#include <QVariantList>
#include <QVariantMap>
#include <memory>
#include <string>
#include <vector>

#include "bridge/app_controller/operations.hpp"
#include "features/rewards/rewards.hpp"
#include "features/shop/shop_purchases.hpp"
#include "gui_test_application.hpp"
#include "shop_rewards_fixture.hpp"
#include "testing/account_routes.hpp"
#include "testing/build_paths.hpp"
#include "testing/shop_routes.hpp"

namespace nuvel::desktop {
namespace {

using testing::process_events_until;
using ::testing::StartsWith;

// Each case first queues scripted backend replies and catalog answers, then gives the controller a
// command, waits for its jobs, and reads the result back from the status line, the error fields
// and the shop, rewards and account models. Replies have to be queued before the command, since
// the jobs may ask for them as soon as it runs. ShopRewardsJobsTest takes its controller from the
// shared fixture and mostly waits with settle(). PurchaseSessionTest instead creates the
// controller from a QML harness and polls conditions while events are processed, because its
// purchase has to stay open across a change of session.
class ShopRewardsJobsTest : public ShopRewardsFixture {
 protected:
  void SetUp() override {
    ShopRewardsFixture::SetUp();
    start_controller();
  }
  QVariantMap resources() const { return auth_.resources().toMap(); }
};

// One buyShopItem call uses up the whole script: the catalog twice, the purchase POST, the owned
// items and the account resources. The checks after settle() therefore cover the follow-ups as
// well as the purchase.
TEST_F(ShopRewardsJobsTest, APurchaseIsShownWithTheReloadedListsAndResources) {
  catalog_.serve_catalog();  // the purchase's own check
  catalog_.serve_catalog();  // the follow-up refresh
  reply("POST", std::string(nuvel::shop::kBuyItemPath), 200, R"({"num_tokens": 750})");
  reply("GET", std::string(nuvel::shop::kOwnedItemsPath), 200,
        R"([{"amount": 1, "character": "kessa", "shop_item": {"id": 2}}])");
  routes().resources(200, R"({"num_gems": 750, "user_energy": 12})");
  controller_->buyShopItem(2, QStringLiteral("Kessa"));
  // Read before any event is processed, so the command itself sets this text and does not leave it
  // to the job.
  EXPECT_EQ(controller_->status(), QStringLiteral("Purchasing item"));
  ASSERT_TRUE(settle());
  EXPECT_EQ(controller_->status(), QStringLiteral("Item purchased"))
      << controller_->errorMessage().toStdString();
  EXPECT_TRUE(controller_->errorMessage().isEmpty());
  EXPECT_TRUE(shop_.available());
  EXPECT_EQ(shop_.items().toList().size(), 4);
  ASSERT_EQ(shop_.owned().toList().size(), 1);
  // The backend nests the identifier as shop_item.id; the model offers it flat as shopItemId, so
  // {"shop_item": {"id": 2}} is read here as 2.
  EXPECT_EQ(shop_.owned().toList()[0].toMap().value(QStringLiteral("shopItemId")).toLongLong(), 2);
  EXPECT_EQ(resources().value(QStringLiteral("numGems")).toLongLong(), 750);
  // The purchase reply also says 750, so the gems alone would not show where they came from. The
  // energy of 12 stands only in the resources reply and proves that the account was reloaded.
  EXPECT_EQ(resources().value(QStringLiteral("userEnergy")).toLongLong(), 12);
}

TEST_F(ShopRewardsJobsTest, RefusedPurchasesAndAnUnavailableShop) {
  catalog_.serve_catalog();
  controller_->buyShopItem(-1, QString());
  ASSERT_TRUE(settle());
  EXPECT_EQ(controller_->status(), QStringLiteral("Error"));
  EXPECT_EQ(controller_->errorDomain(), QStringLiteral("shop"));
  EXPECT_EQ(controller_->errorMessage(),
            QStringLiteral("This item is only available through the mobile store."));
  // The backend's request list is empty, so item -1 was turned down on the desktop before a
  // purchase could be posted.
  EXPECT_TRUE(backend_->requests().empty());

  // The status code matters as well as the failure: the 503 reappears at the end of the warning
  // text checked below.
  catalog_.serve("{}", 503);
  controller_->refreshShop();
  ASSERT_TRUE(settle());
  EXPECT_EQ(controller_->status(), QStringLiteral("Shop unavailable"));
  EXPECT_TRUE(controller_->errorMessage().isEmpty()) << "an unavailable shop is no error";
  EXPECT_FALSE(shop_.available());
  // An unavailable catalog is kept apart from the session: the shop model still counts the user as
  // signed in.
  EXPECT_TRUE(shop_.signedIn());
  EXPECT_EQ(shop_.warning(),
            QStringLiteral(
                "Shop unavailable. Check your connection and retry. The hosted catalog returned HTTP 503."));

  // The same controller now gets a good catalog, which shows that the unavailable state is left by
  // a plain refresh and that its warning is cleared with it.
  catalog_.serve_catalog();
  reply("GET", std::string(nuvel::shop::kOwnedItemsPath), 200, "[]");
  controller_->refreshShop();
  ASSERT_TRUE(settle());
  EXPECT_EQ(controller_->status(), QStringLiteral("Shop ready"));
  EXPECT_TRUE(shop_.available());
  EXPECT_EQ(shop_.bundles().toList().size(), 1);
  EXPECT_TRUE(shop_.warning().isEmpty());
}

// The steps share one controller and build on each other: the refresh loads day 3 and 1200 gems,
// the claim moves the day to 4, and the spin adds a receipt. The gem counts differ (1200, 1230,
// 1280), so a value left over from an earlier step would fail the next check.
TEST_F(ShopRewardsJobsTest, RewardsRefreshSpinAndClaimWithTheirFollowUps) {
  reply("GET", std::string(nuvel::rewards::kWishStatePath), 200, nuvel::testing::valid_wish_state());
  reply("GET", std::string(nuvel::rewards::kDailyStatePath), 200, nuvel::testing::valid_daily_state(3));
  controller_->refreshRewards();
  ASSERT_TRUE(settle());
  EXPECT_EQ(controller_->status(), QStringLiteral("Rewards ready"))
      << controller_->errorMessage().toStdString();
  EXPECT_TRUE(rewards_.loaded());
  EXPECT_EQ(rewards_.daily().toMap().value(QStringLiteral("availableDay")).toInt(), 3);
  EXPECT_EQ(rewards_.wish().toMap().value(QStringLiteral("gems")).toLongLong(), 1200);

  // The claim is answered with a complete daily state. No other daily reply in this test holds day
  // 4, so the model must take it from this one.
  reply("POST", std::string(nuvel::rewards::kClaimPath), 200, nuvel::testing::valid_daily_state(4));
  routes().resources(200, R"({"num_gems": 1230, "user_energy": 5})");
  controller_->claimDailyReward(3);
  EXPECT_EQ(controller_->status(), QStringLiteral("Claiming reward"));
  ASSERT_TRUE(settle());
  EXPECT_EQ(controller_->status(), QStringLiteral("Daily reward claimed"))
      << controller_->errorMessage().toStdString();
  EXPECT_EQ(rewards_.daily().toMap().value(QStringLiteral("availableDay")).toInt(), 4);
  EXPECT_EQ(resources().value(QStringLiteral("numGems")).toLongLong(), 1230);

  // A spin reply wraps two objects, the new wish state and the receipt of the spin. The receipt's
  // id, spin-9, is looked for later under lastSpin in the wish model.
  const std::string spun = R"({"state": )" + nuvel::testing::valid_wish_state() + R"(, "spin": )" +
                           nuvel::testing::valid_wish_receipt("spin-9") + "}";
  reply("POST", std::string(nuvel::rewards::kSpinPath), 200, spun);
  routes().resources(200, R"({"num_gems": 1280, "user_energy": 5})");
  controller_->spinWish();
  ASSERT_TRUE(settle());
  EXPECT_EQ(controller_->status(), QStringLiteral("Wish granted"))
      << controller_->errorMessage().toStdString();
  EXPECT_EQ(rewards_.wish()
                .toMap()
                .value(QStringLiteral("lastSpin"))
                .toMap()
                .value(QStringLiteral("id"))
                .toString(),
            QStringLiteral("spin-9"));
  EXPECT_EQ(resources().value(QStringLiteral("numGems")).toLongLong(), 1280);

  // A claim the backend refuses is the rewards domain's error; a day outside 0 to 255 never leaves.
  reply("POST", std::string(nuvel::rewards::kClaimPath), 409, R"({"detail": "Already claimed."})");
  // The model already shows day 4, yet day 3 is still sent: the refusal comes from the backend,
  // and the detail of its 409 becomes the error message word for word.
  controller_->claimDailyReward(3);
  ASSERT_TRUE(settle());
  EXPECT_EQ(controller_->status(), QStringLiteral("Error"));
  EXPECT_EQ(controller_->errorDomain(), QStringLiteral("rewards"));
  EXPECT_EQ(controller_->errorMessage(), QStringLiteral("Already claimed."));
}

// The spin succeeds and the resources request after it is refused with the verification code. The
// two outcomes are joined: the status names both, the account state changes, and the receipt from
// the first reply stays.
TEST_F(ShopRewardsJobsTest, TheVerifyEmailPathKeepsWhatTheBackendGave) {
  const std::string spun = R"({"state": )" + nuvel::testing::valid_wish_state() + R"(, "spin": )" +
                           nuvel::testing::valid_wish_receipt("spin-v") + "}";
  reply("POST", std::string(nuvel::rewards::kSpinPath), 200, spun);
  // This reply is a 400, but its code makes it a call to verify the e-mail, so the status is not
  // "Error".
  routes().resources(400, R"({"code": "email_verification_required"})");
  controller_->spinWish();
  ASSERT_TRUE(settle());
  EXPECT_EQ(controller_->status(), QStringLiteral("Wish granted. Verify your email to continue."));
  EXPECT_EQ(auth_.state(), QStringLiteral("verification_required")) << "the stored sign-in state is shown";
  EXPECT_EQ(rewards_.wish()
                .toMap()
                .value(QStringLiteral("lastSpin"))
                .toMap()
                .value(QStringLiteral("id"))
                .toString(),
            QStringLiteral("spin-v"))
      << "the spin the backend made is shown, not dropped";
}

// As with the spin, but here the shop lists have been reloaded by the time the resources request
// is refused, and they have to survive the change of account state.
TEST_F(ShopRewardsJobsTest, TheVerifyEmailPathAfterAPurchaseKeepsTheReloadedShopLists) {
  catalog_.serve_catalog();
  catalog_.serve_catalog();
  reply("POST", std::string(nuvel::shop::kBuyItemPath), 200, R"({"num_tokens": 750})");
  reply("GET", std::string(nuvel::shop::kOwnedItemsPath), 200,
        R"([{"amount": 1, "character": "kessa", "shop_item": {"id": 2}}])");
  routes().resources(400, R"({"code": "email_verification_required"})");
  controller_->buyShopItem(2, QStringLiteral("Kessa"));
  ASSERT_TRUE(settle());
  EXPECT_EQ(controller_->status(), QStringLiteral("Item purchased. Verify your email to continue."));
  EXPECT_EQ(auth_.state(), QStringLiteral("verification_required"));
  EXPECT_TRUE(shop_.available()) << "the shop lists the backend gave stay shown";
  ASSERT_EQ(shop_.owned().toList().size(), 1);
  EXPECT_EQ(shop_.owned().toList()[0].toMap().value(QStringLiteral("shopItemId")).toLongLong(), 2);
}

TEST_F(ShopRewardsJobsTest, APurchaseCancelledAfterItsRequestLeftStillShowsWhatWasBought) {
  catalog_.serve_catalog();
  catalog_.serve_catalog();
  nuvel::testing::ScriptedReply held = nuvel::testing::scripted_reply(200, R"({"num_tokens": 600})");
  // The half second keeps the reply back so that the cancel below can arrive while the purchase is
  // under way. Without the delay the command could be finished before it is cancelled.
  held.delay = std::chrono::milliseconds(500);
  backend_->add_reply("POST", nuvel::shop::kBuyItemPath, held);
  reply("GET", std::string(nuvel::shop::kOwnedItemsPath), 200, R"([{"amount": 1, "shop_item": {"id": 1}}])");
  routes().resources(200, R"({"num_gems": 600, "user_energy": 3})");
  controller_->buyShopItem(1, QString());
  // The purchase request has reached the backend; then the shop domain is cancelled (as a sign-out does).
  ASSERT_TRUE(backend_->wait_for_requests(1, std::chrono::seconds(20)));
  app_controller::cancel_operation(*controller_, app_controller::OperationDomain::shop, false);
  // The domain is free as soon as the cancel returns, although the purchase is still waiting for
  // its reply. Busy flags therefore say nothing about the end of this job, and the test waits for
  // the model data instead.
  EXPECT_FALSE(controller_->shopBusy());
  ASSERT_TRUE(process_events_until([&] { return shop_.owned().toList().size() == 1; }))
      << "the owned items reloaded after the purchase are shown";
  // The resources are waited for on their own, so the test does not depend on their arriving
  // together with the owned items.
  ASSERT_TRUE(
      process_events_until([&] { return resources().value(QStringLiteral("numGems")).toLongLong() == 600; }));
  EXPECT_EQ(controller_->status(), QStringLiteral("Purchasing item"))
      << "the status stays as the cancel left it";
  EXPECT_EQ(backend_->abandoned_replies(), 0u) << "the purchase reply was read, not abandoned";
}

// The controller as QML creates it, with the program's own services (the stored account, the account, shop
// and rewards jobs), against the test backend and the download host's stand-in.
class PurchaseSessionTest : public nuvel::testing::SignedInFixture {
 protected:
  void SetUp() override {
    SignedInFixture::SetUp();
    gui_test_application();
    // The factory is set before the harness is created, because the controller comes into being
    // with that QML tree.
    app_controller::install_services_factory({});
    engine_ = std::make_unique<QQmlEngine>();
    engine_->addImportPath(QStringLiteral("qrc:/qt/qml"));
    QQmlComponent component(engine_.get(),
                            QUrl::fromLocalFile(QString::fromUtf8(nuvel::testing::build_paths::kSourceDir) +
                                                "/apps/desktop/tests/qml/controller_harness.qml"));
    root_.reset(component.create());
    ASSERT_TRUE(root_) << component.errorString().toStdString();
    controller_ = qvariant_cast<app_controller::AppController*>(root_->property("controller"));
    ASSERT_NE(controller_, nullptr);
    // The state is set by hand, without a sign-in request, so the backend's record starts with
    // what the test itself causes.
    controller_->auth()->setState(QStringLiteral("signed_in"));
  }
  // The QML tree goes before the engine that created it. controller_ is a plain pointer read from
  // that tree and must not be used after this.
  void TearDown() override {
    root_.reset();
    engine_.reset();
  }
  // Keeps just the purchase POSTs, in the order the backend recorded them, so that requests for
  // signing in and out or for reloading lists do not disturb the counts.
  std::vector<nuvel::testing::RecordedRequest> purchases() const {
    std::vector<nuvel::testing::RecordedRequest> sent;
    for (auto& request : backend_->requests())
      if (request.method == "POST" && request.target == nuvel::shop::kBuyItemPath) sent.push_back(request);
    return sent;
  }
  nuvel::testing::AccountRoutes routes() { return nuvel::testing::AccountRoutes(*backend_); }

  nuvel::testing::CatalogHost catalog_;
  // Declared before root_, so that even without TearDown the tree would be destroyed first and the
  // engine after it.
  std::unique_ptr<QQmlEngine> engine_;
  std::unique_ptr<QObject> root_;
  app_controller::AppController* controller_ = nullptr;
};

// A gate holds the first purchase open while the user signs out, signs in with another token and
// tries to buy again. After the gate opens, the old reply must leave no trace in the new session,
// and a further purchase must go through under its own key.
TEST_F(PurchaseSessionTest, APurchasePendingOverASignOutAndInIsSentOnceAndEndsWithItsSession) {
  catalog_.serve_catalog();
  auto gate = std::make_shared<nuvel::testing::ReplyGate>();
  nuvel::testing::ScriptedReply held =
      nuvel::testing::scripted_reply(200, R"({"num_tokens": 600})", {{"Content-Type", "application/json"}});
  // A gate is used here and not a delay, because signing out and in takes an unknown time and the
  // reply must not come before the test allows it.
  held.gate = gate;
  backend_->add_reply("POST", nuvel::shop::kBuyItemPath, held);
  controller_->buyShopItem(1, QString());
  ASSERT_TRUE(process_events_until([&] { return purchases().size() == 1; })) << "the purchase was not sent";
  // Copied into a string of its own, since purchases() returns a temporary list. A missing header
  // becomes an empty text and fails the prefix check below.
  const std::string first_key(purchases()[0].header("idempotency-key").value_or(""));
  EXPECT_THAT(first_key, StartsWith("purchase-"));

  // Signed out and in again while the backend still holds the purchase.
  controller_->signOut();
  // Both conditions are needed: the state alone could change while the account job is still busy,
  // and the sign-in follows directly.
  ASSERT_TRUE(process_events_until([&] {
    return controller_->auth()->state() == QStringLiteral("signed_out") && !controller_->authBusy();
  }));
  routes().verified_sign_in("tok-456", "ada@example.test");
  controller_->signIn(QStringLiteral("ada@example.test"), QStringLiteral("secret"));
  ASSERT_TRUE(process_events_until([&] { return controller_->status() == QStringLiteral("Signed in"); }))
      << controller_->errorMessage().toStdString();

  // The same purchase asked for again leaves nothing while the first may still be completing.
  catalog_.serve_catalog();
  catalog_.serve_catalog();
  // The refused command leaves this reply unused; the purchase at the end of the test receives it.
  reply("POST", std::string(nuvel::shop::kBuyItemPath), 200, R"({"num_tokens": 500})");
  controller_->buyShopItem(1, QString());
  // Checked without processing events in between, so the refusal is made inside the command and no
  // job is started for it.
  EXPECT_EQ(controller_->status(), QStringLiteral("Purchase not completed"));
  EXPECT_EQ(controller_->errorDomain(), QStringLiteral("shop"));
  EXPECT_EQ(controller_->errorMessage(),
            QStringLiteral("An earlier purchase is still being completed. Try again in a moment."));
  EXPECT_FALSE(controller_->shopBusy());

  // The first purchase's reply comes after its session ended: it is read, and nothing of it is reloaded for
  // the new session or shown there.
  const std::size_t requests_before = backend_->requests().size();
  gate->open();
  ASSERT_TRUE(process_events_until([&] { return !controller_->state().purchase_unresolved->load(); }));
  // One more round of events lets updates already queued for this thread run, so that the empty
  // models below are not merely models that have yet to be filled.
  QCoreApplication::processEvents();
  EXPECT_EQ(backend_->abandoned_replies(), 0u) << "the reply was read";
  EXPECT_EQ(backend_->requests().size(), requests_before) << "nothing was reloaded for the new session";
  EXPECT_TRUE(controller_->shop()->owned().toList().isEmpty());
  EXPECT_TRUE(controller_->auth()->resources().toMap().isEmpty());
  EXPECT_EQ(purchases().size(), 1u);

  // Now a purchase of the new session goes out, with an identifier of its own and the new session's token.
  reply("GET", std::string(nuvel::shop::kOwnedItemsPath), 200, R"([{"amount": 1, "shop_item": {"id": 1}}])");
  routes().resources(200, R"({"num_gems": 500, "user_energy": 3})");
  controller_->buyShopItem(1, QString());
  // Waits for the whole operation and not just the POST, so the reloaded lists are in place when
  // they are checked.
  ASSERT_TRUE(process_events_until([&] { return controller_->state().operations.in_flight.empty(); }));
  EXPECT_EQ(controller_->status(), QStringLiteral("Item purchased"))
      << controller_->errorMessage().toStdString();
  ASSERT_EQ(purchases().size(), 2u);
  // The token belongs to the second sign-in, which shows that the purchase does not carry
  // credentials from the session that ended.
  EXPECT_EQ(purchases()[1].header("authorization"), "Token tok-456");
  const std::string second_key(purchases()[1].header("idempotency-key").value_or(""));
  EXPECT_THAT(second_key, StartsWith("purchase-"));
  // A new purchase needs a new key. With the old one, two separate purchases could not be told
  // apart by their identifiers.
  EXPECT_NE(second_key, first_key);
  EXPECT_EQ(controller_->shop()->owned().toList().size(), 1);
}

}  // namespace
}  // namespace nuvel::desktop
