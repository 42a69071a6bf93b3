import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Nuvel.Desktop
import "ShopRules.js" as Rules

// A catalog entry as a card of the catalog's grid: its picture, name and price (or, in the wardrobe, the
// look it previews); a click selects it on the shop.
Button {
    id: card
    required property Item shop

    required property var entry
    readonly property bool owned: shop.isOwned(entry)
    readonly property bool backgroundEntry: shop.isBackground(entry)
    readonly property bool selected: shop.keyFor(entry) === shop.keyFor(shop.selectedItem)
    readonly property bool external: entry.purchaseKind === "external"
    readonly property string imageUrl: shop.imageSource(entry)

    objectName: "catalogCard" + Rules.idText(entry.id)
    height: Theme.shop.cardHeight
    leftPadding: Theme.spaceSm
    rightPadding: Theme.spaceSm
    topPadding: Theme.shop.cardVerticalPadding
    bottomPadding: Theme.shop.cardVerticalPadding
    activeFocusOnTab: true
    hoverEnabled: true
    text: entry.name
    Accessible.name: Rules.textOf(entry.name) + ", " + (shop.wardrobeMode ? qsTr("Owned")
                                                                           : shop.priceText(entry))
    onClicked: shop.selectedKey = shop.keyFor(entry)

    scale: down ? 0.985 : hovered ? 1.008 : 1
    Behavior on scale {
        NumberAnimation { duration: Theme.durationFast; easing.type: Theme.easingStandard }
    }

    contentItem: Item {
        Rectangle {
            id: imagePanel
            objectName: "catalogCardImagePanel"
            width: parent.width
            height: card.backgroundEntry ? Math.min(122, Math.round(width / shop.launcherStageAspect)) : 122
            radius: Theme.radiusMedium
            color: Theme.previewMuted
            clip: true

            // Decoded off the GUI thread at the size it is shown (not the picture's own, which may be 4096
            // pixels wide), and asked for once the panel has its size; the muted panel shows until it comes.
            Image {
                id: picture
                objectName: "catalogCardImage"
                anchors.fill: parent
                anchors.margins: Theme.shop.cardImageInset
                source: width > 0 && height > 0 ? card.imageUrl : ""
                sourceSize.width: Math.ceil(width)
                sourceSize.height: Math.ceil(height)
                visible: card.imageUrl !== ""
                fillMode: Image.PreserveAspectFit
                smooth: true
                asynchronous: true
            }
            // The group's icon where the entry has no picture or its picture could not be had; made only then.
            Loader {
                objectName: "catalogCardIcon"
                anchors.centerIn: parent
                readonly property bool shown: card.imageUrl === "" || picture.status === Image.Error
                visible: shown
                active: shown
                sourceComponent: NuvelIcon {
                    width: Theme.shop.emptyIconSize
                    height: Theme.shop.emptyIconSize
                    kind: shop.categoryIcon(shop.groupFor(card.entry))
                    color: Theme.faint
                }
            }
            Rectangle {
                objectName: "catalogCardOwnedBadge"
                visible: card.owned
                x: Theme.spaceSm
                y: Theme.spaceSm
                height: Theme.shop.chipHeight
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
            Loader {
                objectName: "catalogCardPlayBadge"
                readonly property bool shown: shop.isVideoBackground(card.entry)
                visible: shown
                active: shown
                anchors.right: parent.right
                anchors.top: parent.top
                anchors.margins: Theme.spaceSm
                sourceComponent: Rectangle {
                    width: Theme.shop.cardMarkSize
                    height: Theme.shop.cardMarkSize
                    radius: width / 2
                    color: Theme.surfaceRaised

                    NuvelIcon {
                        anchors.centerIn: parent
                        width: Theme.shop.cardMarkIconSize
                        height: Theme.shop.cardMarkIconSize
                        kind: "play"
                        color: Theme.accent
                    }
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
            spacing: Theme.shop.priceSpacing

            NuvelIcon {
                anchors.verticalCenter: parent.verticalCenter
                visible: !shop.wardrobeMode && !card.external
                width: Theme.shop.priceIconSize
                height: Theme.shop.priceIconSize
                kind: "gem"
                color: Theme.accent
            }
            Text {
                objectName: "catalogCardPrice"
                anchors.verticalCenter: parent.verticalCenter
                text: shop.wardrobeMode ? qsTr("Preview look") : shop.priceText(card.entry)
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
