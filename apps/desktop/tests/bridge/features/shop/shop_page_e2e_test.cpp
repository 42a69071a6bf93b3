// The shop page over the real controller, its shop jobs, the test backend and a TLS stand-in for the
// download host serving a local catalog (an accessory, an image background, a video background, a bundle
// and an external gem pack): what Featured lists, buying the background through the confirmation with the
// balance after purchase, the owned background offered for the home page, and a price above the balance;
// and the page's pictures and videos against a hostile download host: a picture with an endless body, one
// that announces 2 GiB and one whose header declares a picture too large to unpack are refused after at
// most their cap was read while a normal one shows, and a video is fetched into a private file that goes
// with its preview, while one over its cap leaves nothing behind.
//
// The window runs in a child process that ends with _Exit (see root_document_test.cpp for why).
#include <gtest/gtest.h>

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QImage>
#include <QMetaObject>
#include <QObject>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSizeF>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include "bridge/features/media/png_bytes.hpp"
#include "features/shop/shop_assets.hpp"
#include "features/shop/shop_purchases.hpp"
#include "gui_test_application.hpp"
#include "shell/engine_network.hpp"
#include "shop_rewards_fixture.hpp"
#include "testing/account_routes.hpp"
#include "testing/build_paths.hpp"
#include "testing/shop_routes.hpp"

namespace nuvel::desktop {
namespace {

using testing::png_declaring;
using testing::png_picture;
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

struct ShopWindow;

class ShopPageE2eTest : public ShopRewardsFixture {
 protected:
  void SetUp() override {
    qputenv("QT_QUICK_CONTROLS_STYLE", "Basic");
    ShopRewardsFixture::SetUp();
  }

  // The shop page's harness with the catalog of shop_page_catalog() loaded (by the page as it is made), and
  // its page.
  std::unique_ptr<ShopWindow> loaded_shop_page(QObject*& page);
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

// A harness document of tests/qml/ in an engine of its own, with the program's network, which refuses every
// remote url: the catalog's pictures and videos come through the shop's fetch, from the download host's
// stand-in.
struct ShopWindow {
  explicit ShopWindow(const QUrl& document) {
    engine.setNetworkAccessManagerFactory(&network);
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    QQmlComponent component(&engine, document);
    root.reset(component.create());
    if (!root) shop_page_fail(component.errorString().toStdString());
  }
  shell::LocalOnlyNetworkFactory network;
  QQmlEngine engine;
  std::unique_ptr<QObject> root;
};

// What a refused body may have cost: the cap and what the connection's buffers took besides, far below
// the unbounded body it was.
constexpr std::uint64_t kSocketBuffersBytes = 16ULL * 1024 * 1024;
constexpr std::uint64_t kUnboundedBytes = 96ULL * 1024 * 1024;

// What a Loader let go of is deleted later; outside a running event loop, only when asked to.
bool gone_from(QObject* root, const char* name) {
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  return !shop_page_has(root, name);
}

std::size_t files_in(const std::filesystem::path& folder) {
  std::error_code ec;
  std::size_t count = 0;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) ++count;
  return count;
}

std::unique_ptr<ShopWindow> ShopPageE2eTest::loaded_shop_page(QObject*& page) {
  catalog_.serve(shop_page_catalog());
  reply("GET", std::string(nuvel::shop::kOwnedItemsPath), 200, "[]");
  auto shop_window = std::make_unique<ShopWindow>(testing::test_document("shop_page_harness.qml"));
  QObject* window = shop_window->root.get();
  auto* controller = window->property("controller").value<app_controller::AppController*>();
  page = window->property("page").value<QObject*>();
  if (controller == nullptr || page == nullptr) shop_page_fail("no controller or page");
  controller->setActiveCharacter(QStringLiteral("kessa"));
  if (!process_events_until([&] { return controller->status() == QStringLiteral("Shop ready"); }))
    shop_page_fail("the shop did not load: " + controller->status().toStdString());
  return shop_window;
}

TEST_F(ShopPageE2eTest, BuyingABackgroundThroughTheConfirmationAndUsingItOnHome) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ShopWindow shop_window(testing::test_document("shop_page_harness.qml"));
        QObject* window = shop_window.root.get();
        auto* controller = window->property("controller").value<app_controller::AppController*>();
        auto* page = window->property("page").value<QObject*>();
        if (controller == nullptr || page == nullptr) shop_page_fail("no controller or page");
        const auto settle = [&] {
          return process_events_until([&] { return controller->state().operations.in_flight.empty(); });
        };
        controller->setActiveCharacter(QStringLiteral("kessa"));
        controller->auth()->setState(QStringLiteral("signed_in"));
        controller->auth()->setResources(QVariantMap{{QStringLiteral("numGems"), 600}});

        catalog_.serve(shop_page_catalog());
        reply("GET", std::string(nuvel::shop::kOwnedItemsPath), 200, "[]");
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
        reply("POST", std::string(nuvel::shop::kBuyItemPath), 200, R"({"num_tokens": 500})");
        reply("GET", std::string(nuvel::shop::kOwnedItemsPath), 200,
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
          fakes_.operations->content_answer = [](app_controller::SyncMode) {
            app_controller::ContentSyncOutcome ready;
            ready.status.ready = true;
            return Result<app_controller::ContentSyncOutcome>(ready);
          };
        }
        // A wallpaper of one colour, so that the window's pixels show whether it is drawn.
        const QColor sky(20, 40, 160);
        nuvel::testing::ScriptedReply media = nuvel::testing::scripted_reply(200, png_picture(sky, 320, 200));
        media.headers.emplace_back("Content-Type", "image/png");
        // Served as often as it is asked for, as a real host does: the card and the home page load it more
        // than once, and how often depends on the machine's pace (eleven times in a two-core run).
        catalog_.server().set_handler("GET", "/shop/v1/items/1.png",
                                      [media](const nuvel::testing::RecordedRequest&) { return media; });
        for (int i = 0; i < 4; ++i) catalog_.serve(shop_page_catalog());
        reply("GET", std::string(nuvel::shop::kOwnedItemsPath), 200,
              R"([{"amount": 1, "character": null, "shop_item": {"id": 1}}])");
        reply("GET", std::string(nuvel::shop::kOwnedItemsPath), 200,
              R"([{"amount": 1, "character": null, "shop_item": {"id": 1}}])");

        ShopWindow shop_window(testing::root_document());
        QObject* window = shop_window.root.get();
        auto* quick = qobject_cast<QQuickWindow*>(window);
        auto* controller = window->property("controller").value<app_controller::AppController*>();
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
        // The home page's own jobs (the chat history) run beside the refresh and may say their status after
        // it, so the shop's model is asked rather than the last status.
        if (!process_events_until([&] {
              return controller->state().operations.in_flight.empty() && controller->shop()->available();
            }))
          shop_page_fail("the shop did not load: " + controller->status().toStdString() + " / " +
                         controller->shop()->warning().toStdString());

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
          shop_page_fail("no wallpaper: " +
                         window->property("activeBackgroundImageUrl").toString().toStdString());

        // The picture fills the page's height (it keeps its shape), under the lobby's plates.
        QImage drawn;
        if (!process_events_until([&] {
              drawn = quick->grabWindow();
              return !drawn.isNull() && drawn.pixelColor(drawn.width() / 2, drawn.height() / 4) == sky;
            }))
          shop_page_fail("the window does not show the wallpaper");
        const QString screenshots =
            QString::fromUtf8(nuvel::testing::build_paths::kBinDir) + "/../tests/desktop-screenshots";
        QDir().mkpath(screenshots);
        drawn.save(screenshots + "/home-wallpaper.png");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// The cards of Featured against a hostile download host: each refused picture has cost at most its cap
// (the server counts what it wrote before the client went), and the normal one still shows, decoded at the
// size its card shows it rather than its own 1600 × 1000 pixels.
TEST_F(ShopPageE2eTest, HostilePicturesAreRefusedWithinTheirCapAndANormalOneShows) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        nuvel::testing::TestBackend& host = catalog_.server();
        host.add_download("/shop/v1/items/1.png", {.body = png_picture(QColor(20, 40, 160), 1600, 1000)});
        host.add_download("/shop/v1/items/2.png", {.endless = true});
        host.add_download("/shop/v1/items/3.png", {.endless = true, .announced_length = 2ULL << 30U});
        host.add_download("/shop/v1/bundles/10.png", {.body = png_declaring(30'000, 30'000)});
        QObject* page = nullptr;
        std::unique_ptr<ShopWindow> shop_window = loaded_shop_page(page);
        page->setProperty("selectedGroup", QStringLiteral("Featured"));

        const auto status_of = [&](const char* card) {
          return shop_page_child(shop_page_child(page, card), "catalogCardImage")->property("status").toInt();
        };
        constexpr int kReady = 1;
        constexpr int kError = 3;
        for (const char* path : {"/shop/v1/items/2.png", "/shop/v1/items/3.png"}) {
          if (!process_events_until([&] {
                const nuvel::testing::DownloadTally tally = host.download_tally(path);
                return tally.replies_ended > 0 || tally.body_bytes_sent > kUnboundedBytes;
              }))
            shop_page_fail(std::string(path) + " was never fetched to its end");
          const std::uint64_t sent = host.download_tally(path).body_bytes_sent;
          if (sent > nuvel::shop::kMaxShopImageBytes + kSocketBuffersBytes)
            shop_page_fail(std::string(path) + " was read past the cap: " + std::to_string(sent) + " bytes");
        }
        if (!process_events_until([&] { return status_of("catalogCard1") == kReady; }))
          shop_page_fail("the normal picture does not show: " + std::to_string(status_of("catalogCard1")));
        const auto* normal = qobject_cast<QQuickItem*>(
            shop_page_child(shop_page_child(page, "catalogCard1"), "catalogCardImage"));
        const QSizeF decoded(normal->implicitWidth(), normal->implicitHeight());
        if (decoded.width() > std::ceil(normal->width()) || decoded.height() > std::ceil(normal->height()))
          shop_page_fail("the normal picture was decoded at " + std::to_string(decoded.width()) + " x " +
                         std::to_string(decoded.height()) + " for a card showing it at " +
                         std::to_string(normal->width()) + " x " + std::to_string(normal->height()));
        if (!process_events_until([&] { return status_of("catalogCard2") == kError; }))
          shop_page_fail("the endless picture is not refused");
        if (!process_events_until([&] { return status_of("catalogCard3") == kError; }))
          shop_page_fail("the picture announcing 2 GiB is not refused");
        QObject* banner = shop_page_child(page, "shopFeaturedBannerImage");
        if (!process_events_until([&] { return banner->property("status").toInt() == kError; }))
          shop_page_fail("the picture declaring 30000 x 30000 pixels is not refused");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// The preview of a video background plays a private file that the shop's fetch wrote and that goes with
// the preview; a video over its cap is refused after at most its cap was read and leaves no file.
TEST_F(ShopPageE2eTest, APreviewVideoIsAPrivateFileThatGoesWithThePreview) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        nuvel::testing::TestBackend& host = catalog_.server();
        host.add_download("/shop/v1/items/2.webm", {.endless = true});
        QObject* page = nullptr;
        std::unique_ptr<ShopWindow> shop_window = loaded_shop_page(page);
        page->setProperty("selectedGroup", QStringLiteral("Backgrounds"));
        page->setProperty("selectedKey", QStringLiteral("item-2"));
        QObject* dialog = page->property("previewDialog").value<QObject*>();
        const auto open_preview = [&] {
          QMetaObject::invokeMethod(page, "openPreview", Q_ARG(QVariant, page->property("selectedItem")));
          if (!process_events_until([&] { return dialog->property("opened").toBool(); }))
            shop_page_fail("the preview does not open");
          if (!process_events_until([&] { return shop_page_has(dialog, "shopPreviewVideoFile"); }))
            shop_page_fail("the preview has no video");
          return shop_page_child(dialog, "shopPreviewVideoFile");
        };
        const std::filesystem::path folder =
            local() / "cache" / std::string(nuvel::shop::kShopMediaFolderName);

        // Over the cap: an error, no file, and no more read than the cap and the connection's buffers.
        QObject* refused = open_preview();
        if (!process_events_until([&] { return !refused->property("errorString").toString().isEmpty(); }))
          shop_page_fail("the endless video is not refused");
        if (refused->property("errorString").toString() !=
            QStringLiteral("The shop video exceeds the 32 MiB limit."))
          shop_page_fail("refused with " + refused->property("errorString").toString().toStdString());
        if (!refused->property("file").toUrl().isEmpty()) shop_page_fail("a refused video has a file");
        const std::uint64_t sent = host.download_tally("/shop/v1/items/2.webm").body_bytes_sent;
        if (sent > nuvel::shop::kMaxShopVideoBytes + kSocketBuffersBytes)
          shop_page_fail("the video was read past the cap: " + std::to_string(sent) + " bytes");
        if (files_in(folder) != 0) shop_page_fail("a refused video left a file");
        QMetaObject::invokeMethod(dialog, "close");
        if (!process_events_until([&] { return gone_from(dialog, "shopPreviewVideoFile"); }))
          shop_page_fail("the preview's video stays after it closed");

        // A video within the cap: an owner-only file of an owner-only folder, holding what was served.
        const std::string clip(300'000, 'c');
        host.add_download("/shop/v1/items/2.webm", {.body = clip});
        QObject* video = open_preview();
        if (!process_events_until([&] { return !video->property("file").toUrl().isEmpty(); }))
          shop_page_fail("no file: " + video->property("errorString").toString().toStdString());
        const std::filesystem::path file = video->property("file").toUrl().toLocalFile().toStdString();
        if (file.parent_path() != folder || file.extension() != ".webm")
          shop_page_fail("the file is " + file.string());
        if (nuvel::testing::read_text(file) != clip) shop_page_fail("the file does not hold the video");
        if (nuvel::testing::mode_of(file) != 0600 || nuvel::testing::mode_of(folder) != 0700)
          shop_page_fail("the file or its folder is not owner-only");
        QObject* player = shop_page_child(dialog, "shopPreviewVideo");
        if (player->property("source").toUrl() != video->property("file").toUrl())
          shop_page_fail("the player does not play the file");
        QMetaObject::invokeMethod(dialog, "close");
        if (!process_events_until(
                [&] { return gone_from(dialog, "shopPreviewVideoFile") && files_in(folder) == 0; }))
          shop_page_fail("the video's file stays after the preview closed");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace nuvel::desktop
