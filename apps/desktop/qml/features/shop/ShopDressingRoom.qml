import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Nuvel.Desktop
import "ShopRules.js" as Rules

// The wardrobe's dressing room: the active character dressed in the selected look, with its name and the
// way to the item's details.
Item {
    id: dressingRoom
    objectName: "wardrobeDressingRoom"
    required property Item page
    visible: page.wardrobeMode
    x: 0
    y: Theme.toolbarHeight
    width: 0.56 * page.width
    height: page.height - Theme.toolbarHeight - Theme.spaceLg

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
        font.pixelSize: Theme.shop.dressingTitleFontSize
        font.weight: Theme.weightDemi
        color: Theme.ink
    }
    Item {
        id: wardrobeStage
        objectName: "wardrobeStage"
        x: 0
        y: Theme.shop.wardrobeStageTop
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
            onClicked: page.itemDialog.open()
        }
    }
}
