import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Nuvel.Desktop
import "ShopRules.js" as Rules

// The catalog browser: the wardrobe's category row, the featured bundle, the grid of catalog cards and the
// empty state.
ColumnLayout {
    id: catalogBrowser
    objectName: "catalogBrowser"
    required property Item page
    readonly property alias catalogView: catalogView
    x: page.wardrobeMode ? 0.58 * page.width : 184
    y: Theme.shop.contentTop
    height: page.height - Theme.shop.contentTop - Theme.spaceXl
    spacing: Theme.spaceLg

    RowLayout {
        objectName: "wardrobeCategoryRow"
        visible: page.wardrobeMode
        Layout.fillWidth: true
        spacing: Theme.spaceSm

        Repeater {
            model: page.wardrobeMode ? page.groups : []
            delegate: ShopCategoryChoice {
                shop: catalogBrowser.page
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
            diameter: Theme.shop.iconButtonDiameter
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
    // catalog of a thousand items opens as fast as one of ten. The view counts the entries and each card
    // reads its own: a list as the model would be copied whole into the view's own form at every change of
    // the catalog, and a card whose entry changes in place is kept.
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
        model: page.filteredItems.length
        Accessible.role: Accessible.List
        Accessible.name: page.wardrobeMode ? qsTr("Owned collection") : qsTr("Shop items")
        ScrollBar.vertical: NuvelScrollBar {}

        delegate: ShopCatalogCard {
            shop: catalogBrowser.page
            required property int index
            // A card past the end of a catalog that just shrank reads nothing until the view lets it go.
            entry: catalogBrowser.page.filteredItems[index] || ({})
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
                height: Theme.shop.bannerHeight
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
                        spacing: Theme.shop.bannerTextSpacing

                        Text {
                            text: qsTr("FEATURED COLLECTION")
                            font.family: Theme.fontFamily
                            font.pixelSize: Theme.fontSizeSmall
                            font.letterSpacing: Theme.shop.bannerEyebrowTracking
                            color: Theme.onMediaPrimary
                        }
                        Text {
                            width: parent.width
                            wrapMode: Text.Wrap
                            text: page.featuredBundle ? Rules.textOf(page.featuredBundle.name) : ""
                            font.family: Theme.fontFamily
                            font.pixelSize: Theme.shop.bannerTitleFontSize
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

        // Made only while there is nothing to show.
        footer: Loader {
            width: catalogView.innerWidth
            active: page.filteredItems.length === 0

            sourceComponent: Column {
                objectName: "shopEmptyState"
                topPadding: Theme.spaceXxl
                spacing: Theme.spaceLg

                NuvelIcon {
                    width: Theme.shop.emptyIconSize
                    height: Theme.shop.emptyIconSize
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
                    font.pixelSize: Theme.shop.sectionTitleFontSize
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
