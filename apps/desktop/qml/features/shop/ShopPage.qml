import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Nuvel.Desktop
import Nuvel.Native
import "ShopRules.js" as Rules

// The shop and the wardrobe in one page. The page holds no catalog of its own: every list, selection and
// label is derived from the controller's shop model in bindings over the rules of ShopRules.js, so a model
// change re-evaluates all of them; the page acts only through refreshShop, refreshAccountResources,
// buyShopItem, buyShopBundle and the backgroundSelected signal. Media reach an image or a video only from
// the catalog's own origin (ShopMediaUrls), whatever the model holds.
FocusScope {
    id: page
    objectName: "shopPage"

    required property var controller
    property string selectedGroup: "Accessories"
    property bool wardrobeMode: false
    property string selectedKey: ""
    property string pendingKey: ""
    readonly property var pendingItem: findCatalogItem(pendingKey)
    property var previewItem: null
    property real previewZoom: 1

    readonly property var shopModel: controller ? controller.shop : null
    readonly property var shopItems: shopModel && shopModel.items ? shopModel.items : []
    readonly property var shopBundles: shopModel && shopModel.bundles ? shopModel.bundles : []
    readonly property var shopOwned: shopModel && shopModel.owned ? shopModel.owned : []
    readonly property bool shopSignedIn: !!(shopModel && shopModel.signedIn)
    readonly property string shopWarning: shopModel && shopModel.warning ? shopModel.warning : ""
    readonly property bool shopBusy: !!(controller && controller.shopBusy)
    readonly property string activeCharacter: controller && controller.activeCharacter
                                              ? controller.activeCharacter : ""

    readonly property bool catalogAvailable: !!(shopModel && shopModel.available)
    readonly property var groups: Rules.groupsFor(wardrobeMode)
    readonly property var filteredItems: filterItems()
    readonly property var featuredBundle: findFeaturedBundle()
    readonly property var selectedItem: findSelectedItem()
    readonly property real balance: Rules.balanceOf(controller && controller.auth ? controller.auth.resources : null,
                                                    controller && controller.rewards ? controller.rewards.wish
                                                                                     : null)
    readonly property real launcherStageAspect: 1280 / 820
    readonly property string activeCharacterName: {
        const items = controller && controller.characters && controller.characters.items
                      ? controller.characters.items : [];
        for (let i = 0; i < items.length; ++i) {
            if (items[i].id === activeCharacter)
                return items[i].name;
        }
        return activeCharacter !== "" ? activeCharacter : qsTr("Character");
    }
    readonly property string physicsQuality: controller && controller.settings && controller.settings.physicsQuality
                                             ? controller.settings.physicsQuality : "balanced"

    // The locale of prices and balances; the system's, which a test may replace.
    property var numberLocale: Qt.locale()
    // The character item of the previews; a test puts a stand-in here.
    property Component characterItemComponent: Component {
        Live2DCharacterItem {}
    }

    readonly property alias itemDialog: itemDialog
    readonly property alias previewDialog: previewDialog
    readonly property alias purchaseDialog: purchaseDialog

    signal backgroundSelected(int itemId)

    // ---- The rules, as the dialogs and views call them ----

    function groupFor(item) { return Rules.groupFor(item); }
    function categoryIcon(group) { return Rules.categoryIcon(group); }
    function bundleItem(bundle) { return Rules.bundleItem(bundle); }
    function keyFor(item) { return Rules.keyFor(item); }
    function characterNameFor(id) {
        const items = controller && controller.characters && controller.characters.items
                      ? controller.characters.items : [];
        for (let i = 0; i < items.length; ++i) {
            if (items[i].id === id)
                return items[i].name;
        }
        return id;
    }
    function findFeaturedBundle() { return Rules.findFeaturedBundle(shopBundles, activeCharacter); }
    function filterItems() {
        return Rules.filterItems({ items: shopItems, owned: shopOwned, wardrobeMode: wardrobeMode,
                                   selectedGroup: selectedGroup, activeCharacter: activeCharacter });
    }
    function findSelectedItem() {
        return Rules.findSelectedItem({ selectedKey: selectedKey, wardrobeMode: wardrobeMode,
                                        selectedGroup: selectedGroup, featuredBundle: featuredBundle,
                                        filteredItems: filteredItems });
    }
    function findCatalogItem(key) { return Rules.findCatalogItem(key, shopItems, shopBundles); }
    function ownedAmount(item) { return Rules.ownedAmount(item, shopOwned); }
    function isOwned(item) { return ownedAmount(item) > 0; }
    function previewParameters(item) { return Rules.previewParameters(item, shopItems); }
    function canPreview(item) { return Rules.canPreview(item, shopItems); }
    function isVideoBackground(item) { return Rules.isVideoBackground(item); }
    function isBackground(item) { return !!item && groupFor(item) === "Backgrounds"; }
    // The catalog's addresses are checked when it loads; a value that is not on its origin is never fetched.
    // A picture's source is the image provider's url; a video's address goes to a ShopVideo, never a player.
    function imageSource(item) { return item ? ShopMediaUrls.image(Rules.textOf(item.imageUrl)) : ""; }
    function videoSource(item) { return item ? ShopMediaUrls.trusted(Rules.textOf(item.videoUrl)) : ""; }
    function priceText(item) { return Rules.priceText(item, numberLocale); }
    function itemDescription(item) {
        return Rules.itemDescription(item, { wardrobeMode: wardrobeMode, activeCharacterName: activeCharacterName });
    }
    function gridColumns(width) { return Rules.gridColumns(width); }
    function purchaseState() {
        return { catalogAvailable: catalogAvailable, signedIn: shopSignedIn, balance: balance, owned: shopOwned };
    }
    function canPurchase(item) { return Rules.canPurchase(item, purchaseState()); }
    function purchaseLabel(item) { return Rules.purchaseLabel(item, purchaseState(), numberLocale); }
    function wholeNumber(value) { return Rules.wholeNumber(value, numberLocale); }

    function setBackground(item) {
        if (!isBackground(item) || !isOwned(item))
            return;
        backgroundSelected(Number(item.id));
        previewDialog.close();
        itemDialog.close();
    }

    function openPreview(item) {
        if (!canPreview(item))
            return;
        previewItem = item;
        previewZoom = 1;
        itemDialog.close();
        previewDialog.open();
    }

    function requestPurchase(item) {
        pendingKey = keyFor(item);
        purchaseDialog.open();
    }

    function confirmPurchase() {
        const item = pendingItem;
        if (shopBusy || !canPurchase(item))
            return;
        const character = item.character ? String(item.character) : "";
        if (item.isBundle === true)
            controller.buyShopBundle(Number(item.id), character);
        else
            controller.buyShopItem(Number(item.id), character);
    }

    // "Browse shop" and "Explore shop": the shop opens on the group the wardrobe showed.
    function leaveWardrobe() {
        const group = selectedGroup;
        wardrobeMode = false;
        selectedGroup = group;
    }

    function refresh() {
        if (!controller)
            return;
        controller.refreshShop();
        if (controller.auth && controller.auth.state === "signed_in")
            controller.refreshAccountResources();
    }

    function clearSelection() {
        selectedKey = wardrobeMode ? Rules.originalLookKey : "";
    }

    onSelectedGroupChanged: {
        clearSelection();
        catalogBrowser.catalogView.contentY = 0;
        displayStand.standView.contentY = 0;
    }
    onSelectedKeyChanged: displayStand.standView.contentY = 0
    onWardrobeModeChanged: {
        selectedGroup = "Accessories";
        clearSelection();
        catalogBrowser.catalogView.contentY = 0;
    }
    onVisibleChanged: {
        if (visible)
            refresh();
    }
    Component.onCompleted: {
        if (controller)
            controller.refreshShop();
    }

    Connections {
        target: page.controller
        ignoreUnknownSignals: true

        function onActiveCharacterChanged() {
            page.clearSelection();
            catalogBrowser.catalogView.contentY = 0;
        }
    }

    // ---- Heading, wallet, "Browse shop" ----

    Text {
        objectName: "shopPageHeading"
        x: Theme.collectionHeadingX
        y: Theme.collectionHeadingY
        text: page.wardrobeMode ? qsTr("Wardrobe") : qsTr("Shop")
        font.family: Theme.fontFamily
        font.pixelSize: Theme.fontSizeHeadline
        font.weight: Theme.weightDemi
        color: Theme.ink
    }

    Rectangle {
        id: wallet
        objectName: "shopWallet"
        visible: !page.wardrobeMode
        height: Theme.shop.walletHeight
        width: Math.max(138, balanceText.implicitWidth + 96)
        x: page.width - width - Theme.spaceXl
        y: Theme.spaceXl
        radius: Theme.radiusSmall
        color: Theme.collectionSurface
        border.width: 1
        border.color: Theme.collectionLine

        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: Theme.shop.walletLeftPadding
            anchors.rightMargin: Theme.shop.walletRightPadding
            spacing: Theme.shop.walletSpacing

            Image {
                Layout.preferredWidth: Theme.shop.walletGemWidth
                Layout.preferredHeight: Theme.shop.walletGemHeight
                source: "qrc:/artwork/wish-gem.png"
                fillMode: Image.PreserveAspectFit
                // The picture is drawn large for the reward dialogs; decoded whole it held 6 MiB for this
                // wallet's icon.
                sourceSize.width: Theme.chrome.gemArtSource
                sourceSize.height: Theme.chrome.gemArtSource
                smooth: true
                mipmap: true
            }
            Text {
                id: balanceText
                objectName: "shopWalletBalance"
                Layout.fillWidth: true
                text: page.wholeNumber(page.balance)
                font.family: Theme.fontFamily
                font.pixelSize: Theme.fontSizeSubtitle
                font.weight: Theme.weightBold
                color: Theme.ink
            }
            NuvelIconButton {
                objectName: "shopBuyGemsButton"
                diameter: Theme.shop.iconButtonDiameter
                iconName: "plus"
                tooltip: qsTr("Buy gems")
                onClicked: page.selectedGroup = "Gems"
            }
        }
    }

    NuvelButton {
        objectName: "wardrobeBrowseShopButton"
        visible: page.wardrobeMode
        kind: "secondary"
        iconName: "shop"
        text: qsTr("Browse shop")
        x: page.width - width - Theme.spaceXl
        y: Theme.spaceXl
        onClicked: page.leaveWardrobe()
    }

    // ---- Shop: the category column ----

    Column {
        objectName: "shopCategoryColumn"
        visible: !page.wardrobeMode
        x: Theme.spaceXl
        y: Theme.shop.contentTop
        width: Theme.shop.categoryColumnWidth
        spacing: Theme.spaceSm

        Repeater {
            model: page.wardrobeMode ? [] : page.groups
            delegate: ShopCategoryChoice {
                shop: page
                required property string modelData
                category: modelData
            }
        }
        Item {
            width: 1
            height: Theme.spaceLg
        }
        NuvelButton {
            objectName: "shopWardrobeButton"
            width: parent.width
            kind: "ghost"
            iconName: "hanger"
            text: qsTr("Wardrobe")
            onClicked: page.wardrobeMode = true
        }
    }

    // ---- Wardrobe: the dressing room, made when the wardrobe first shows ----

    LazyItem {
        id: dressingRoomHolder
        readonly property Item shopPage: page
        shown: page.wardrobeMode
        sourceComponent: Component {
            ShopDressingRoom {
                page: dressingRoomHolder.shopPage
            }
        }
    }

    Rectangle {
        objectName: "wardrobeDivider"
        visible: page.wardrobeMode
        x: catalogBrowser.x - Theme.spaceLg
        y: Theme.shop.wardrobeDividerTop
        width: 1
        height: page.height - Theme.shop.wardrobeDividerTop - Theme.spaceXl
        color: Theme.collectionLine
    }

    // ---- The catalog browser ----

    ShopCatalogBrowser {
        id: catalogBrowser
        page: page
        width: page.wardrobeMode ? page.width - x - Theme.spaceXxl
                                 : page.width - 184 - (displayStand.visible ? displayStand.width + Theme.spaceXl : 0)
                                   - Theme.spaceXl
    }

    // ---- Shop: the display stand of the selection ----

    ShopDisplayStand {
        id: displayStand
        page: page
    }

    // ---- The dialogs ----

    ShopItemDialog {
        id: itemDialog
        page: page
    }

    ShopPreviewDialog {
        id: previewDialog
        page: page
    }

    ShopPurchaseDialog {
        id: purchaseDialog
        page: page
    }
}
