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
        catalogView.contentY = 0;
        standView.contentY = 0;
    }
    onSelectedKeyChanged: standView.contentY = 0
    onWardrobeModeChanged: {
        selectedGroup = "Accessories";
        clearSelection();
        catalogView.contentY = 0;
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
            catalogView.contentY = 0;
        }
    }

    // ---- Inline components ----

    component CategoryChoice: Button {
        id: choice

        required property string category
        readonly property bool selected: page.selectedGroup === category

        objectName: "shopCategory" + category
        implicitWidth: page.wardrobeMode ? 142 : 140
        implicitHeight: page.wardrobeMode ? 44 : 64
        activeFocusOnTab: true
        hoverEnabled: true
        text: category
        Accessible.name: category
        Accessible.description: selected ? qsTr("Selected category") : ""
        onClicked: page.selectedGroup = category

        contentItem: Item {
            Row {
                anchors.centerIn: parent
                spacing: Theme.spaceSm

                NuvelIcon {
                    anchors.verticalCenter: parent.verticalCenter
                    width: 20
                    height: 20
                    kind: page.categoryIcon(choice.category)
                    color: choice.selected ? Theme.accent : Theme.inkSoft
                }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: choice.category
                    font.family: Theme.fontFamily
                    font.pixelSize: Theme.fontSizeBodyLarge
                    font.weight: Theme.weightDemi
                    color: choice.selected ? Theme.ink : Theme.muted
                }
            }
        }
        background: Rectangle {
            radius: Theme.radiusSmall
            color: choice.hovered || choice.selected ? Theme.collectionSurface : "transparent"
            border.width: choice.visualFocus ? 2 : 0
            border.color: Theme.accent

            Rectangle {
                visible: choice.selected
                anchors.left: parent.left
                anchors.verticalCenter: parent.verticalCenter
                width: 3
                height: parent.height / 2
                color: Theme.accent
            }
        }
    }

    component CatalogCard: Button {
        id: card

        required property var entry
        readonly property bool owned: page.isOwned(entry)
        readonly property bool backgroundEntry: page.isBackground(entry)
        readonly property bool selected: page.keyFor(entry) === page.keyFor(page.selectedItem)
        readonly property bool external: entry.purchaseKind === "external"
        readonly property string imageUrl: page.imageSource(entry)

        objectName: "catalogCard" + Rules.idText(entry.id)
        height: 184
        leftPadding: Theme.spaceSm
        rightPadding: Theme.spaceSm
        topPadding: 6
        bottomPadding: 6
        activeFocusOnTab: true
        hoverEnabled: true
        text: entry.name
        Accessible.name: Rules.textOf(entry.name) + ", " + (page.wardrobeMode ? qsTr("Owned")
                                                                               : page.priceText(entry))
        onClicked: page.selectedKey = page.keyFor(entry)

        scale: down ? 0.985 : hovered ? 1.008 : 1
        Behavior on scale {
            NumberAnimation { duration: Theme.durationFast; easing.type: Theme.easingStandard }
        }

        contentItem: Item {
            Rectangle {
                id: imagePanel
                objectName: "catalogCardImagePanel"
                width: parent.width
                height: card.backgroundEntry ? Math.min(122, Math.round(width / page.launcherStageAspect)) : 122
                radius: Theme.radiusMedium
                color: Theme.previewMuted
                clip: true

                Image {
                    objectName: "catalogCardImage"
                    anchors.fill: parent
                    anchors.margins: 7
                    source: card.imageUrl
                    visible: card.imageUrl !== ""
                    fillMode: Image.PreserveAspectFit
                    smooth: true
                    asynchronous: true
                }
                NuvelIcon {
                    objectName: "catalogCardIcon"
                    anchors.centerIn: parent
                    width: 36
                    height: 36
                    visible: card.imageUrl === ""
                    kind: page.categoryIcon(page.groupFor(card.entry))
                    color: Theme.faint
                }
                Rectangle {
                    objectName: "catalogCardOwnedBadge"
                    visible: card.owned
                    x: 8
                    y: 8
                    height: 22
                    width: ownedLabel.implicitWidth + 16
                    radius: Theme.radiusSmall
                    color: Theme.cyan

                    Text {
                        id: ownedLabel
                        anchors.centerIn: parent
                        text: qsTr("Owned")
                        font.family: Theme.fontFamily
                        font.pixelSize: Theme.fontSizeCaption
                        font.weight: Theme.weightBold
                        color: Theme.textOnAccent
                    }
                }
                Rectangle {
                    objectName: "catalogCardPlayBadge"
                    visible: page.isVideoBackground(card.entry)
                    anchors.right: parent.right
                    anchors.top: parent.top
                    anchors.margins: Theme.spaceSm
                    width: 28
                    height: 28
                    radius: 14
                    color: Theme.surfaceRaised

                    NuvelIcon {
                        anchors.centerIn: parent
                        width: 13
                        height: 13
                        kind: "play"
                        color: Theme.accent
                    }
                }
            }
            Text {
                anchors.top: imagePanel.bottom
                anchors.topMargin: Theme.spaceSm
                width: parent.width
                elide: Text.ElideRight
                text: Rules.textOf(card.entry.name)
                font.family: Theme.fontFamily
                font.pixelSize: Theme.fontSizeBody
                font.weight: Theme.weightBold
                color: Theme.ink
            }
            Row {
                anchors.left: parent.left
                anchors.bottom: parent.bottom
                spacing: 5

                NuvelIcon {
                    anchors.verticalCenter: parent.verticalCenter
                    visible: !page.wardrobeMode && !card.external
                    width: 15
                    height: 15
                    kind: "gem"
                    color: Theme.accent
                }
                Text {
                    objectName: "catalogCardPrice"
                    anchors.verticalCenter: parent.verticalCenter
                    text: page.wardrobeMode ? qsTr("Preview look") : page.priceText(card.entry)
                    font.family: Theme.fontFamily
                    font.pixelSize: Theme.fontSizeSmall
                    font.weight: Theme.weightDemi
                    color: card.external ? Theme.muted : Theme.accent
                }
            }
        }
        background: Rectangle {
            radius: Theme.collectionRadius
            color: card.hovered ? Theme.surfaceRaised : Theme.collectionSurface
            Behavior on color {
                ColorAnimation { duration: Theme.durationFast }
            }
            border.width: card.visualFocus || card.selected ? 2 : 1
            border.color: card.visualFocus || card.selected ? Theme.accent : Theme.border
        }
    }

    component CatalogDialog: Dialog {
        id: dialog

        anchors.centerIn: parent
        modal: true
        focus: true
        padding: Theme.spaceLg
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
        background: Rectangle {
            radius: Theme.radiusXLarge
            color: Theme.surfaceSolid
            border.width: 1
            border.color: Theme.borderStrong
        }
        header: Label {
            text: dialog.title
            padding: Theme.spaceXl
            elide: Text.ElideRight
            font.family: Theme.fontFamily
            font.pixelSize: Theme.fontSizeTitle
            font.weight: Theme.weightDemi
            color: Theme.ink
        }
        footer: DialogButtonBox {
            padding: Theme.spaceLg
            // Each button as wide as its own text: a text given after the box was laid out ("Buy") keeps
            // the button's width in step.
            alignment: Qt.AlignRight
            background: null
            delegate: NuvelButton {
                kind: "secondary"
            }
        }
    }

    // ---- Heading, wallet, "Browse shop" ----

    Text {
        objectName: "shopPageHeading"
        x: 88
        y: 28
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
        height: 44
        width: Math.max(138, balanceText.implicitWidth + 96)
        x: page.width - width - Theme.spaceXl
        y: Theme.spaceXl
        radius: Theme.radiusSmall
        color: Theme.collectionSurface
        border.width: 1
        border.color: Theme.collectionLine

        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 14
            anchors.rightMargin: 7
            spacing: 9

            Image {
                Layout.preferredWidth: 24
                Layout.preferredHeight: 28
                source: "qrc:/artwork/wish-gem.png"
                fillMode: Image.PreserveAspectFit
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
                diameter: 34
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
        y: 106
        width: 140
        spacing: Theme.spaceSm

        Repeater {
            model: page.wardrobeMode ? [] : page.groups
            delegate: CategoryChoice {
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

    // ---- Wardrobe: the dressing room ----

    Item {
        id: dressingRoom
        objectName: "wardrobeDressingRoom"
        visible: page.wardrobeMode
        x: 0
        y: 88
        width: 0.56 * page.width
        height: page.height - 88 - Theme.spaceLg

        Image {
            objectName: "wardrobeBackgroundImage"
            anchors.fill: parent
            fillMode: Image.PreserveAspectFit
            asynchronous: true
            source: page.wardrobeMode && page.isBackground(page.selectedItem) ? page.imageSource(page.selectedItem)
                                                                               : ""
        }
        Text {
            x: Theme.spaceXxl
            y: Theme.spaceLg
            text: page.activeCharacterName
            font.family: Theme.fontFamily
            font.pixelSize: 30
            font.weight: Theme.weightDemi
            color: Theme.ink
        }
        Item {
            id: wardrobeStage
            objectName: "wardrobeStage"
            x: 0
            y: 50
            width: parent.width
            height: Math.max(180, dressingRoom.height - 148)

            Loader {
                id: wardrobePreviewLoader
                anchors.fill: parent
                active: page.visible && page.wardrobeMode
                sourceComponent: CharacterSurface {
                    objectName: "wardrobeCharacterPreview"
                    characterItemComponent: page.characterItemComponent
                    characterAssets: page.controller && page.controller.characters
                                     ? page.controller.characters.assets : []
                    characterId: page.activeCharacter
                    characterName: page.activeCharacterName
                    characterState: ({ physicsQuality: page.physicsQuality })
                    renderGroup: "wardrobe-preview"
                    parameterOverrides: page.canPreview(page.selectedItem) ? page.previewParameters(page.selectedItem)
                                                                           : []
                    viewScale: page.activeCharacter === "ozhena" ? 0.90 : 0.98
                }
            }
        }
        // Anchored rather than laid out: wrapped texts in a row layout send it round a polish loop.
        Item {
            objectName: "wardrobeSelectionRow"
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            anchors.margins: Theme.spaceXxl
            height: Math.max(selectionTexts.height, detailsButton.visible ? detailsButton.height : 0)

            Column {
                id: selectionTexts
                anchors.left: parent.left
                anchors.right: detailsButton.visible ? detailsButton.left : parent.right
                anchors.rightMargin: detailsButton.visible ? Theme.spaceLg : 0
                anchors.verticalCenter: parent.verticalCenter
                spacing: Theme.spaceXs

                Text {
                    objectName: "wardrobeSelectionTitle"
                    width: parent.width
                    wrapMode: Text.Wrap
                    text: page.selectedItem ? Rules.textOf(page.selectedItem.name) : qsTr("Original look")
                    font.family: Theme.fontFamily
                    font.pixelSize: Theme.fontSizeTitle
                    font.weight: Theme.weightDemi
                    color: Theme.ink
                }
                Text {
                    objectName: "wardrobeSelectionHint"
                    width: parent.width
                    wrapMode: Text.Wrap
                    text: page.selectedItem ? qsTr("Preview only · choose Use on Home to apply")
                                            : qsTr("Select an owned item to preview it")
                    font.family: Theme.fontFamily
                    font.pixelSize: Theme.fontSizeSmall
                    color: Theme.muted
                }
            }
            NuvelButton {
                id: detailsButton
                objectName: "wardrobeItemDetailsButton"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                visible: page.selectedItem !== null
                kind: "secondary"
                text: qsTr("Item details")
                onClicked: itemDialog.open()
            }
        }
    }

    Rectangle {
        objectName: "wardrobeDivider"
        visible: page.wardrobeMode
        x: catalogBrowser.x - Theme.spaceLg
        y: 96
        width: 1
        height: page.height - 96 - Theme.spaceXl
        color: Theme.collectionLine
    }

    // ---- The catalog browser ----

    ColumnLayout {
        id: catalogBrowser
        objectName: "catalogBrowser"
        x: page.wardrobeMode ? 0.58 * page.width : 184
        y: 106
        width: page.wardrobeMode ? page.width - x - Theme.spaceXxl
                                 : page.width - 184 - (displayStand.visible ? displayStand.width + Theme.spaceXl : 0)
                                   - Theme.spaceXl
        height: page.height - 106 - Theme.spaceXl
        spacing: Theme.spaceLg

        RowLayout {
            objectName: "wardrobeCategoryRow"
            visible: page.wardrobeMode
            Layout.fillWidth: true
            spacing: Theme.spaceSm

            Repeater {
                model: page.wardrobeMode ? page.groups : []
                delegate: CategoryChoice {
                    required property string modelData
                    category: modelData
                        Layout.fillWidth: true
                }
            }
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: Theme.spaceSm

            Text {
                objectName: "catalogTitle"
                Layout.fillWidth: true
                elide: Text.ElideRight
                text: page.wardrobeMode ? qsTr("Your collection")
                                        : page.selectedGroup === "Featured" ? qsTr("In the spotlight")
                                                                            : page.selectedGroup
                font.family: Theme.fontFamily
                font.pixelSize: Theme.fontSizeTitle
                font.weight: Theme.weightDemi
                color: Theme.ink
            }
            NuvelButton {
                objectName: "wardrobeOriginalLookButton"
                visible: page.wardrobeMode
                kind: "ghost"
                text: qsTr("Original look")
                enabled: page.selectedItem !== null
                onClicked: page.selectedKey = Rules.originalLookKey
            }
            NuvelIconButton {
                objectName: "shopRefreshButton"
                diameter: 34
                iconName: "refresh"
                tooltip: qsTr("Refresh shop")
                enabled: !page.shopBusy
                onClicked: page.controller.refreshShop()
            }
        }
        Text {
            objectName: "mobileGemShopNotice"
            visible: !page.wardrobeMode && page.selectedGroup === "Gems"
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: qsTr("Gem purchases are available in the Nuvel mobile app. Sign in with the same account; then refresh here to update your balance.")
            font.family: Theme.fontFamily
            font.pixelSize: Theme.fontSizeBodyLarge
            color: Theme.inkSoft
        }
        NuvelButton {
            objectName: "restoreHomeBackgroundButton"
            visible: page.wardrobeMode && page.selectedGroup === "Backgrounds"
            Layout.fillWidth: true
            kind: "secondary"
            text: qsTr("Restore default Home background")
            onClicked: page.backgroundSelected(0)
        }
        Text {
            objectName: "shopWarning"
            // Without a catalog the empty state says the shop is unavailable and offers Retry; the warning
            // would say it a second time.
            visible: page.shopWarning !== "" && page.catalogAvailable
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: page.shopWarning
            font.family: Theme.fontFamily
            font.pixelSize: Theme.fontSizeBody
            color: Theme.warning
        }
        // The cards are made as they scroll into view (with a row or two kept ready beyond it), so that a
        // catalog of a thousand items opens as fast as one of ten.
        GridView {
            id: catalogView
            objectName: "shopCatalogGrid"
            readonly property real innerWidth: width - 8
            readonly property int columns: page.gridColumns(innerWidth)
            readonly property real cardWidth: (innerWidth - (columns - 1) * Theme.spaceMd) / columns
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            activeFocusOnTab: true
            cellWidth: cardWidth + Theme.spaceMd
            cellHeight: 184 + Theme.spaceMd
            model: page.filteredItems
            Accessible.role: Accessible.List
            Accessible.name: page.wardrobeMode ? qsTr("Owned collection") : qsTr("Shop items")
            ScrollBar.vertical: NuvelScrollBar {}

            delegate: CatalogCard {
                required property var modelData
                required property int index
                entry: modelData
                width: catalogView.cardWidth
                // Tab reaches the cards that exist; bringing the focused one into view makes the next ones.
                onActiveFocusChanged: {
                    if (activeFocus)
                        catalogView.positionViewAtIndex(index, GridView.Contain);
                }
            }

            header: Column {
                width: catalogView.innerWidth
                bottomPadding: featuredBanner.visible ? Theme.spaceLg : 0

                Button {
                    id: featuredBanner
                    objectName: "shopFeaturedBanner"
                    visible: !page.wardrobeMode && page.selectedGroup === "Featured" && page.featuredBundle !== null
                    width: parent.width
                    height: 200
                    padding: 0
                    activeFocusOnTab: true
                    Accessible.name: qsTr("Featured bundle: %1").arg(page.featuredBundle
                                                                     ? Rules.textOf(page.featuredBundle.name) : "")
                    onClicked: page.selectedKey = page.keyFor(page.featuredBundle)

                    contentItem: Item {
                        clip: true

                        Image {
                            objectName: "shopFeaturedBannerImage"
                            anchors.fill: parent
                            source: page.imageSource(page.featuredBundle)
                            fillMode: Image.PreserveAspectCrop
                            asynchronous: true
                        }
                        Rectangle {
                            anchors.fill: parent
                            gradient: Gradient {
                                GradientStop { position: 0; color: "transparent" }
                                GradientStop { position: 1; color: Theme.heroScrimStart }
                            }
                        }
                        Column {
                            x: Theme.spaceLg
                            width: parent.width - 2 * Theme.spaceLg
                            anchors.bottom: parent.bottom
                            anchors.bottomMargin: Theme.spaceLg
                            spacing: 6

                            Text {
                                text: qsTr("FEATURED COLLECTION")
                                font.family: Theme.fontFamily
                                font.pixelSize: Theme.fontSizeSmall
                                font.letterSpacing: 1
                                color: Theme.onMediaPrimary
                            }
                            Text {
                                width: parent.width
                                wrapMode: Text.Wrap
                                text: page.featuredBundle ? Rules.textOf(page.featuredBundle.name) : ""
                                font.family: Theme.fontFamily
                                font.pixelSize: 26
                                font.weight: Theme.weightDemi
                                color: Theme.onMediaPrimary
                            }
                        }
                    }
                    background: Rectangle {
                        color: Theme.accentSoft
                        border.color: Theme.accent
                        border.width: featuredBanner.visualFocus ? 2 : 1
                    }
                }
            }

            footer: Item {
                width: catalogView.innerWidth
                height: emptyState.visible ? emptyState.height : 0

                Column {
                    id: emptyState
                    objectName: "shopEmptyState"
                    visible: page.filteredItems.length === 0
                    width: parent.width
                    topPadding: Theme.spaceXxl
                    spacing: Theme.spaceLg

                    NuvelIcon {
                        width: 36
                        height: 36
                        kind: page.catalogAvailable ? "hanger" : "refresh"
                        color: Theme.accent
                    }
                    Text {
                        objectName: "shopEmptyHeadline"
                        width: parent.width
                        wrapMode: Text.Wrap
                        text: page.shopBusy ? qsTr("Loading collection…")
                                            : !page.catalogAvailable ? qsTr("Shop unavailable")
                                                                     : page.wardrobeMode ? qsTr("Your collection starts here")
                                                                                         : qsTr("Nothing here just yet")
                        font.family: Theme.fontFamily
                        font.pixelSize: 24
                        font.weight: Theme.weightDemi
                        color: Theme.ink
                    }
                    Text {
                        objectName: "shopEmptyBody"
                        width: parent.width
                        wrapMode: Text.Wrap
                        lineHeight: 1.3
                        text: page.shopBusy ? qsTr("Checking your collection…")
                                            : !page.catalogAvailable ? qsTr("Check your connection and try again.")
                                                                     : page.wardrobeMode ? qsTr("Find a look you love. Your collected %1 will appear here.").arg(page.selectedGroup.toLowerCase())
                                                                                         : qsTr("More looks for %1 will appear here.").arg(page.activeCharacterName)
                        font.family: Theme.fontFamily
                        font.pixelSize: Theme.fontSizeBodyLarge
                        color: Theme.muted
                    }
                    NuvelButton {
                        objectName: "shopExploreButton"
                        visible: page.wardrobeMode && page.catalogAvailable
                        kind: "secondary"
                        text: qsTr("Explore shop")
                        onClicked: page.leaveWardrobe()
                    }
                    NuvelButton {
                        objectName: "shopRetryButton"
                        visible: !page.catalogAvailable
                        text: qsTr("Retry")
                        loading: page.shopBusy
                        onClicked: page.controller.refreshShop()
                    }
                }
            }
        }
    }

    // ---- Shop: the display stand of the selection ----

    Rectangle {
        id: displayStand
        objectName: "shopDisplayStand"
        visible: !page.wardrobeMode && page.selectedItem !== null
        width: Math.max(260, Math.min(320, 0.24 * page.width))
        height: page.height - 106 - Theme.spaceXl
        x: page.width - width - Theme.spaceXl
        y: 106
        color: Theme.collectionSurface
        radius: Theme.collectionRadius
        border.width: 1
        border.color: Theme.collectionLine

        Flickable {
            id: standView
            anchors.fill: parent
            anchors.margins: Theme.spaceLg
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            contentWidth: width
            contentHeight: standColumn.height
            ScrollBar.vertical: NuvelScrollBar {}

            Column {
                id: standColumn
                readonly property var entry: page.selectedItem
                width: standView.width - 8
                spacing: Theme.spaceLg

                Image {
                    objectName: "shopSelectedImage"
                    width: parent.width
                    height: Math.min(width, 0.26 * page.height)
                    source: page.imageSource(standColumn.entry)
                    fillMode: Image.PreserveAspectFit
                    asynchronous: true
                }
                Text {
                    objectName: "shopSelectedName"
                    width: parent.width
                    wrapMode: Text.Wrap
                    text: standColumn.entry ? Rules.textOf(standColumn.entry.name) : ""
                    font.family: Theme.fontFamily
                    font.pixelSize: 24
                    font.weight: Theme.weightDemi
                    color: Theme.ink
                }
                Text {
                    objectName: "shopSelectedDescription"
                    width: parent.width
                    wrapMode: Text.Wrap
                    lineHeight: 1.3
                    text: page.itemDescription(standColumn.entry)
                    font.family: Theme.fontFamily
                    font.pixelSize: Theme.fontSizeBodyLarge
                    color: Theme.muted
                }
                Text {
                    objectName: "shopSelectedPrice"
                    text: page.priceText(standColumn.entry)
                    font.family: Theme.fontFamily
                    font.pixelSize: Theme.fontSizeTitle
                    font.weight: Theme.weightDemi
                    color: Theme.accent
                }
                NuvelButton {
                    objectName: "shopTryOnButton"
                    visible: page.canPreview(standColumn.entry)
                    width: parent.width
                    iconName: "eye"
                    text: page.isBackground(standColumn.entry) ? qsTr("Preview scene") : qsTr("Try it on")
                    onClicked: page.openPreview(standColumn.entry)
                }
                NuvelButton {
                    objectName: "shopItemDetailsButton"
                    width: parent.width
                    kind: "secondary"
                    text: qsTr("Item details")
                    onClicked: itemDialog.open()
                }
                NuvelButton {
                    objectName: "shopUseBackgroundButton"
                    visible: page.isBackground(standColumn.entry) && page.isOwned(standColumn.entry)
                    width: parent.width
                    iconName: "check"
                    text: qsTr("Use on Home")
                    onClicked: page.setBackground(standColumn.entry)
                }
                NuvelButton {
                    objectName: "shopPurchaseButton"
                    visible: standColumn.entry !== null && !page.isOwned(standColumn.entry)
                    width: parent.width
                    kind: "ghost"
                    text: standColumn.entry ? page.purchaseLabel(standColumn.entry) : ""
                    enabled: !page.shopBusy && page.canPurchase(standColumn.entry)
                    onClicked: page.requestPurchase(standColumn.entry)
                }
            }
        }
    }

    // ---- The dialogs ----

    CatalogDialog {
        id: itemDialog
        objectName: "shopItemDialog"
        readonly property var entry: page.selectedItem
        width: Math.min(420, page.width - 48)
        height: Math.min(660, page.height - 48)
        title: qsTr("Item details")
        standardButtons: Dialog.Close

        Flickable {
            id: itemDialogView
            anchors.fill: parent
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            contentWidth: width
            contentHeight: itemDialogColumn.height
            ScrollBar.vertical: NuvelScrollBar {}

            Column {
                id: itemDialogColumn
                width: itemDialogView.width - Theme.spaceMd
                spacing: Theme.spaceMd

                Rectangle {
                    id: mediaBox
                    objectName: "shopItemMediaBox"
                    width: parent.width
                    height: Math.min(200, Math.max(120, page.height - 500))
                    radius: Theme.radiusLarge
                    color: Theme.previewMuted
                    border.width: Theme.dark ? 0 : 1
                    border.color: Theme.border
                    clip: true

                    Rectangle {
                        anchors.centerIn: parent
                        width: 0.72 * Math.min(mediaBox.width, mediaBox.height)
                        height: width
                        radius: width / 2
                        color: "transparent"
                        border.width: 1
                        border.color: Theme.borderStrong
                    }
                    Image {
                        objectName: "shopItemImage"
                        anchors.fill: parent
                        anchors.margins: 14
                        source: page.imageSource(itemDialog.entry)
                        fillMode: Image.PreserveAspectFit
                        smooth: true
                        asynchronous: true
                    }
                    NuvelIcon {
                        anchors.centerIn: parent
                        width: 48
                        height: 48
                        visible: page.imageSource(itemDialog.entry) === ""
                        kind: "shop"
                        color: Theme.faint
                    }
                    NuvelIconButton {
                        objectName: "shopItemOpenPreviewButton"
                        visible: page.canPreview(itemDialog.entry)
                        anchors.top: parent.top
                        anchors.right: parent.right
                        anchors.margins: 10
                        diameter: 34
                        iconSize: 16
                        iconName: "external"
                        tooltip: qsTr("Open preview")
                        onClicked: page.openPreview(itemDialog.entry)
                    }
                }
                Rectangle {
                    objectName: "shopItemCategoryChip"
                    height: 22
                    width: chipLabel.implicitWidth + 16
                    radius: Theme.radiusSmall
                    color: Theme.accentSoft
                    border.width: Theme.dark ? 0 : 1
                    border.color: Theme.border

                    Text {
                        id: chipLabel
                        objectName: "shopItemCategory"
                        anchors.centerIn: parent
                        text: !itemDialog.entry ? qsTr("Catalog")
                                                : page.isVideoBackground(itemDialog.entry) ? qsTr("Video background")
                                                                                           : page.groupFor(itemDialog.entry)
                        font.family: Theme.fontFamily
                        font.pixelSize: Theme.fontSizeCaption
                        font.weight: Theme.weightDemi
                        color: Theme.accent
                    }
                }
                Text {
                    objectName: "shopItemName"
                    width: parent.width
                    wrapMode: Text.Wrap
                    text: itemDialog.entry ? Rules.textOf(itemDialog.entry.name) : qsTr("No items")
                    font.family: Theme.fontFamily
                    font.pixelSize: 22
                    font.weight: Theme.weightBold
                    color: Theme.ink
                }
                Text {
                    objectName: "shopItemDescription"
                    width: parent.width
                    wrapMode: Text.Wrap
                    lineHeight: 1.25
                    text: page.itemDescription(itemDialog.entry)
                    font.family: Theme.fontFamily
                    font.pixelSize: Theme.fontSizeBody
                    color: Theme.muted
                }
                Row {
                    spacing: Theme.spaceSm

                    NuvelIcon {
                        anchors.verticalCenter: parent.verticalCenter
                        visible: itemDialog.entry !== null && itemDialog.entry.purchaseKind !== "external"
                        width: 22
                        height: 22
                        kind: "gem"
                        color: Theme.accent
                    }
                    Text {
                        objectName: "shopItemPrice"
                        anchors.verticalCenter: parent.verticalCenter
                        text: page.priceText(itemDialog.entry)
                        font.family: Theme.fontFamily
                        font.pixelSize: Theme.fontSizeTitle
                        font.weight: Theme.weightBold
                        color: Theme.ink
                    }
                }
                NuvelButton {
                    objectName: "shopPreviewButton"
                    width: parent.width
                    iconName: "eye"
                    text: qsTr("Preview")
                    enabled: page.canPreview(itemDialog.entry)
                    onClicked: page.openPreview(itemDialog.entry)
                }
                NuvelButton {
                    objectName: "shopItemUseBackgroundButton"
                    visible: page.isBackground(itemDialog.entry) && page.isOwned(itemDialog.entry)
                    width: parent.width
                    kind: "secondary"
                    iconName: "check"
                    text: qsTr("Use on Home")
                    onClicked: page.setBackground(itemDialog.entry)
                }
                NuvelButton {
                    objectName: "shopItemPurchaseButton"
                    visible: itemDialog.entry !== null && !page.isOwned(itemDialog.entry)
                    width: parent.width
                    kind: "secondary"
                    iconName: "shop"
                    text: itemDialog.entry ? page.purchaseLabel(itemDialog.entry) : ""
                    enabled: !page.shopBusy && page.canPurchase(itemDialog.entry)
                    loading: page.shopBusy
                    onClicked: {
                        const entry = itemDialog.entry;
                        itemDialog.close();
                        page.requestPurchase(entry);
                    }
                }
            }
        }
    }

    CatalogDialog {
        id: previewDialog
        objectName: "shopPreviewDialog"
        readonly property var entry: page.previewItem
        readonly property string characterId: entry && entry.character ? String(entry.character)
                                                                       : page.activeCharacter
        width: Math.min(900, page.width - 80)
        height: Math.min(page.height - 32, Math.round(width / page.launcherStageAspect) + 210)
        title: entry ? qsTr("Preview: %1").arg(Rules.textOf(entry.name)) : qsTr("Preview")
        standardButtons: Dialog.Close
        onClosed: page.previewItem = null

        ColumnLayout {
            anchors.fill: parent
            spacing: Theme.spaceMd

            Rectangle {
                id: previewStage
                objectName: "shopPreviewStage"
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.preferredHeight: Math.round(width / page.launcherStageAspect)
                Layout.minimumHeight: 180
                radius: Theme.radiusLarge
                color: Theme.previewMuted
                clip: true

                Image {
                    objectName: "shopPreviewImage"
                    anchors.fill: parent
                    source: page.isBackground(previewDialog.entry) ? page.imageSource(previewDialog.entry) : ""
                    fillMode: Image.PreserveAspectFit
                    smooth: true
                    asynchronous: true
                }
                Loader {
                    objectName: "shopPreviewVideoLoader"
                    anchors.fill: parent
                    active: page.isVideoBackground(previewDialog.entry) && previewDialog.visible
                            && page.videoSource(previewDialog.entry) !== ""
                    sourceComponent: VideoBackground {
                        objectName: "shopPreviewVideo"
                        source: previewClip.file
                        playing: previewDialog.visible

                        ShopVideo {
                            id: previewClip
                            objectName: "shopPreviewVideoFile"
                            address: page.videoSource(previewDialog.entry)
                        }
                    }
                }
                Loader {
                    id: previewSurfaceLoader
                    anchors.fill: parent
                    active: previewDialog.visible
                    sourceComponent: CharacterSurface {
                        objectName: "shopPreviewCharacter"
                        characterItemComponent: page.characterItemComponent
                        characterState: page.controller ? page.controller.characterState : ({})
                        characterAssets: page.controller && page.controller.characters
                                         ? page.controller.characters.assets : []
                        characterId: previewDialog.characterId
                        characterName: page.characterNameFor(previewDialog.characterId)
                        renderGroup: "shop-preview"
                        parameterOverrides: page.previewParameters(previewDialog.entry)
                        viewScale: page.previewZoom
                    }
                }
            }
            RowLayout {
                Layout.fillWidth: true
                Layout.leftMargin: Theme.spaceLg
                Layout.rightMargin: Theme.spaceLg
                spacing: Theme.spaceSm

                NuvelIconButton {
                    objectName: "shopPreviewZoomOutButton"
                    diameter: 32
                    iconSize: 16
                    iconName: "minus"
                    tooltip: qsTr("Zoom out")
                    enabled: page.previewZoom > 0.5
                    onClicked: page.previewZoom = Math.max(0.5, Math.round((page.previewZoom - 0.1) * 10) / 10)
                }
                NuvelSlider {
                    objectName: "shopPreviewZoomSlider"
                    Layout.fillWidth: true
                    from: 0.5
                    to: 2
                    stepSize: 0.1
                    value: page.previewZoom
                    Accessible.name: qsTr("Preview zoom")
                    onMoved: page.previewZoom = value
                }
                NuvelIconButton {
                    objectName: "shopPreviewZoomInButton"
                    diameter: 32
                    iconSize: 16
                    iconName: "plus"
                    tooltip: qsTr("Zoom in")
                    enabled: page.previewZoom < 2
                    onClicked: page.previewZoom = Math.min(2, Math.round((page.previewZoom + 0.1) * 10) / 10)
                }
            }
            Text {
                objectName: "shopPreviewCaption"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                readonly property string shownName: previewSurfaceLoader.item
                                                    ? previewSurfaceLoader.item.characterName : page.activeCharacter
                text: previewDialog.entry && previewDialog.entry.isBundle === true
                      ? qsTr("Previewing %1 included items.").arg(Rules.listOf(previewDialog.entry.itemIds).length)
                      : page.isBackground(previewDialog.entry) ? qsTr("Previewing this background with %1.").arg(shownName)
                                                               : qsTr("Previewing this accessory on %1.").arg(shownName)
                font.family: Theme.fontFamily
                font.pixelSize: Theme.fontSizeBody
                color: Theme.muted
            }
            NuvelButton {
                objectName: "shopPreviewUseBackgroundButton"
                visible: page.isBackground(previewDialog.entry) && page.isOwned(previewDialog.entry)
                Layout.alignment: Qt.AlignHCenter
                Layout.preferredWidth: 240
                iconName: "check"
                text: qsTr("Use on Home")
                onClicked: page.setBackground(previewDialog.entry)
            }
        }
    }

    CatalogDialog {
        id: purchaseDialog
        objectName: "shopPurchaseDialog"
        width: Math.min(420, page.width - 48)
        title: qsTr("Confirm purchase")
        standardButtons: Dialog.Ok | Dialog.Cancel
        onOpened: {
            const ok = standardButton(Dialog.Ok);
            if (!ok)
                return;
            ok.text = qsTr("Buy");
            ok.objectName = "shopConfirmPurchaseButton";
            ok.enabled = Qt.binding(function () {
                return !page.shopBusy && page.canPurchase(page.pendingItem);
            });
        }
        onAccepted: page.confirmPurchase()

        Text {
            objectName: "shopPurchaseSummary"
            width: 340
            wrapMode: Text.Wrap
            text: page.pendingItem
                  ? qsTr("Buy %1 for %2 Gems?\n\nBalance after purchase: %3 Gems.")
                        .arg(Rules.textOf(page.pendingItem.name))
                        .arg(page.wholeNumber(page.pendingItem.price))
                        .arg(page.wholeNumber(Math.max(0, page.balance - Number(page.pendingItem.price))))
                  : qsTr("This item is no longer available. Close this dialog and refresh the shop.")
            font.family: Theme.fontFamily
            font.pixelSize: Theme.fontSizeBodyLarge
            color: Theme.ink
        }
    }
}
