import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Nuvel.Desktop
import "ShopRules.js" as Rules

// The shop's display stand of the selection: its picture, name, price and the actions on it.
Rectangle {
    id: displayStand
    objectName: "shopDisplayStand"
    required property Item page
    readonly property alias standView: standView
    visible: !page.wardrobeMode && page.selectedItem !== null
    width: Math.max(260, Math.min(320, 0.24 * page.width))
    height: page.height - Theme.shop.contentTop - Theme.spaceXl
    x: page.width - width - Theme.spaceXl
    y: Theme.shop.contentTop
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

            // Decoded at the size it is shown, once the stand has its size.
            Image {
                objectName: "shopSelectedImage"
                width: parent.width
                height: Math.min(width, 0.26 * page.height)
                source: width > 0 && height > 0 ? page.imageSource(standColumn.entry) : ""
                sourceSize.width: Math.ceil(width)
                sourceSize.height: Math.ceil(height)
                fillMode: Image.PreserveAspectFit
                asynchronous: true
            }
            Text {
                objectName: "shopSelectedName"
                width: parent.width
                wrapMode: Text.Wrap
                text: standColumn.entry ? Rules.textOf(standColumn.entry.name) : ""
                font.family: Theme.fontFamily
                font.pixelSize: Theme.shop.sectionTitleFontSize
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
                onClicked: page.itemDialog.open()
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
