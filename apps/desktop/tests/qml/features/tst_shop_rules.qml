import QtQuick
import QtTest
import Nuvel.Desktop
import Nuvel.Testing

// The shop page's catalog rules over one small catalog with the fake controller: filtering by mode, group
// and companion, the featured bundle, the selection and its resets, ownership (one rule with the window's
// background check), previews, prices, descriptions, the grid's columns and when and how an entry is bought.
TestCase {
    id: testCase
    name: "ShopRules"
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
            width: 1280
            height: 820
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
    readonly property var catalogItems: [
        { id: 1, name: "Star Clip", description: "A clip shaped like a star.", price: 100, amount: 1,
          category: "HAIR", character: null, isCharacterRelated: false, shopVisible: true,
          purchaseKind: "backend", imageUrl: media + "clip.png", videoUrl: null,
          parameters: [{ name: "ParamClip", value: 1 }], serverAvailable: true },
        { id: 2, name: "Lorin Scarf", description: "default", price: 200, amount: 1, category: "NECK",
          character: "lorin", isCharacterRelated: true, shopVisible: true, purchaseKind: "backend",
          imageUrl: null, videoUrl: null, parameters: [{ name: "ParamScarf", value: 2 }], serverAvailable: true },
        { id: 3, name: "Mira Hat", description: "", price: 150, amount: 1, category: "HAT", character: "mira",
          isCharacterRelated: true, shopVisible: true, purchaseKind: "backend", imageUrl: null, videoUrl: null,
          parameters: [{ name: "ParamHat", value: 1 }], serverAvailable: true },
        { id: 4, name: "Night Sky", description: "default", price: 1050, amount: 1, category: "BG",
          character: null, isCharacterRelated: false, shopVisible: true, purchaseKind: "backend",
          imageUrl: media + "night.png", videoUrl: null, parameters: [], serverAvailable: true },
        { id: 5, name: "Rain Loop", description: "video", price: 300, amount: 1, category: "BG", character: null,
          isCharacterRelated: false, shopVisible: true, purchaseKind: "backend", imageUrl: media + "rain.png",
          videoUrl: media + "rain.mp4", parameters: [], serverAvailable: true },
        { id: 6, name: "Bundle Bow", description: "", price: 80, amount: 1, category: "HAIR", character: "lorin",
          isCharacterRelated: true, shopVisible: false, purchaseKind: "backend", imageUrl: null, videoUrl: null,
          parameters: [{ name: "ParamBow", value: 1 }, { name: "ParamBowTilt", value: -3 }],
          serverAvailable: true },
        { id: 7, name: "Gem Pouch", description: "", price: 4.5, amount: 500, category: "Gem", character: null,
          isCharacterRelated: false, shopVisible: true, purchaseKind: "external", imageUrl: null, videoUrl: null,
          parameters: [], serverAvailable: false },
        { id: 8, name: "Plain Band", description: "", price: 999.6, amount: 1, category: "WRIST", character: null,
          isCharacterRelated: false, shopVisible: true, purchaseKind: "backend", imageUrl: null, videoUrl: null,
          parameters: [], serverAvailable: false }
    ]
    readonly property var catalogBundles: [
        { id: 20, name: "Lorin Set", description: "", totalPrice: 400, itemIds: [6, 99, 2], character: "lorin",
          imageUrl: media + "lorin-set.png", serverAvailable: true },
        { id: 21, name: "Mira Set", description: "Mira's own.", totalPrice: 300, itemIds: [3], character: "mira",
          imageUrl: media + "mira-set.png", serverAvailable: true },
        { id: 22, name: "Empty Set", description: "", totalPrice: 0, itemIds: [], character: "lorin",
          imageUrl: "", serverAvailable: true }
    ]

    property var fake: null
    property var page: null

    function makePage(prepare) {
        fake = createTemporaryObject(controllerComponent, testCase);
        fake.characters.items = [{ id: "lorin", name: "Lorin" }, { id: "mira", name: "Mira" }];
        fake.activeCharacter = "lorin";
        fake.auth.state = "signed_in";
        fake.auth.resources = { numGems: 1000, userEnergy: 5 };
        fake.shop.items = catalogItems;
        fake.shop.bundles = catalogBundles;
        fake.shop.owned = [];
        fake.shop.signedIn = true;
        fake.shop.available = true;
        if (prepare)
            prepare(fake);
        page = createTemporaryObject(pageComponent, testCase, { controller: fake,
                                                                 numberLocale: Qt.locale("en_US") });
        backgroundSpy.target = page;
        backgroundSpy.clear();
        return page;
    }

    function names(list) {
        return list.map(function (entry) { return entry.name; });
    }

    function item(id) {
        return catalogItems.filter(function (entry) { return entry.id === id; })[0];
    }

    function test_refreshes_when_created_and_shown() {
        makePage();
        compare(fake.countOf("refreshShop"), 1, "the catalog loads as soon as the page exists");
        compare(fake.countOf("refreshAccountResources"), 0);
        page.visible = false;
        page.visible = true;
        compare(fake.countOf("refreshShop"), 2);
        compare(fake.countOf("refreshAccountResources"), 1, "signed in: the balance is refreshed too");
        fake.auth.state = "cached_offline";
        page.visible = false;
        page.visible = true;
        compare(fake.countOf("refreshShop"), 3);
        compare(fake.countOf("refreshAccountResources"), 1, "only exactly signed_in asks for the resources");
    }

    function test_filtering_by_mode_group_and_companion_data() {
        return [
            { tag: "Featured: visible accessories and backgrounds of the companion or of none, no gems",
              wardrobe: false, group: "Featured", owned: [],
              expected: ["Star Clip", "Lorin Scarf", "Night Sky", "Rain Loop", "Plain Band"] },
            { tag: "Gems lists only the gem packs", wardrobe: false, group: "Gems", owned: [],
              expected: ["Gem Pouch"] },
            { tag: "Accessories leave out another companion's and the bundle-only item", wardrobe: false,
              group: "Accessories", owned: [], expected: ["Star Clip", "Lorin Scarf", "Plain Band"] },
            { tag: "Backgrounds", wardrobe: false, group: "Backgrounds", owned: [],
              expected: ["Night Sky", "Rain Loop"] },
            { tag: "the wardrobe lists owned items, bundle-only ones too, never another companion's",
              wardrobe: true, group: "Accessories",
              owned: [{ shopItemId: 6, character: "lorin", amount: 1 }, { shopItemId: 3, character: "mira", amount: 1 },
                      { shopItemId: 1, character: null, amount: 1 }],
              expected: ["Star Clip", "Bundle Bow"] },
            { tag: "an owned entry with amount 0 owns nothing", wardrobe: true, group: "Backgrounds",
              owned: [{ shopItemId: 4, amount: 0 }, { shopItemId: 5, amount: 2 }], expected: ["Rain Loop"] },
            { tag: "a missing amount counts as one", wardrobe: true, group: "Backgrounds",
              owned: [{ shopItemId: 4 }], expected: ["Night Sky"] },
            { tag: "a companion's item owned for another companion is not owned", wardrobe: true,
              group: "Accessories", owned: [{ shopItemId: 2, character: "mira", amount: 1 }], expected: [] }
        ];
    }

    function test_filtering_by_mode_group_and_companion(data) {
        makePage(function (f) { f.shop.owned = data.owned; });
        page.wardrobeMode = data.wardrobe;
        page.selectedGroup = data.group;
        compare(names(page.filteredItems), data.expected);
    }

    function test_switching_companion_changes_the_lists_and_resets_the_selection() {
        makePage(function (f) { f.shop.owned = [{ shopItemId: 3, character: "mira", amount: 1 }]; });
        page.selectedGroup = "Accessories";
        page.selectedKey = "item-2";
        compare(page.selectedItem.name, "Lorin Scarf");
        fake.activeCharacter = "mira";
        compare(page.selectedKey, "", "the shop falls back to its first entry");
        compare(names(page.filteredItems), ["Star Clip", "Mira Hat", "Plain Band"]);
        compare(page.selectedItem.name, "Star Clip");
        compare(page.featuredBundle.name, "Mira Set");
        page.wardrobeMode = true;
        compare(names(page.filteredItems), ["Mira Hat"], "owned for this companion: listed once it is active");
        page.selectedKey = "item-3";
        fake.activeCharacter = "lorin";
        compare(page.selectedKey, "original-look");
        compare(page.selectedItem, null);
        compare(page.filteredItems.length, 0);
    }

    function test_selection_rules() {
        makePage();
        page.selectedGroup = "Featured";
        compare(page.selectedItem.name, "Star Clip", "the shop selects its first entry");
        compare(page.featuredBundle.name, "Lorin Set");
        compare(page.featuredBundle.isBundle, true);
        compare(page.featuredBundle.price, 400);
        compare(page.featuredBundle.category, "Bundle");
        page.selectedKey = "bundle-20";
        compare(page.selectedItem.name, "Lorin Set", "the featured bundle is selected through its key");
        page.selectedKey = "item-4";
        compare(page.selectedItem.name, "Night Sky");
        page.selectedKey = "item-3";
        compare(page.selectedItem.name, "Star Clip", "an entry not listed falls back to the first");
        page.selectedGroup = "Backgrounds";
        compare(page.selectedKey, "", "a group change clears the key");
        page.selectedKey = "bundle-20";
        compare(page.selectedItem.name, "Night Sky", "the bundle is selectable only on Featured");
        page.wardrobeMode = true;
        compare(page.selectedGroup, "Accessories");
        compare(page.selectedKey, "original-look");
        compare(page.selectedItem, null, "the wardrobe has no selection until a card is clicked");
    }

    function test_featured_bundle_without_listed_items() {
        makePage(function (f) {
            f.shop.items = [item(6), item(7)];
        });
        page.selectedGroup = "Featured";
        compare(page.filteredItems.length, 0);
        compare(page.selectedItem, null);
        verify(findChild(page, "shopFeaturedBanner").visible);
        compare(findChild(page, "shopEmptyHeadline").text, "Nothing here just yet");
        compare(findChild(page, "shopEmptyBody").text, "More looks for Lorin will appear here.");
        verify(!findChild(page, "shopDisplayStand").visible, "nothing selected: no display stand");
        mouseClick(findChild(page, "shopFeaturedBanner"));
        compare(page.selectedKey, "bundle-20");
        verify(findChild(page, "shopDisplayStand").visible);
        compare(findChild(page, "shopSelectedName").text, "Lorin Set");
    }

    function test_ownership_data() {
        const lorinBow = { shopItemId: 6, character: "lorin", amount: 1 };
        const lorinScarf = { shopItemId: 2, character: "lorin", amount: 1 };
        return [
            { tag: "no entry", entry: null, owned: [lorinBow], expected: 0 },
            { tag: "item owned by anyone's entry when it belongs to no companion", entry: item(1),
              owned: [{ shopItemId: 1, character: "mira", amount: 3 }], expected: 3 },
            { tag: "ids compare as numbers", entry: item(1), owned: [{ shopItemId: "1", amount: 1 }], expected: 1 },
            { tag: "amount 0 is not owned", entry: item(1), owned: [{ shopItemId: 1, amount: 0 }], expected: 0 },
            { tag: "a later entry with an amount counts", entry: item(1),
              owned: [{ shopItemId: 1, amount: 0 }, { shopItemId: 1, amount: 2 }], expected: 2 },
            { tag: "companion item needs its companion's entry", entry: item(2),
              owned: [{ shopItemId: 2, character: "mira", amount: 1 }], expected: 0 },
            { tag: "companion item with its companion's entry", entry: item(2), owned: [lorinScarf], expected: 1 },
            { tag: "bundle with every item owned for its companion", bundle: 20,
              owned: [lorinBow, lorinScarf, { shopItemId: 99, character: "lorin", amount: 1 }], expected: 1 },
            { tag: "bundle with one item missing", bundle: 20, owned: [lorinBow, lorinScarf], expected: 0 },
            { tag: "bundle items owned for another companion", bundle: 20,
              owned: [{ shopItemId: 6, character: "mira", amount: 1 }, { shopItemId: 2, character: "mira", amount: 1 },
                      { shopItemId: 99, character: "mira", amount: 1 }], expected: 0 },
            { tag: "bundle item with amount 0", bundle: 20,
              owned: [lorinBow, { shopItemId: 2, character: "lorin", amount: 0 },
                      { shopItemId: 99, character: "lorin", amount: 1 }], expected: 0 },
            { tag: "bundle without items is never owned", bundle: 22, owned: [lorinBow], expected: 0 }
        ];
    }

    function test_ownership(data) {
        makePage(function (f) { f.shop.owned = data.owned; });
        const entry = data.bundle !== undefined
                      ? page.bundleItem(catalogBundles.filter(function (b) { return b.id === data.bundle; })[0])
                      : data.entry;
        compare(page.ownedAmount(entry), data.expected);
    }

    function test_balance_data() {
        return [
            { tag: "numGems", resources: { numGems: 70 }, wish: { gems: 5 }, expected: 70 },
            { tag: "numGems 0 counts", resources: { numGems: 0 }, wish: { gems: 5 }, expected: 0 },
            { tag: "absent numGems takes the wish state's", resources: {}, wish: { gems: 5 }, expected: 5 },
            { tag: "null numGems takes the wish state's", resources: { numGems: null }, wish: { gems: 9 },
              expected: 9 },
            { tag: "neither", resources: {}, wish: {}, expected: 0 }
        ];
    }

    function test_balance(data) {
        makePage(function (f) {
            f.auth.resources = data.resources;
            f.rewards.wish = data.wish;
        });
        compare(page.balance, data.expected);
    }

    function test_prices_and_labels_data() {
        return [
            { tag: "external price with two decimals", id: 7, price: "$4.50 · Mobile",
              label: "Available on mobile", can: false },
            { tag: "external also while signed out", id: 7, signedIn: false, gems: 0, price: "$4.50 · Mobile",
              label: "Available on mobile", can: false },
            { tag: "gems with group separators", id: 4, gems: 1050, price: "1,050 Gems", label: "Buy for 1,050 Gems",
              can: true },
            { tag: "balance equal to the price", id: 4, gems: 1050, price: "1,050 Gems", label: "Buy for 1,050 Gems",
              can: true },
            { tag: "one gem less", id: 4, gems: 1049, price: "1,050 Gems", label: "Not enough gems", can: false },
            { tag: "a fraction of a gem rounds", id: 8, gems: 2000, price: "1,000 Gems",
              label: "Not in the live catalog", can: false },
            { tag: "signed out", id: 1, signedIn: false, price: "100 Gems", label: "Sign in to purchase", can: false },
            { tag: "catalog unavailable", id: 1, available: false, price: "100 Gems", label: "Shop unavailable",
              can: false },
            { tag: "already owned", id: 1, owned: [{ shopItemId: 1, amount: 1 }], price: "100 Gems",
              label: "Buy for 100 Gems", can: false },
            { tag: "owned with amount 0 can be bought", id: 1, owned: [{ shopItemId: 1, amount: 0 }],
              price: "100 Gems", label: "Buy for 100 Gems", can: true },
            { tag: "bundle-only item", id: 6, price: "80 Gems", label: "Buy for 80 Gems", can: false },
            { tag: "bundle", bundle: 20, price: "400 Gems", label: "Buy for 400 Gems", can: true }
        ];
    }

    function test_prices_and_labels(data) {
        makePage(function (f) {
            f.auth.resources = { numGems: data.gems !== undefined ? data.gems : 1000 };
            f.shop.signedIn = data.signedIn !== undefined ? data.signedIn : true;
            f.shop.available = data.available !== undefined ? data.available : true;
            f.shop.owned = data.owned ? data.owned : [];
        });
        const entry = data.bundle !== undefined ? page.bundleItem(catalogBundles[0]) : item(data.id);
        compare(page.priceText(entry), data.price);
        compare(page.purchaseLabel(entry), data.label);
        compare(page.canPurchase(entry), data.can);
    }

    function test_descriptions_data() {
        return [
            { tag: "own description", id: 1, expected: "A clip shaped like a star." },
            { tag: "'default' on an accessory", id: 2, expected: "Try this accessory on Lorin before purchasing." },
            { tag: "accessory in the wardrobe", id: 2, wardrobe: true,
              expected: "Preview this item from Lorin's wardrobe." },
            { tag: "'video' on a video background", id: 5, expected: "Animated background loop for the launcher stage." },
            { tag: "'default' on a still background", id: 4, expected: "Backgrounds" },
            { tag: "gem pack", id: 7, expected: "Gems" },
            { tag: "bundle without a description", bundle: 0, expected: "A set of 3 items for Lorin." },
            { tag: "bundle with one", bundle: 1, expected: "Mira's own." }
        ];
    }

    function test_descriptions(data) {
        makePage();
        if (data.wardrobe)
            page.wardrobeMode = true;
        const entry = data.bundle !== undefined ? page.bundleItem(catalogBundles[data.bundle]) : item(data.id);
        compare(page.itemDescription(entry), data.expected);
        compare(page.itemDescription(null), "");
    }

    function test_previews_data() {
        return [
            { tag: "accessory's own parameters", id: 1, parameters: [{ name: "ParamClip", value: 1 }], can: true },
            { tag: "bundle follows its item ids, skipping unknown ones", bundle: 0,
              parameters: [{ name: "ParamBow", value: 1 }, { name: "ParamBowTilt", value: -3 },
                           { name: "ParamScarf", value: 2 }], can: true },
            { tag: "bundle without parameters", bundle: 2, parameters: [], can: false },
            { tag: "accessory without parameters", id: 8, parameters: [], can: false },
            { tag: "background with an image", id: 4, parameters: [], can: true },
            { tag: "gem pack", id: 7, parameters: [], can: false }
        ];
    }

    function test_previews(data) {
        makePage();
        const entry = data.bundle !== undefined ? page.bundleItem(catalogBundles[data.bundle]) : item(data.id);
        compare(page.previewParameters(entry), data.parameters);
        compare(page.canPreview(entry), data.can);
    }

    function test_keys_groups_icons_and_columns() {
        makePage();
        compare(page.keyFor(item(4)), "item-4");
        compare(page.keyFor(page.bundleItem(catalogBundles[0])), "bundle-20");
        compare(page.keyFor(null), "");
        compare(page.keyFor({ id: 9007199254740991 }), "item-9007199254740991");
        compare(page.groupFor(item(7)), "Gems");
        compare(page.groupFor(item(4)), "Backgrounds");
        compare(page.groupFor({ id: 1 }), "Accessories", "a missing category is an accessory");
        compare(page.groupFor(page.bundleItem(catalogBundles[0])), "Bundles");
        compare(page.categoryIcon("Gems"), "gem");
        compare(page.categoryIcon("Backgrounds"), "screen");
        compare(page.categoryIcon("Featured"), "grid");
        compare(page.categoryIcon("Accessories"), "hanger");
        compare(page.groups, ["Featured", "Accessories", "Backgrounds", "Gems"]);
        page.wardrobeMode = true;
        compare(page.groups, ["Accessories", "Backgrounds"]);
        const columns = [[0, 1], [329, 1], [330, 2], [499, 2], [500, 3], [669, 3], [670, 4], [5000, 4]];
        for (let i = 0; i < columns.length; ++i)
            compare(page.gridColumns(columns[i][0]), columns[i][1], "width " + columns[i][0]);
        compare(page.characterNameFor("mira"), "Mira");
        compare(page.characterNameFor("zed"), "zed");
        compare(page.activeCharacterName, "Lorin");
        fake.activeCharacter = "zed";
        compare(page.activeCharacterName, "zed");
        fake.activeCharacter = "";
        compare(page.activeCharacterName, "Character");
    }

    function test_media_only_from_the_catalog_origin_data() {
        return [
            { tag: "https under the shop folder", url: "https://downloads.nuvel.app/shop/v1/a.png", ok: true,
              picture: "image://shop/aHR0cHM6Ly9kb3dubG9hZHMubnV2ZWwuYXBwL3Nob3AvdjEvYS5wbmc" },
            { tag: "plain http", url: "http://downloads.nuvel.app/shop/v1/a.png", ok: false },
            { tag: "another host", url: "https://cdn.example.com/shop/v1/a.png", ok: false },
            { tag: "outside the shop folder", url: "https://downloads.nuvel.app/content/a.png", ok: false },
            { tag: "a file", url: "file:///etc/passwd", ok: false },
            { tag: "climbing out", url: "https://downloads.nuvel.app/shop/v1/../../a.png", ok: false },
            { tag: "with a user", url: "https://u@downloads.nuvel.app/shop/v1/a.png", ok: false },
            { tag: "relative", url: "a.png", ok: false }
        ];
    }

    function test_media_only_from_the_catalog_origin(data) {
        makePage();
        const entry = { id: 50, category: "BG", imageUrl: data.url, videoUrl: data.url };
        // A picture is asked of the image provider, never loaded from its address; a video's checked address
        // is what a ShopVideo fetches.
        compare(page.imageSource(entry), data.ok ? data.picture : "");
        compare(page.videoSource(entry), data.ok ? data.url : "");
        compare(page.imageSource(null), "");
    }

    function test_wardrobe_entry_and_leaving_it() {
        makePage();
        page.selectedGroup = "Featured";
        page.wardrobeMode = true;
        compare(page.selectedGroup, "Accessories");
        compare(page.selectedKey, "original-look");
        page.selectedGroup = "Backgrounds";
        mouseClick(findChild(page, "wardrobeBrowseShopButton"));
        verify(!page.wardrobeMode);
        compare(page.selectedGroup, "Backgrounds", "the shop opens on the group the wardrobe showed");
        compare(page.selectedItem.name, "Night Sky");
        mouseClick(findChild(page, "shopWardrobeButton"));
        verify(page.wardrobeMode);
        compare(page.selectedGroup, "Accessories");
        compare(page.selectedItem, null);
    }

    function test_set_background_only_for_an_owned_background() {
        makePage(function (f) { f.shop.owned = [{ shopItemId: 5, amount: 1 }, { shopItemId: 1, amount: 1 }]; });
        page.selectedKey = "item-4";
        page.itemDialog.open();
        tryCompare(page.itemDialog, "opened", true);
        page.setBackground(item(4));
        page.setBackground(item(1));
        compare(backgroundSpy.count, 0, "not owned, or not a background: nothing");
        verify(page.itemDialog.visible, "and nothing closes");
        page.setBackground(item(5));
        compare(backgroundSpy.count, 1);
        compare(backgroundSpy.signalArguments[0][0], 5);
        tryCompare(page.itemDialog, "visible", false);
    }

    function test_confirming_checks_again() {
        makePage(function (f) { f.auth.resources = { numGems: 400 }; });
        page.pendingKey = "bundle-20";
        page.confirmPurchase();
        compare(fake.callsOf("buyShopBundle").length, 1);
        compare(fake.callsOf("buyShopBundle")[0].args, [20, "lorin"]);
        page.pendingKey = "item-1";
        fake.shopBusy = true;
        page.confirmPurchase();
        compare(fake.countOf("buyShopItem"), 0, "nothing while a shop command runs");
        fake.shopBusy = false;
        page.confirmPurchase();
        compare(fake.callsOf("buyShopItem")[0].args, [1, ""], "an item of no companion goes with an empty text");
        page.pendingKey = "item-6";
        compare(page.pendingItem, null, "a bundle-only item is no pending entry");
        page.confirmPurchase();
        compare(fake.countOf("buyShopItem"), 1);
        page.pendingKey = "item-4";
        page.confirmPurchase();
        compare(fake.countOf("buyShopItem"), 1, "not enough gems: nothing");
    }
}
