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

    implicitWidth: 244
    implicitHeight: 278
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
                y: 18
                width: 0.37 * preview.w
                spacing: 11

                Repeater {
                    model: 3
                    Item {
                        id: messageRow
                        required property int index
                        width: messageRows.width
                        height: 10

                        Rectangle {
                            id: rowDot
                            width: 10
                            height: 10
                            radius: 5
                            color: messageRow.index === 1 ? Theme.surfaceSolid : Theme.accentSoft
                            border.width: 1
                            border.color: Theme.border
                        }
                        Rectangle {
                            x: rowDot.width + 5
                            anchors.verticalCenter: rowDot.verticalCenter
                            width: (messageRow.index === 1 ? 0.63 : 0.78) * messageRows.width
                            height: 8
                            radius: 4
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
                x: 16
                y: 24
                spacing: 7

                Rectangle {
                    id: chipOne
                    width: 0.72 * speechChips.room
                    height: 18
                    radius: 9
                    color: Theme.surfaceRaised
                    border.width: 1
                    border.color: Theme.border

                    Rectangle {
                        x: 8
                        anchors.verticalCenter: parent.verticalCenter
                        width: 0.58 * chipOne.width
                        height: 5
                        radius: 3
                        color: Theme.previewLine
                    }
                }
                Rectangle {
                    id: chipTwo
                    x: 0.2 * speechChips.room
                    width: 0.8 * speechChips.room
                    height: 18
                    radius: 9
                    color: Theme.accentSoft
                    border.width: 1
                    border.color: Theme.accent

                    Rectangle {
                        x: 8
                        anchors.verticalCenter: parent.verticalCenter
                        width: 0.64 * chipTwo.width
                        height: 5
                        radius: 3
                        color: Theme.accent
                    }
                }
            }

            Rectangle {
                id: messageBar
                objectName: "messageBar"
                visible: card.focusMode
                x: 20
                width: preview.w - 40
                height: 27
                y: preview.height - 14 - height
                radius: Theme.radiusMedium
                color: Theme.controlFocus
                border.width: 1
                border.color: Theme.border

                Rectangle {
                    x: 10
                    anchors.verticalCenter: parent.verticalCenter
                    width: 0.55 * messageBar.width
                    height: 7
                    radius: 4
                    color: Theme.previewLine
                }
                Rectangle {
                    anchors.right: parent.right
                    anchors.rightMargin: Theme.spaceSm
                    anchors.verticalCenter: parent.verticalCenter
                    width: 16
                    height: 16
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
            spacing: 6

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
                height: 25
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
            anchors.topMargin: 10
            anchors.rightMargin: 10
            width: 30
            height: 30
            radius: 15
            color: Theme.accent

            NuvelIcon {
                anchors.centerIn: parent
                width: 17
                height: 17
                kind: "check"
                color: Theme.textOnAccent
                strokeWidth: 2.5
            }
        }
    }
}
