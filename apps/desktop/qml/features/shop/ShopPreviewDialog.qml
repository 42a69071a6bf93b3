import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Nuvel.Desktop
import "ShopRules.js" as Rules

// The preview of an entry on the active character (or on its own character), as large as the page allows.
ShopCatalogDialog {
    id: previewDialog
    objectName: "shopPreviewDialog"
    required property Item page
    readonly property var entry: page.previewItem
    readonly property string characterId: entry && entry.character ? String(entry.character)
                                                                   : page.activeCharacter
    width: Math.min(900, page.width - 80)
    height: Math.min(page.height - 32, Math.round(width / page.launcherStageAspect) + 210)
    title: entry ? qsTr("Preview: %1").arg(Rules.textOf(entry.name)) : qsTr("Preview")
    standardButtons: Dialog.Close
    onClosed: page.previewItem = null

    body: Component {
        ColumnLayout {
            anchors.fill: parent
            spacing: Theme.spaceMd

            Rectangle {
                id: previewStage
                objectName: "shopPreviewStage"
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.preferredHeight: Math.round(width / page.launcherStageAspect)
                Layout.minimumHeight: Theme.shop.previewStageMinHeight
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
                    diameter: Theme.shop.previewButtonDiameter
                    iconSize: Theme.shop.iconButtonIcon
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
                    diameter: Theme.shop.previewButtonDiameter
                    iconSize: Theme.shop.iconButtonIcon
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
                Layout.preferredWidth: Theme.shop.previewActionWidth
                iconName: "check"
                text: qsTr("Use on Home")
                onClicked: page.setBackground(previewDialog.entry)
            }
        }
    }
}
