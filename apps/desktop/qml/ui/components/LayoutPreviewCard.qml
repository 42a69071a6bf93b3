import QtQuick
import QtQuick.Controls.Basic
import Nuvel.Desktop

// A selectable card that draws a miniature of one home layout with the active character in it, a title, a
// description and, when asked, a "Recommended" chip. Its user holds the selection.
Button {
    id: card

    required property var controller
    required property string layoutMode
    required property string title
    required property string description
    property bool selected: false
    property bool recommended: false
    property string characterId: controller && controller.activeCharacter ? controller.activeCharacter : "kessa"
    property string characterName: "Kessa"

    readonly property bool focusMode: layoutMode === "companion_focus"
    readonly property bool chatLeft: layoutMode === "split_chat_left"

    implicitWidth: Theme.layoutCard.width
    implicitHeight: Theme.layoutCard.height
    activeFocusOnTab: true
    hoverEnabled: true

    Accessible.role: Accessible.Button
    Accessible.name: title + ". " + description
    Accessible.description: recommended ? qsTr("Recommended layout") : ""

    transformOrigin: Item.Center
    scale: down ? 0.985 : 1
    Behavior on scale {
        NumberAnimation {
            duration: Theme.durationInstant
            easing.type: Theme.easingStandard
        }
    }

    background: Rectangle {
        objectName: "layoutCardBackground"
        radius: Theme.radiusLarge
        color: card.down ? Theme.controlHover : (card.hovered || card.selected) ? Theme.surfaceSolid : Theme.surfaceSoft
        border.width: card.visualFocus ? Theme.focusRingWidth : (card.selected ? 2 : 1)
        border.color: card.visualFocus ? Theme.focusRing : (card.selected ? Theme.accent : Theme.border)
        Behavior on color {
            ColorAnimation {
                duration: Theme.durationFast
                easing.type: Theme.easingStandard
            }
        }
    }

    contentItem: Item {
        id: content

        Rectangle {
            id: preview
            objectName: "preview"
            readonly property real w: width
            width: content.width
            height: Math.max(116, 0.54 * card.height)
            radius: Theme.radiusMedium
            color: Theme.preview
            border.width: 1
            border.color: Theme.border
            clip: true

            Rectangle {
                objectName: "conversationPanel"
                visible: !card.focusMode
                x: card.chatLeft ? 0 : 0.53 * preview.w
                y: 0
                width: 0.47 * preview.w
                height: preview.height
                color: Theme.previewMuted
                border.width: 1
                border.color: Theme.border
            }

            Column {
                id: messageRows
                objectName: "messageRows"
                visible: !card.focusMode
                x: card.chatLeft ? 12 : 0.57 * preview.w
                y: Theme.layoutCard.messageRowsTop
                width: 0.37 * preview.w
                spacing: Theme.layoutCard.messageRowSpacing

                Repeater {
                    model: 3
                    Item {
                        id: messageRow
                        required property int index
                        width: messageRows.width
                        height: Theme.layoutCard.messageRowHeight

                        Rectangle {
                            id: rowDot
                            width: Theme.layoutCard.messageRowHeight
                            height: Theme.layoutCard.messageRowHeight
                            radius: width / 2
                            color: messageRow.index === 1 ? Theme.surfaceSolid : Theme.accentSoft
                            border.width: 1
                            border.color: Theme.border
                        }
                        Rectangle {
                            x: rowDot.width + 5
                            anchors.verticalCenter: rowDot.verticalCenter
                            width: (messageRow.index === 1 ? 0.63 : 0.78) * messageRows.width
                            height: Theme.layoutCard.messageLineHeight
                            radius: Theme.layoutCard.messageLineRadius
                            color: messageRow.index === 1 ? Theme.accent : Theme.previewLine
                        }
                    }
                }
            }

            Rectangle {
                id: avatarHalo
                objectName: "avatarHalo"
                readonly property real d: card.focusMode ? 88 : 74
                // In companion focus the companion stands at the right, as on the home page, and the chips
                // beside it: centred, the second chip crossed its face.
                readonly property real centreX: card.layoutMode === "split_chat_right" ? 0.265 * preview.w
                                              : card.chatLeft ? 0.765 * preview.w
                                              : card.focusMode ? 0.7 * preview.w : preview.w / 2
                width: d
                height: d
                radius: d / 2
                x: centreX - d / 2
                y: card.focusMode ? 17 : 26
                color: Theme.accentSoft
                border.width: 1
                border.color: Theme.border

                CharacterPortrait {
                    objectName: "previewPortrait"
                    anchors.centerIn: parent
                    width: avatarHalo.d - 12
                    height: avatarHalo.d - 12
                    controller: card.controller
                    characterId: card.characterId
                    characterName: card.characterName
                }
            }

            Column {
                id: speechChips
                objectName: "speechChips"
                // The room left of the companion's halo, less a gap.
                readonly property real room: Math.max(0, avatarHalo.x - 8 - x)
                visible: card.focusMode
                x: Theme.spaceLg
                y: Theme.spaceXl
                spacing: Theme.layoutCard.chipSpacing

                Rectangle {
                    id: chipOne
                    width: 0.72 * speechChips.room
                    height: Theme.layoutCard.chipHeight
                    radius: Theme.layoutCard.chipRadius
                    color: Theme.surfaceRaised
                    border.width: 1
                    border.color: Theme.border

                    Rectangle {
                        x: Theme.layoutCard.chipInset
                        anchors.verticalCenter: parent.verticalCenter
                        width: 0.58 * chipOne.width
                        height: Theme.layoutCard.chipLineHeight
                        radius: Theme.layoutCard.chipLineRadius
                        color: Theme.previewLine
                    }
                }
                Rectangle {
                    id: chipTwo
                    x: 0.2 * speechChips.room
                    width: 0.8 * speechChips.room
                    height: Theme.layoutCard.chipHeight
                    radius: Theme.layoutCard.chipRadius
                    color: Theme.accentSoft
                    border.width: 1
                    border.color: Theme.accent

                    Rectangle {
                        x: Theme.layoutCard.chipInset
                        anchors.verticalCenter: parent.verticalCenter
                        width: 0.64 * chipTwo.width
                        height: Theme.layoutCard.chipLineHeight
                        radius: Theme.layoutCard.chipLineRadius
                        color: Theme.accent
                    }
                }
            }

            Rectangle {
                id: messageBar
                objectName: "messageBar"
                visible: card.focusMode
                x: Theme.layoutCard.messageBarInset
                width: preview.w - 40
                height: Theme.layoutCard.messageBarHeight
                y: preview.height - 14 - height
                radius: Theme.radiusMedium
                color: Theme.controlFocus
                border.width: 1
                border.color: Theme.border

                Rectangle {
                    x: Theme.layoutCard.messageBarTextInset
                    anchors.verticalCenter: parent.verticalCenter
                    width: 0.55 * messageBar.width
                    height: Theme.layoutCard.messageBarLineHeight
                    radius: Theme.layoutCard.messageLineRadius
                    color: Theme.previewLine
                }
                Rectangle {
                    anchors.right: parent.right
                    anchors.rightMargin: Theme.spaceSm
                    anchors.verticalCenter: parent.verticalCenter
                    width: Theme.layoutCard.sendDotSize
                    height: Theme.layoutCard.sendDotSize
                    radius: width / 2
                    color: Theme.accentSoft
                }
            }
        }

        Column {
            objectName: "layoutTexts"
            anchors.top: preview.bottom
            anchors.topMargin: Theme.spaceLg
            width: content.width
            spacing: Theme.layoutCard.textSpacing

            Text {
                objectName: "layoutTitle"
                text: card.title
                font.family: Theme.fontFamily
                font.pixelSize: Theme.fontSizeSubtitle
                font.weight: Theme.weightBold
                color: Theme.ink
                wrapMode: Text.NoWrap
            }
            Text {
                objectName: "layoutDescription"
                width: parent.width
                text: card.description
                font.family: Theme.fontFamily
                font.pixelSize: Theme.fontSizeBody
                lineHeight: 1.25
                lineHeightMode: Text.ProportionalHeight
                color: Theme.muted
                wrapMode: Text.WordWrap
                maximumLineCount: 2
                elide: Text.ElideRight
            }
            Rectangle {
                objectName: "recommendedChip"
                visible: card.recommended
                width: chipText.implicitWidth + 18
                height: Theme.layoutCard.recommendedChipHeight
                radius: Theme.radiusSmall
                color: Theme.accentSoft

                Text {
                    id: chipText
                    anchors.centerIn: parent
                    text: qsTr("Recommended")
                    font.family: Theme.fontFamily
                    font.pixelSize: Theme.fontSizeCaption
                    font.weight: Theme.weightBold
                    color: Theme.accentStrong
                }
            }
        }

        Rectangle {
            objectName: "checkBadge"
            visible: card.selected
            anchors.top: parent.top
            anchors.right: parent.right
            anchors.topMargin: Theme.layoutCard.checkMargin
            anchors.rightMargin: Theme.layoutCard.checkMargin
            width: Theme.layoutCard.checkSize
            height: Theme.layoutCard.checkSize
            radius: width / 2
            color: Theme.accent

            NuvelIcon {
                anchors.centerIn: parent
                width: Theme.layoutCard.checkIconSize
                height: Theme.layoutCard.checkIconSize
                kind: "check"
                color: Theme.textOnAccent
                strokeWidth: Theme.layoutCard.checkIconStroke
            }
        }
    }
}
