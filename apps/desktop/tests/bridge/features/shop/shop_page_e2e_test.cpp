// The shop page over the real controller, its shop jobs, the test backend and a TLS stand-in for the
// download host serving a local catalog (an accessory, an image background, a video background, a bundle
// and an external gem pack): what Featured lists, buying the background through the confirmation with the
// balance after purchase, the owned background offered for the home page, and a price above the balance.
//
// The window runs in a child process that ends with _Exit (see root_document_test.cpp for why).
#include <gtest/gtest.h>

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QDir>
#include <QImage>
#include <QQuickWindow>
#include <QMetaObject>
#include <QObject>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include "bridge/app_controller/app_controller.hpp"
#include "bridge/app_controller/app_controller_state.hpp"
#include "bridge/features/rewards/rewards_operations.hpp"
#include "bridge/features/shop/shop_operations.hpp"
#include "doubles/desktop/bridge/app_controller/fake_services.hpp"
#include "features/shop/shop_purchases.hpp"
#include "gui_test_application.hpp"
#include "qml/loopback_only_network.hpp"
#include "testing/account_routes.hpp"
#include "testing/build_paths.hpp"
#include "testing/shop_routes.hpp"
#include "testing/signed_in_fixture.hpp"

namespace nuvel::desktop {
namespace {

using testing::process_events_until;

// Items 1 (a still background), 2 (a video background), 3 (an accessory of kessa), 4 (an accessory of kessa
// sold only in bundle 10) and -1 (a gem pack of the mobile store).
std::string shop_page_catalog() {
  return R"({
  "schemaVersion": 1,
  "catalogVersion": "2026.12.2",
  "catalogSequence": 8,
  "generatedAt": "2026-12-16T10:00:00Z",
  "assetBaseUrl": "https://downloads.nuvel.app/shop/v1/",
  "characters": [{"id": "kessa", "displayName": "Kessa", "sortOrder": 0}],
  "categories": [
    {"id": "BG", "displayName": "Backgrounds", "kind": "background", "sortOrder": 0},
    {"id": "hats", "displayName": "Hats", "kind": "accessory", "sortOrder": 1},
    {"id": "Gem", "displayName": "Gems", "kind": "external", "sortOrder": 2}
  ],
  "previewTypes": {"items": {"1": 1, "2": 1, "3": 2, "4": 2}, "bundles": {"10": 2}},
  "items": [
    {"id": 1, "name": "Night sky", "description": "default", "price": 100, "amount": 1, "category": "BG",
     "character": null, "isCharacterRelated": false, "shopVisible": true, "purchaseKind": "backend",
     "sourceType": "catalog", "image": "items/1.png", "video": null, "parameters": []},
    {"id": 2, "name": "Tide loop", "description": "video", "price": 700, "amount": 1, "category": "BG",
     "character": null, "isCharacterRelated": false, "shopVisible": true, "purchaseKind": "backend",
     "sourceType": "catalog", "image": "items/2.png", "video": "items/2.webm", "parameters": []},
    {"id": 3, "name": "Star pin", "description": "", "price": 50, "amount": 1, "category": "hats",
     "character": "kessa", "isCharacterRelated": true, "shopVisible": true, "purchaseKind": "backend",
     "sourceType": "catalog", "image": "items/3.png", "parameters": [{"name": "ParamPin", "value": 1}]},
    {"id": 4, "name": "Kessa bow", "description": "", "price": 80, "amount": 1, "category": "hats",
     "character": "kessa", "isCharacterRelated": true, "shopVisible": false, "purchaseKind": "backend",
     "sourceType": "catalog", "image": "items/4.png", "parameters": [{"name": "ParamBow", "value": 2}]},
    {"id": -1, "name": "500 gems", "description": "", "price": 4.99, "amount": 500, "category": "Gem",
     "isCharacterRelated": false, "shopVisible": true, "purchaseKind": "external",
     "storeProductId": "nuvel_gems_500", "sourceType": "store", "image": "gems/500.png", "parameters": []}
  ],
  "bundles": [
    {"id": 10, "name": "Kessa set", "description": "", "totalPrice": 120, "itemIds": [3, 4],
     "character": "kessa", "image": "bundles/10.png"}
  ]
})";
}

class ShopPageE2eTest : public nuvel::testing::SignedInFixture {
 protected:
  void SetUp() override {
    SignedInFixture::SetUp();
    qputenv("QT_QUICK_CONTROLS_STYLE", "Basic");
    gui_test_application();
    fakes_.account->stored.state = records::AuthState::signed_in;
    fakes_.account->stored.email = "ada@example.test";
    install_services_factory([this] {
      DesktopServices services = fakes_.services();
      services.operations = std::make_shared<RewardsOperations>(RewardsOperations::Parts{
          std::make_shared<ShopOperations>(ShopOperations::Parts{fakes_.operations})});
      return services;
    });
  }
  void TearDown() override { install_services_factory({}); }

  nuvel::testing::AccountRoutes routes() { return nuvel::testing::AccountRoutes(*backend_); }

  nuvel::testing::CatalogHost catalog_;
  testing::Fakes fakes_;
};

[[noreturn]] void shop_page_fail(const std::string& what) {
  std::cerr << "shop page: " << what << std::endl;
  std::_Exit(1);
}

// Named objects are looked for as the QML tests do: among the object children and, for an item, its visual
// children too (a dialog's buttons and content are not object children of the page).
QObject* shop_page_find(QObject* root, const QString& name) {
  if (root->objectName() == name) return root;
  for (QObject* next : root->children())
    if (QObject* found = shop_page_find(next, name)) return found;
  if (auto* item = qobject_cast<QQuickItem*>(root)) {
    for (QQuickItem* next : item->childItems())
      if (QObject* found = shop_page_find(next, name)) return found;
  }
  return nullptr;
}

QObject* shop_page_child(QObject* root, const char* name) {
  QObject* found = shop_page_find(root, QString::fromLatin1(name));
  if (found == nullptr) shop_page_fail(std::string("no ") + name);
  return found;
}

bool shop_page_has(QObject* root, const char* name) {
  return shop_page_find(root, QString::fromLatin1(name)) != nullptr;
}

QString shop_page_text(QObject* root, const char* name) {
  return shop_page_child(root, name)->property("text").toString();
}

void shop_page_click(QObject* root, const char* name) {
  QObject* button = shop_page_child(root, name);
  if (!button->property("visible").toBool() || !button->property("enabled").toBool())
    shop_page_fail(std::string(name) + " is not a button to click");
  QMetaObject::invokeMethod(button, "clicked");
}

// A harness document of tests/qml/ in an engine of its own. The catalog's pictures are on the download host,
// which the engine reaches only through its route to the stand-in; nothing else leaves the machine.
struct ShopWindow {
  explicit ShopWindow(const char* harness) {
    engine.setNetworkAccessManagerFactory(&network);
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    QQmlComponent component(&engine,
                            QUrl::fromLocalFile(QString::fromUtf8(nuvel::testing::build_paths::kSourceDir) +
                                                "/apps/desktop/tests/qml/" + QString::fromLatin1(harness)));
    root.reset(component.create());
    if (!root) shop_page_fail(component.errorString().toStdString());
  }
  testing::LoopbackOnlyNetwork network;
  QQmlEngine engine;
  std::unique_ptr<QObject> root;
};

TEST_F(ShopPageE2eTest, BuyingABackgroundThroughTheConfirmationAndUsingItOnHome) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ShopWindow shop_window("shop_page_harness.qml");
        QObject* window = shop_window.root.get();
        auto* controller = window->property("controller").value<AppController*>();
        auto* page = window->property("page").value<QObject*>();
        if (controller == nullptr || page == nullptr) shop_page_fail("no controller or page");
        const auto settle = [&] {
          return process_events_until([&] { return controller->state().operations.in_flight.empty(); });
        };
        controller->setActiveCharacter(QStringLiteral("kessa"));
        controller->auth()->setState(QStringLiteral("signed_in"));
        controller->auth()->setResources(QVariantMap{{QStringLiteral("numGems"), 600}});

        catalog_.serve(shop_page_catalog());
        reply("GET", std::string(shop::kOwnedItemsPath), 200, "[]");
        controller->refreshShop();
        if (!settle() || controller->status() != QStringLiteral("Shop ready"))
          shop_page_fail("the shop did not load: " + controller->status().toStdString() + " / " +
                         controller->shop()->warning().toStdString());

        // Featured: the companion's bundle on the banner, the accessory and both backgrounds as cards.
        page->setProperty("selectedGroup", QStringLiteral("Featured"));
        if (!shop_page_child(page, "shopFeaturedBanner")->property("visible").toBool())
          shop_page_fail("no featured banner");
        for (const char* card : {"catalogCard1", "catalogCard2", "catalogCard3"}) shop_page_child(page, card);
        if (shop_page_has(page, "catalogCard4")) shop_page_fail("a bundle-only item shows");
        if (shop_page_has(page, "catalogCard-1")) shop_page_fail("Featured lists gems");
        if (shop_page_text(page, "shopWalletBalance") != QStringLiteral("600"))
          shop_page_fail("the wallet shows no 600");

        // Gems: the external pack, sold in the mobile app only.
        page->setProperty("selectedGroup", QStringLiteral("Gems"));
        if (shop_page_text(page, "shopPurchaseButton") != QStringLiteral("Available on mobile"))
          shop_page_fail("the gem pack is not offered on mobile");
        if (shop_page_child(page, "shopPurchaseButton")->property("enabled").toBool())
          shop_page_fail("a gem pack can be bought");

        // The video background costs more than the balance.
        page->setProperty("selectedGroup", QStringLiteral("Backgrounds"));
        page->setProperty("selectedKey", QStringLiteral("item-2"));
        if (shop_page_text(page, "shopPurchaseButton") != QStringLiteral("Not enough gems") ||
            shop_page_child(page, "shopPurchaseButton")->property("enabled").toBool())
          shop_page_fail("the video background is not refused for its price");

        // The still background: the confirmation with the balance after purchase, then the purchase.
        page->setProperty("selectedKey", QStringLiteral("item-1"));
        if (shop_page_text(page, "shopPurchaseButton") != QStringLiteral("Buy for 100 Gems"))
          shop_page_fail("no purchase offer");
        shop_page_click(page, "shopPurchaseButton");
        QObject* dialog = page->property("purchaseDialog").value<QObject*>();
        if (!process_events_until([&] { return dialog->property("opened").toBool(); }))
          shop_page_fail("no confirmation");
        if (shop_page_text(page, "shopPurchaseSummary") !=
            QStringLiteral("Buy Night sky for 100 Gems?\n\nBalance after purchase: 500 Gems."))
          shop_page_fail("summary: " + shop_page_text(page, "shopPurchaseSummary").toStdString());
        catalog_.serve(shop_page_catalog());  // the purchase's own check
        catalog_.serve(shop_page_catalog());  // the follow-up refresh
        reply("POST", std::string(shop::kBuyItemPath), 200, R"({"num_tokens": 500})");
        reply("GET", std::string(shop::kOwnedItemsPath), 200,
              R"([{"amount": 1, "character": null, "shop_item": {"id": 1}}])");
        routes().resources(200, R"({"num_gems": 500, "user_energy": 3})");
        shop_page_click(dialog, "shopConfirmPurchaseButton");
        if (!process_events_until([&] { return controller->shopBusy(); }) || !settle())
          shop_page_fail("the purchase did not run");
        if (controller->status() != QStringLiteral("Item purchased"))
          shop_page_fail("purchase: " + controller->errorMessage().toStdString());

        // Owned: no purchase offer, the balance dropped, and "Use on Home" hands the id to the window.
        if (shop_page_child(page, "shopPurchaseButton")->property("visible").toBool())
          shop_page_fail("the owned entry is offered");
        if (shop_page_text(page, "shopWalletBalance") != QStringLiteral("500"))
          shop_page_fail("the balance did not drop");
        shop_page_click(page, "shopUseBackgroundButton");
        if (window->property("selectedBackgroundId").toInt() != 1)
          shop_page_fail("the background did not reach the window");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// The whole window: the background bought in the shop and used on home becomes the home page's wallpaper,
// its picture fetched from the download host's stand-in.
TEST_F(ShopPageE2eTest, ABackgroundUsedOnHomeIsTheHomePagesWallpaper) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        {
          records::LauncherSettingsSnapshot settings;
          settings.schema_version = 1;
          settings.settings.onboarding_layout_complete = true;
          {
            std::lock_guard lock(fakes_.store->mutex);
            fakes_.store->settings = settings;
          }
          std::lock_guard lock(fakes_.operations->mutex);
          fakes_.operations->content_answer = [](SyncMode) {
            ContentStatus ready;
            ready.ready = true;
            return Result<ContentStatus>(ready);
          };
        }
        // A wallpaper of one colour, so that the window's pixels show whether it is drawn.
        const QColor sky(20, 40, 160);
        QImage picture(320, 200, QImage::Format_RGB32);
        picture.fill(sky);
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        picture.save(&buffer, "PNG");
        nuvel::testing::ScriptedReply media = nuvel::testing::scripted_reply(200, png.toStdString());
        media.headers.emplace_back("Content-Type", "image/png");
        for (int i = 0; i < 4; ++i) catalog_.server().add_reply("GET", "/shop/v1/items/1.png", media);
        for (int i = 0; i < 4; ++i) catalog_.serve(shop_page_catalog());
        reply("GET", std::string(shop::kOwnedItemsPath), 200,
              R"([{"amount": 1, "character": null, "shop_item": {"id": 1}}])");
        reply("GET", std::string(shop::kOwnedItemsPath), 200,
              R"([{"amount": 1, "character": null, "shop_item": {"id": 1}}])");

        ShopWindow shop_window("launcher_harness.qml");
        QObject* window = shop_window.root.get();
        auto* quick = qobject_cast<QQuickWindow*>(window);
        auto* controller = window->property("controller").value<AppController*>();
        if (quick == nullptr || controller == nullptr) shop_page_fail("no window or controller");
        // Signed in as the shop's other case is, once the start-up's own account check has ended.
        if (!process_events_until([&] { return controller->state().operations.in_flight.empty(); }))
          shop_page_fail("the start-up does not end");
        controller->auth()->setState(QStringLiteral("signed_in"));
        controller->auth()->setResources(QVariantMap{{QStringLiteral("numGems"), 500}});
        if (!process_events_until([&] {
              return window->property("signedIn").toBool() &&
                     !window->property("layoutOnboardingVisible").toBool() &&
                     !window->property("contentFlowVisible").toBool();
            }))
          shop_page_fail("the home page is not reached: signed in " +
                         std::to_string(window->property("signedIn").toBool()) + ", onboarding " +
                         std::to_string(window->property("layoutOnboardingVisible").toBool()) + ", files " +
                         std::to_string(window->property("contentFlowVisible").toBool()) + ", update " +
                         window->property("appUpdateState").toString().toStdString() + ", auth " +
                         controller->auth()->state().toStdString());
        controller->refreshShop();
        if (!process_events_until([&] { return controller->status() == QStringLiteral("Shop ready"); }))
          shop_page_fail("the shop did not load: " + controller->status().toStdString());

        // The owned background, offered for the home page from the shop.
        window->setProperty("routeIndex", 2);
        QObject* page = shop_page_child(window, "shopPage");
        page->setProperty("selectedGroup", QStringLiteral("Backgrounds"));
        page->setProperty("selectedKey", QStringLiteral("item-1"));
        shop_page_click(page, "shopUseBackgroundButton");
        if (window->property("routeIndex").toInt() != 0) shop_page_fail("the window is not back home");
        QObject* wallpaper = shop_page_child(window, "homeBackgroundImage");
        if (!process_events_until([&] {
              return wallpaper->property("visible").toBool() && wallpaper->property("status").toInt() == 1;
            }))
          shop_page_fail("no wallpaper: " + window->property("activeBackgroundImageUrl").toString().toStdString());

        // The picture fills the page's height (it keeps its shape), under the lobby's plates.
        QImage drawn;
        if (!process_events_until([&] {
              drawn = quick->grabWindow();
              return !drawn.isNull() && drawn.pixelColor(drawn.width() / 2, drawn.height() / 4) == sky;
            }))
          shop_page_fail("the window does not show the wallpaper");
        const QString screenshots = QString::fromUtf8(nuvel::testing::build_paths::kBinDir) +
                                    "/../tests/desktop-screenshots";
        QDir().mkpath(screenshots);
        drawn.save(screenshots + "/home-wallpaper.png");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace nuvel::desktop
