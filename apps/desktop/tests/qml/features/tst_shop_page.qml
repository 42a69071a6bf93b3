import QtQuick
import QtTest
import Nuvel.Desktop
import Nuvel.Testing

// The shop page drawn over the fake controller: where its parts stand at the launcher's sizes, the catalog
// cards, the wardrobe's dressing room and its preview (the stand-in character item records the overrides it
// is given), the three dialogs with their sizes, and the purchase path from the stand to the controller.
TestCase {
    id: testCase
    name: "ShopPage"
    when: windowShown
    width: 1280
    height: 820
    visible: true

    Component {
        id: controllerComponent
        FakeAppController {}
    }
    Component {
        id: pageComponent
        ShopPage {
            characterItemComponent: Component {
                FakeCharacterItem {}
            }
        }
    }
    SignalSpy {
        id: backgroundSpy
        signalName: "backgroundSelected"
    }

    readonly property string media: "https://downloads.nuvel.app/shop/v1/"
    // The image provider's url of the dusk background's picture.
    readonly property string duskPicture: "image://shop/aHR0cHM6Ly9kb3dubG9hZHMubnV2ZWwuYXBwL3Nob3AvdjEvZHVzay5wbmc"
    readonly property var catalogItems: [
        { id: 11, name: "Moon Pin", description: "", price: 120, amount: 1, category: "HAIR", character: null,
          isCharacterRelated: false, shopVisible: true, purchaseKind: "backend", imageUrl: null, videoUrl: null,
          parameters: [{ name: "ParamMoonPin", value: 1 }, { name: "ParamPinSide", value: -1 }],
          serverAvailable: true },
        { id: 12, name: "Dusk Hall", description: "", price: 500, amount: 1, category: "BG", character: null,
          isCharacterRelated: false, shopVisible: true, purchaseKind: "backend", imageUrl: media + "dusk.png",
          videoUrl: null, parameters: [], serverAvailable: true },
        { id: 13, name: "Tide Loop", description: "video", price: 700, amount: 1, category: "BG", character: null,
          isCharacterRelated: false, shopVisible: true, purchaseKind: "backend", imageUrl: media + "tide.png",
          videoUrl: media + "tide.mp4", parameters: [], serverAvailable: true },
        { id: 14, name: "Gem Chest", description: "", price: 9.99, amount: 1200, category: "Gem", character: null,
          isCharacterRelated: false, shopVisible: true, purchaseKind: "external", imageUrl: null, videoUrl: null,
          parameters: [], serverAvailable: false }
    ]
    readonly property var catalogBundles: [
        { id: 30, name: "Lorin Night Set", description: "", totalPrice: 600, itemIds: [11, 12], character: "lorin",
          imageUrl: media + "night-set.png", serverAvailable: true }
    ]

    property var fake: null
    property var page: null

    function makePage(width, height, prepare) {
        fake = createTemporaryObject(controllerComponent, testCase);
        fake.characters.items = [{ id: "lorin", name: "Lorin" }];
        fake.characters.assets = [{ characterId: "lorin", modelFilePath: "/content/lorin/Lorin.model3.json" }];
        fake.activeCharacter = "lorin";
        fake.auth.state = "signed_in";
        fake.auth.resources = { numGems: 650 };
        fake.shop.items = catalogItems;
        fake.shop.bundles = catalogBundles;
        fake.shop.owned = [];
        fake.shop.signedIn = true;
        fake.shop.available = true;
        if (prepare)
            prepare(fake);
        page = createTemporaryObject(pageComponent, testCase, { controller: fake, width: width, height: height,
                                                                 numberLocale: Qt.locale("en_US") });
        backgroundSpy.target = page;
        backgroundSpy.clear();
        waitForRendering(page);
        return page;
    }

    function item(name) {
        const found = findChild(page, name);
        verify(found !== null, name);
        return found;
    }

    function test_layout_widths_data() {
        return [
            { tag: "1280 wide", width: 1280, height: 820, stand: 307.2, browser: 740.8, columns: 4 },
            { tag: "980 wide", width: 980, height: 640, stand: 260, browser: 488, columns: 2 }
        ];
    }

    function test_layout_widths(data) {
        makePage(data.width, data.height);
        page.selectedGroup = "Featured";
        const stand = item("shopDisplayStand");
        verify(stand.visible);
        fuzzyCompare(stand.width, data.stand, 0.001);
        compare(stand.x + stand.width, data.width - 24);
        compare(stand.y, 106);
        compare(stand.height, data.height - 130);
        const browser = item("catalogBrowser");
        compare(browser.x, 184);
        fuzzyCompare(browser.width, data.browser, 0.001);
        compare(item("shopCatalogGrid").columns, data.columns);
        const wallet = item("shopWallet");
        compare(wallet.width, 138, "a short balance keeps the wallet's least width");
        compare(wallet.x + wallet.width, data.width - 24);
        compare(item("shopPageHeading").text, "Shop");
        compare(item("shopPageHeading").x, 88);
        // Without a selection the browser takes the stand's room.
        fake.shop.items = [];
        fake.shop.bundles = [];
        verify(!stand.visible);
        compare(browser.width, data.width - 184 - 24);
    }

    function test_the_wallet_grows_with_its_balance() {
        makePage(1280, 820, function (f) { f.auth.resources = { numGems: 123456789012 }; });
        const balance = item("shopWalletBalance");
        compare(balance.text, "123,456,789,012");
        compare(item("shopWallet").width, Math.max(138, balance.implicitWidth + 96));
        verify(item("shopWallet").width > 138);
        mouseClick(findChild(page, "shopBuyGemsButton"));
        compare(page.selectedGroup, "Gems");
        verify(item("mobileGemShopNotice").visible);
    }

    function test_cards() {
        makePage(1280, 820, function (f) { f.shop.owned = [{ shopItemId: 12, amount: 1 }]; });
        page.selectedGroup = "Featured";
        const pin = item("catalogCard11");
        const dusk = item("catalogCard12");
        const tide = item("catalogCard13");
        compare(pin.height, 184);
        compare(pin.Accessible.name, "Moon Pin, 120 Gems");
        verify(findChild(pin, "catalogCardIcon").visible, "no image: the group's icon");
        verify(!findChild(pin, "catalogCardOwnedBadge").visible);
        verify(findChild(dusk, "catalogCardOwnedBadge").visible);
        verify(findChild(tide, "catalogCardPlayBadge").visible);
        verify(!findChild(dusk, "catalogCardPlayBadge").visible);
        compare(findChild(dusk, "catalogCardImage").source.toString(), duskPicture);
        const panelWidth = pin.width - 16;
        compare(findChild(pin, "catalogCardImagePanel").height, 122);
        compare(findChild(dusk, "catalogCardImagePanel").height, Math.min(122, Math.round(panelWidth * 820 / 1280)));
        mouseClick(tide);
        compare(page.selectedKey, "item-13");
        compare(item("shopSelectedName").text, "Tide Loop");
        compare(item("shopSelectedDescription").text, "Animated background loop for the launcher stage.");
        compare(item("shopSelectedPrice").text, "700 Gems");
        compare(item("shopTryOnButton").text, "Preview scene");
        verify(item("shopFeaturedBanner").visible);
        compare(item("shopFeaturedBanner").Accessible.name, "Featured bundle: Lorin Night Set");
        page.selectedGroup = "Gems";
        compare(item("catalogCard14").Accessible.name, "Gem Chest, $9.99 · Mobile");
        verify(!item("shopFeaturedBanner").visible);
    }

    // A large catalog makes the cards in view and a few beyond, and the others as they scroll in; a focused
    // card is brought into view, so that Tab keeps moving through the rest.
    function test_cards_are_made_as_they_come_into_view() {
        const many = [];
        for (let i = 0; i < 400; ++i)
            many.push({ id: 1000 + i, name: "Pin " + i, description: "", price: 10, amount: 1, category: "HAIR",
                        character: null, isCharacterRelated: false, shopVisible: true, purchaseKind: "backend",
                        imageUrl: null, videoUrl: null, parameters: [], serverAvailable: true });
        makePage(1280, 820, function (f) { f.shop.items = many; f.shop.bundles = []; });
        page.selectedGroup = "Accessories";
        compare(page.filteredItems.length, 400);
        const grid = item("shopCatalogGrid");
        verify(findChild(page, "catalogCard1000") !== null);
        compare(findChild(page, "catalogCard1399"), null, "the last card is not made before it is near");
        verify(grid.count === 400);
        const first = item("catalogCard1000");
        first.forceActiveFocus(Qt.TabFocusReason);
        for (let i = 0; i < 40; ++i)
            keyClick(Qt.Key_Tab);
        const fortieth = item("catalogCard1040");
        verify(fortieth.activeFocus, "Tab moved card by card");
        const shown = fortieth.mapToItem(grid, 0, 0);
        verify(shown.y >= 0 && shown.y + fortieth.height <= grid.height, "the focused card is in view");
        grid.positionViewAtEnd();
        tryVerify(function () { return findChild(page, "catalogCard1399") !== null; });
    }

    function test_not_enough_gems_disables_the_purchase() {
        makePage(1280, 820);
        page.selectedGroup = "Backgrounds";
        page.selectedKey = "item-13";
        const buy = item("shopPurchaseButton");
        verify(buy.visible);
        compare(buy.text, "Not enough gems");
        verify(!buy.enabled);
        mouseClick(buy);
        verify(!page.purchaseDialog.visible, "a disabled button opens nothing");
        fake.auth.resources = { numGems: 700 };
        compare(buy.text, "Buy for 700 Gems");
        verify(buy.enabled);
        fake.shopBusy = true;
        verify(!buy.enabled);
        compare(buy.text, "Buy for 700 Gems", "busy keeps the label");
    }

    function test_buying_a_background_and_using_it() {
        makePage(1280, 820);
        page.selectedGroup = "Backgrounds";
        compare(page.selectedItem.name, "Dusk Hall");
        verify(!item("shopUseBackgroundButton").visible);
        mouseClick(item("shopPurchaseButton"));
        const dialog = page.purchaseDialog;
        tryCompare(dialog, "opened", true);
        compare(dialog.width, 420);
        compare(item("shopPurchaseSummary").text, "Buy Dusk Hall for 500 Gems?\n\nBalance after purchase: 150 Gems.");
        const ok = findChild(dialog.footer, "shopConfirmPurchaseButton");
        verify(ok !== null);
        compare(ok.text, "Buy");
        verify(ok.enabled);
        fake.shopBusy = true;
        verify(!ok.enabled, "a shop command turns Buy off at once");
        fake.shopBusy = false;
        mouseClick(ok);
        tryCompare(dialog, "visible", false);
        compare(fake.callsOf("buyShopItem").length, 1);
        compare(fake.callsOf("buyShopItem")[0].args, [12, ""]);
        // The controller's side: the purchase lands.
        fake.auth.resources = { numGems: 150 };
        fake.shop.owned = [{ shopItemId: 12, amount: 1 }];
        verify(!item("shopPurchaseButton").visible);
        verify(item("shopUseBackgroundButton").visible);
        compare(item("shopWalletBalance").text, "150");
        mouseClick(item("shopUseBackgroundButton"));
        compare(backgroundSpy.count, 1);
        compare(backgroundSpy.signalArguments[0][0], 12);
    }

    function test_the_confirmation_of_an_entry_that_leaves() {
        makePage(1280, 820, function (f) { f.auth.resources = { numGems: 600 }; });
        page.selectedGroup = "Featured";
        page.selectedKey = "bundle-30";
        compare(item("shopPurchaseButton").text, "Buy for 600 Gems");
        mouseClick(item("shopPurchaseButton"));
        const dialog = page.purchaseDialog;
        tryCompare(dialog, "opened", true);
        compare(item("shopPurchaseSummary").text,
                "Buy Lorin Night Set for 600 Gems?\n\nBalance after purchase: 0 Gems.");
        fake.auth.resources = { numGems: 100 };
        compare(item("shopPurchaseSummary").text,
                "Buy Lorin Night Set for 600 Gems?\n\nBalance after purchase: 0 Gems.", "never below 0");
        const ok = findChild(dialog.footer, "shopConfirmPurchaseButton");
        verify(!ok.enabled);
        fake.auth.resources = { numGems: 600 };
        verify(ok.enabled);
        fake.shop.bundles = [];
        compare(item("shopPurchaseSummary").text,
                "This item is no longer available. Close this dialog and refresh the shop.");
        verify(!ok.enabled);
        dialog.accept();
        compare(fake.countOf("buyShopBundle"), 0, "an acceptance that no longer qualifies does nothing");
    }

    function test_item_dialog_data() {
        return [
            { tag: "640 high", width: 980, height: 640, dialogWidth: 420, dialogHeight: 592, media: 140 },
            { tag: "820 high", width: 1280, height: 820, dialogWidth: 420, dialogHeight: 660, media: 200 },
            { tag: "small window", width: 400, height: 560, dialogWidth: 352, dialogHeight: 512, media: 120 }
        ];
    }

    function test_item_dialog(data) {
        makePage(data.width, data.height);
        page.selectedGroup = "Backgrounds";
        page.selectedKey = "item-13";
        page.itemDialog.open();
        tryCompare(page.itemDialog, "opened", true);
        compare(page.itemDialog.width, data.dialogWidth);
        compare(page.itemDialog.height, data.dialogHeight);
        compare(item("shopItemMediaBox").height, data.media);
        compare(item("shopItemCategory").text, "Video background");
        compare(item("shopItemName").text, "Tide Loop");
        compare(item("shopItemPrice").text, "700 Gems");
        verify(item("shopPreviewButton").enabled);
        // The selection goes away while the dialog is open.
        fake.shop.items = [];
        compare(item("shopItemName").text, "No items");
        compare(item("shopItemCategory").text, "Catalog");
        compare(item("shopItemPrice").text, "");
        verify(!item("shopItemPurchaseButton").visible);
        verify(!item("shopPreviewButton").enabled);
        page.itemDialog.close();
    }

    function test_preview_dialog() {
        makePage(1280, 820, function (f) { f.shop.owned = [{ shopItemId: 12, amount: 1 }]; });
        page.selectedGroup = "Backgrounds";
        page.selectedKey = "item-12";
        page.itemDialog.open();
        tryCompare(page.itemDialog, "opened", true);
        mouseClick(item("shopPreviewButton"));
        tryCompare(page.itemDialog, "visible", false);
        const dialog = page.previewDialog;
        tryCompare(dialog, "opened", true);
        compare(dialog.width, 900);
        compare(dialog.height, 787);
        compare(dialog.title, "Preview: Dusk Hall");
        compare(item("shopPreviewImage").source.toString(), duskPicture);
        const surface = item("shopPreviewCharacter");
        compare(surface.renderGroup, "shop-preview");
        compare(surface.characterId, "lorin");
        verify(surface.characterState === fake.characterState, "the live character state");
        compare(item("shopPreviewCaption").text, "Previewing this background with Lorin.");
        // The zoom stays within 0.5 .. 2.
        compare(page.previewZoom, 1);
        const zoomIn = item("shopPreviewZoomInButton");
        const zoomOut = item("shopPreviewZoomOutButton");
        for (let i = 0; i < 14; ++i)
            mouseClick(zoomIn);
        compare(page.previewZoom, 2);
        verify(!zoomIn.enabled);
        compare(surface.viewScale, 2);
        for (let j = 0; j < 20; ++j)
            mouseClick(zoomOut);
        compare(page.previewZoom, 0.5);
        verify(!zoomOut.enabled);
        mouseClick(item("shopPreviewUseBackgroundButton"));
        compare(backgroundSpy.count, 1);
        compare(backgroundSpy.signalArguments[0][0], 12);
        tryCompare(dialog, "visible", false);
        compare(page.previewItem, null);
        tryVerify(function () { return findChild(page, "shopPreviewCharacter") === null; }, 5000,
                  "the preview's character goes with the dialog");
        // A new preview starts at zoom 1 again.
        page.openPreview(page.bundleItem(catalogBundles[0]));
        tryCompare(dialog, "opened", true);
        compare(page.previewZoom, 1);
        compare(item("shopPreviewCaption").text, "Previewing 2 included items.");
        compare(item("shopPreviewCharacter").parameterOverrides,
                [{ name: "ParamMoonPin", value: 1 }, { name: "ParamPinSide", value: -1 }]);
        dialog.close();
        tryCompare(dialog, "visible", false);
    }

    // A video background's preview hands the player only the file the shop's fetch writes, never the address;
    // here nothing can be fetched (the download host is a closed port), so the player gets nothing.
    function test_a_preview_video_plays_only_a_fetched_file() {
        makePage(1280, 820);
        page.selectedGroup = "Backgrounds";
        page.selectedKey = "item-13";
        page.openPreview(page.selectedItem);
        const dialog = page.previewDialog;
        tryCompare(dialog, "opened", true);
        const clip = item("shopPreviewVideoFile");
        compare(clip.address, media + "tide.mp4");
        tryVerify(function () { return clip.errorString !== ""; }, 10000, "the fetch ends");
        compare(clip.file.toString(), "");
        compare(item("shopPreviewVideo").source.toString(), "");
        dialog.close();
        tryCompare(dialog, "visible", false);
    }

    function test_the_wardrobe_preview_wears_the_selection() {
        makePage(1280, 820, function (f) {
            f.shop.owned = [{ shopItemId: 11, amount: 1 }, { shopItemId: 12, amount: 1 }];
            f.settings.physicsQuality = "high";
        });
        page.wardrobeMode = true;
        compare(item("shopPageHeading").text, "Wardrobe");
        verify(!item("shopWallet").visible);
        verify(item("wardrobeBrowseShopButton").visible);
        const room = item("wardrobeDressingRoom");
        compare(room.width, 0.56 * 1280);
        compare(item("catalogBrowser").x, 0.58 * 1280);
        compare(item("catalogBrowser").width, 1280 - 0.58 * 1280 - 32);
        const surface = item("wardrobeCharacterPreview");
        compare(surface.renderGroup, "wardrobe-preview");
        compare(surface.characterState, { physicsQuality: "high" });
        const stub = surface.frontItem;
        compare(stub.characterId, "lorin");
        compare(stub.parameterOverrides, [], "the companion's own look first");
        compare(item("wardrobeSelectionTitle").text, "Original look");
        compare(item("wardrobeSelectionHint").text, "Select an owned item to preview it");
        verify(!item("wardrobeOriginalLookButton").enabled);
        compare(item("catalogCard11").Accessible.name, "Moon Pin, Owned");
        mouseClick(item("catalogCard11"));
        compare(stub.parameterOverrides, [{ name: "ParamMoonPin", value: 1 }, { name: "ParamPinSide", value: -1 }],
                "the stand-in item receives the accessory's overrides");
        compare(item("wardrobeSelectionTitle").text, "Moon Pin");
        compare(item("wardrobeSelectionHint").text, "Preview only · choose Use on Home to apply");
        verify(item("wardrobeItemDetailsButton").visible);
        verify(item("wardrobeOriginalLookButton").enabled);
        mouseClick(item("wardrobeOriginalLookButton"));
        compare(page.selectedKey, "original-look");
        compare(stub.parameterOverrides, []);
        // Backgrounds: the still image behind the companion, and the reset of the home background.
        mouseClick(item("shopCategoryBackgrounds"));
        compare(page.selectedGroup, "Backgrounds");
        mouseClick(item("catalogCard12"));
        compare(item("wardrobeBackgroundImage").source.toString(), duskPicture);
        mouseClick(item("restoreHomeBackgroundButton"));
        compare(backgroundSpy.count, 1);
        compare(backgroundSpy.signalArguments[0][0], 0);
        page.visible = false;
        tryVerify(function () { return findChild(page, "wardrobeCharacterPreview") === null; }, 5000,
                  "no render instance while hidden");
    }

    function test_empty_states_data() {
        return [
            { tag: "loading", busy: true, available: false, wardrobe: false, headline: "Loading collection…",
              body: "Checking your collection…", retry: true, explore: false },
            { tag: "loading in the wardrobe", busy: true, available: true, wardrobe: true,
              headline: "Loading collection…", body: "Checking your collection…", retry: false, explore: true },
            { tag: "unavailable", busy: false, available: false, wardrobe: false, headline: "Shop unavailable",
              body: "Check your connection and try again.", retry: true, explore: false },
            { tag: "empty wardrobe", busy: false, available: true, wardrobe: true,
              headline: "Your collection starts here",
              body: "Find a look you love. Your collected accessories will appear here.", retry: false,
              explore: true }
        ];
    }

    function test_empty_states(data) {
        makePage(1280, 820, function (f) {
            f.shop.available = data.available;
            if (!data.available) {
                f.shop.items = [];
                f.shop.bundles = [];
            }
        });
        page.wardrobeMode = data.wardrobe;
        fake.shopBusy = data.busy;
        compare(item("shopEmptyHeadline").text, data.headline);
        compare(item("shopEmptyBody").text, data.body);
        compare(item("shopRetryButton").visible, data.retry);
        compare(item("shopExploreButton").visible, data.explore);
        if (data.retry) {
            fake.clearCalls();
            fake.shopBusy = false;
            mouseClick(item("shopRetryButton"));
            compare(fake.countOf("refreshShop"), 1);
        }
    }

    function test_warning_and_refresh() {
        makePage(1280, 820, function (f) { f.shop.warning = "Session expired. Sign in again."; });
        verify(item("shopWarning").visible);
        compare(item("shopWarning").text, "Session expired. Sign in again.");
        fake.clearCalls();
        mouseClick(item("shopRefreshButton"));
        compare(fake.countOf("refreshShop"), 1);
        fake.shopBusy = true;
        verify(!item("shopRefreshButton").enabled);
    }

    // Without a catalog the empty state says the shop is unavailable, with Retry; the warning line, which
    // says the same, stays away.
    function test_an_unavailable_shop_says_so_once() {
        makePage(1280, 820, function (f) {
            f.shop.available = false;
            f.shop.items = [];
            f.shop.bundles = [];
            f.shop.warning = "Shop unavailable. Check your connection and retry.";
        });
        compare(item("shopEmptyHeadline").text, "Shop unavailable");
        verify(item("shopRetryButton").visible);
        verify(!item("shopWarning").visible);
    }
}
