import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Nuvel.Desktop
import "ShopRules.js" as Rules

// One category of the shop's column or of the wardrobe's row: it shows the page's selection and sets it.
Button {
    id: choice
    required property Item shop

    required property string category
    readonly property bool selected: shop.selectedGroup === category

    objectName: "shopCategory" + category
    implicitWidth: shop.wardrobeMode ? 142 : 140
    implicitHeight: shop.wardrobeMode ? 44 : 64
    activeFocusOnTab: true
    hoverEnabled: true
    text: category
    Accessible.name: category
    Accessible.description: selected ? qsTr("Selected category") : ""
    onClicked: shop.selectedGroup = category

    contentItem: Item {
        Row {
            anchors.centerIn: parent
            spacing: Theme.spaceSm

            NuvelIcon {
                anchors.verticalCenter: parent.verticalCenter
                width: Theme.shop.categoryIconSize
                height: Theme.shop.categoryIconSize
                kind: shop.categoryIcon(choice.category)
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
            width: Theme.shop.categoryMarkerWidth
            height: parent.height / 2
            color: Theme.accent
        }
    }
}
