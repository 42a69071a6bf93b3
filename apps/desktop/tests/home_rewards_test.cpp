// The home lobby and the reward dialogs driven through the window with the real controller, its rewards jobs
// and the test backend: the first-week gifts on the third day claimed through the dialog, and a wish whose
// reply failed although the backend recorded it, found again by "Check wish status".
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMouseEvent>
#include <QPointF>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QString>
#include <QTest>
#include <QUrl>
#include <memory>
#include <string>

#include "bridge/features/shop/shop_rewards_fixture.hpp"
#include "features/rewards/rewards.hpp"
#include "gui_test_application.hpp"
#include "testing/account_routes.hpp"
#include "testing/build_paths.hpp"
#include "testing/shop_routes.hpp"
#include "window_events.hpp"

namespace nuvel::desktop {
namespace {

using testing::process_events_until;

// The backend's wish state with `claims` free wishes and the given last receipt.
std::string wish_state(unsigned claims, std::string_view last_spin = "null") {
  std::string state = nuvel::testing::valid_wish_state(last_spin);
  const std::string one = R"("available_claims": 1)";
  state.replace(state.find(one), one.size(), R"("available_claims": )" + std::to_string(claims));
  return state;
}

// The first-week state after the claim of `claimed`: the days up to it claimed, none offered.
std::string daily_after_claiming(unsigned claimed) {
  std::string days;
  for (unsigned day = 1; day <= 7; ++day) {
    if (!days.empty()) days += ",";
    days += R"({"number": )" + std::to_string(day) + R"(, "status": ")" +
            (day <= claimed ? "claimed" : "locked") + R"(", "items": [{"kind": "gems", "amount": )" +
            std::to_string(day * 10) + "}]}";
  }
  return R"({"complete": false, "days": [)" + days +
         R"(], "gems": 330, "available_day": null, "next_claim_at": "2026-12-16T00:00:00Z"})";
}

class HomeRewardsTest : public ShopRewardsFixture {
 protected:
  void SetUp() override {
    ShopRewardsFixture::SetUp();
    start_controller();
    engine_ = std::make_unique<QQmlEngine>();
    engine_->addImportPath(QStringLiteral("qrc:/qt/qml"));
  }
  void TearDown() override {
    window_.reset();
    engine_.reset();
    ShopRewardsFixture::TearDown();
  }

  // Opens the harness window; the panel asks for the rewards as soon as it is made.
  bool open_window() {
    QQmlComponent component(engine_.get(),
                            QUrl::fromLocalFile(QString::fromUtf8(nuvel::testing::build_paths::kSourceDir) +
                                                "/apps/desktop/tests/qml/home_rewards_harness.qml"));
    window_.reset(qobject_cast<QQuickWindow*>(component.createWithInitialProperties(
        {{QStringLiteral("controller"), QVariant::fromValue(controller_.get())}})));
    EXPECT_TRUE(window_) << component.errorString().toStdString();
    if (!window_) return false;
    return QTest::qWaitForWindowExposed(window_.get());
  }
  // A depth-first search of the visual tree: the items a repeater makes are its parent's visual children,
  // not its object children.
  static QQuickItem* find_item(QQuickItem* root, const QString& name) {
    if (!root) return nullptr;
    if (root->objectName() == name) return root;
    for (QQuickItem* child : root->childItems()) {
      if (QQuickItem* found = find_item(child, name)) return found;
    }
    return nullptr;
  }
  QQuickItem* item(const char* name) const {
    // The window's content item is the scene's root; the popup overlay, which holds the open dialogs, is
    // one of its children.
    const QString object_name = QString::fromLatin1(name);
    QQuickItem* found = find_item(window_->contentItem(), object_name);
    if (!found) found = window_->findChild<QQuickItem*>(object_name);
    EXPECT_NE(found, nullptr) << name;
    return found;
  }
  QString text_of(const char* name) const {
    QQuickItem* found = item(name);
    return found ? found->property("text").toString() : QString();
  }
  bool visible(const char* name) const {
    QQuickItem* found = item(name);
    return found && found->isVisible();
  }
  // A press and a release at the item's centre.
  void click(const char* name) {
    QQuickItem* found = item(name);
    ASSERT_NE(found, nullptr);
    testing::send_mouse_click(*window_, found->mapToScene(QPointF(found->width() / 2, found->height() / 2)));
  }
  bool wait_for_text(const char* name, const QString& text) {
    return process_events_until([&] { return text_of(name) == text; });
  }
  std::unique_ptr<QQmlEngine> engine_;
  std::unique_ptr<QQuickWindow> window_;
};

TEST_F(HomeRewardsTest, TheThirdDayIsClaimedThroughTheDialog) {
  reply("GET", std::string(nuvel::rewards::kWishStatePath), 200, wish_state(0));
  reply("GET", std::string(nuvel::rewards::kDailyStatePath), 200, nuvel::testing::valid_daily_state(3));
  ASSERT_TRUE(open_window());
  ASSERT_TRUE(process_events_until([&] { return rewards_.loaded(); }))
      << controller_->errorMessage().toStdString();
  ASSERT_TRUE(settle());
  EXPECT_TRUE(visible("homeRewardsButtonReadyDot")) << "a gift is ready";
  EXPECT_EQ(text_of("homeWishBannerLine"), QStringLiteral("View rewards"));

  click("homeRewardsButton");
  ASSERT_TRUE(wait_for_text("rewardsHubDailyButton", QStringLiteral("First-week rewards · Gift ready")));
  click("rewardsHubDailyButton");
  ASSERT_TRUE(process_events_until([&] { return visible("dailyRewardClaimButton"); }));
  EXPECT_EQ(text_of("dailyRewardTile1State"), QStringLiteral("✓ Claimed"));
  EXPECT_EQ(text_of("dailyRewardTile2State"), QStringLiteral("✓ Claimed"));
  EXPECT_EQ(text_of("dailyRewardTile3State"), QStringLiteral("● Today"));
  EXPECT_EQ(text_of("dailyRewardTile4State"), QStringLiteral("Locked"));
  EXPECT_EQ(text_of("dailyRewardsCounter"), QStringLiteral("2 of 7 claimed"));
  EXPECT_EQ(text_of("dailyRewardClaimButton"), QStringLiteral("Claim today’s reward"));

  reply("POST", std::string(nuvel::rewards::kClaimPath), 200, daily_after_claiming(3));
  routes().resources(200, R"({"num_gems": 330, "user_energy": 5})");
  click("dailyRewardClaimButton");
  EXPECT_TRUE(controller_->rewardsBusy());
  ASSERT_TRUE(wait_for_text("dailyRewardsCounter", QStringLiteral("3 of 7 claimed")))
      << controller_->errorMessage().toStdString();
  ASSERT_TRUE(settle());
  EXPECT_EQ(text_of("dailyRewardTile3State"), QStringLiteral("✓ Claimed"));
  EXPECT_EQ(text_of("dailyRewardClaimButton"), QStringLiteral("Today’s gift claimed"));
  EXPECT_FALSE(item("dailyRewardClaimButton")->isEnabled());
  EXPECT_FALSE(visible("homeRewardsButtonReadyDot")) << "the lobby's dot goes out";

  // The claim asked for the day the backend offered.
  bool claimed_day_three = false;
  for (const nuvel::testing::RecordedRequest& request : backend_->requests()) {
    if (request.method == "POST" && request.target == nuvel::rewards::kClaimPath)
      claimed_day_three = request.body.find('3') != std::string::npos;
  }
  EXPECT_TRUE(claimed_day_three);
}

TEST_F(HomeRewardsTest, AWishWhoseReplyFailedIsRevealedByTheStatusCheck) {
  reply("GET", std::string(nuvel::rewards::kWishStatePath), 200, wish_state(1));
  reply("GET", std::string(nuvel::rewards::kDailyStatePath), 200, nuvel::testing::valid_daily_state(0));
  ASSERT_TRUE(open_window());
  ASSERT_TRUE(process_events_until([&] { return rewards_.loaded(); }))
      << controller_->errorMessage().toStdString();
  ASSERT_TRUE(settle());
  EXPECT_EQ(text_of("homeWishBannerLine"), QStringLiteral("Free wish ready"));

  click("homeWishBanner");
  ASSERT_TRUE(wait_for_text("moonfallWishSpinButton", QStringLiteral("Free Daily Wish")));
  // The backend records the spin, but its reply is lost to a server error.
  reply("POST", std::string(nuvel::rewards::kSpinPath), 500, R"({"detail": "Internal error"})");
  click("moonfallWishSpinButton");
  EXPECT_EQ(text_of("moonfallWishStatus"), QStringLiteral("Making your wish…"));
  ASSERT_TRUE(wait_for_text("moonfallWishSpinButton", QStringLiteral("Check wish status")));
  EXPECT_EQ(text_of("moonfallWishStatus"), QStringLiteral("Check your wish status"));
  EXPECT_TRUE(visible("moonfallWishError"));
  EXPECT_EQ(text_of("moonfallWishError"), controller_->errorMessage());
  EXPECT_EQ(controller_->errorDomain(), QStringLiteral("rewards"));

  reply("GET", std::string(nuvel::rewards::kWishStatePath), 200,
        wish_state(0, nuvel::testing::valid_wish_receipt("spin-recorded")));
  reply("GET", std::string(nuvel::rewards::kDailyStatePath), 200, nuvel::testing::valid_daily_state(0));
  click("moonfallWishSpinButton");
  ASSERT_TRUE(wait_for_text("moonfallWishStatus", QStringLiteral("You won!")))
      << controller_->errorMessage().toStdString();
  EXPECT_EQ(text_of("moonfallWishRewardLabel"), QStringLiteral("Gems ×50"));
  EXPECT_EQ(text_of("moonfallWishSpinButton"), QStringLiteral("Come back tomorrow"));
  EXPECT_FALSE(visible("moonfallWishError"));
  EXPECT_EQ(text_of("homeWishBannerLine"), QStringLiteral("View rewards"));
}

}  // namespace
}  // namespace nuvel::desktop
