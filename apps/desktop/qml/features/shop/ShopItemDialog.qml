import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Nuvel.Desktop
import "ShopRules.js" as Rules

// The details of the page's selection: its media, kind, name, description and price, and what can be done
// with it.
ShopCatalogDialog {
    id: itemDialog
    objectName: "shopItemDialog"
    required property Item page
    readonly property var entry: page.selectedItem
    width: Math.min(420, page.width - 48)
    height: Math.min(660, page.height - 48)
    title: qsTr("Item details")
    standardButtons: Dialog.Close

    body: Component {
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
                        anchors.margins: Theme.shop.mediaInset
                        source: page.imageSource(itemDialog.entry)
                        fillMode: Image.PreserveAspectFit
                        smooth: true
                        asynchronous: true
                    }
                    NuvelIcon {
                        anchors.centerIn: parent
                        width: Theme.shop.mediaIconSize
                        height: Theme.shop.mediaIconSize
                        visible: page.imageSource(itemDialog.entry) === ""
                        kind: "shop"
                        color: Theme.faint
                    }
                    NuvelIconButton {
                        objectName: "shopItemOpenPreviewButton"
                        visible: page.canPreview(itemDialog.entry)
                        anchors.top: parent.top
                        anchors.right: parent.right
                        anchors.margins: Theme.shop.mediaButtonMargin
                        diameter: Theme.shop.iconButtonDiameter
                        iconSize: Theme.shop.iconButtonIcon
                        iconName: "external"
                        tooltip: qsTr("Open preview")
                        onClicked: page.openPreview(itemDialog.entry)
                    }
                }
                Rectangle {
                    objectName: "shopItemCategoryChip"
                    height: Theme.shop.chipHeight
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
                    font.pixelSize: Theme.shop.dialogTitleFontSize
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
                        width: Theme.shop.dialogPriceIconSize
                        height: Theme.shop.dialogPriceIconSize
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
}
