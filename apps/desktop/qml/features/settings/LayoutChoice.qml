import QtQuick
import QtQuick.Controls.Basic
import Nuvel.Desktop

// One of the three conversation layouts of the Companion & chat section, drawn as a small diagram.
AbstractButton {
    id: choice

    required property var page
    required property string mode
    required property string title
    readonly property bool split: mode === "split_chat_right" || mode === "split_chat_left"

    checkable: true
    checked: page.selectedLayout === mode
    enabled: !page.settingsBusy
    implicitHeight: 150
    padding: Theme.spaceMd
    activeFocusOnTab: true
    hoverEnabled: true
    Accessible.name: title
    Accessible.description: qsTr("Conversation layout")

    // The page decides what is chosen: the click only asks for it, so the binding above stays.
    onClicked: {
        page.selectedLayout = mode;
        page.markDirty();
        checked = Qt.binding(function () { return choice.page.selectedLayout === choice.mode; });
    }

    background: Rectangle {
        radius: Theme.radiusMedium
        color: choice.hovered ? Theme.controlHover : Theme.surfaceRaised
        border.width: choice.checked || choice.visualFocus ? 2 : 1
        border.color: choice.checked || choice.visualFocus ? Theme.accent : Theme.borderStrong
    }

    contentItem: Item {
        Rectangle {
            id: diagram
            objectName: "layoutDiagram"
            width: parent.width
            height: 82
            radius: 3
            color: Theme.previewMuted
            clip: true

            Rectangle {
                objectName: "layoutChatPanel"
                visible: choice.split
                x: choice.mode === "split_chat_right" ? 0.55 * diagram.width : 0
                width: 0.45 * diagram.width
                height: diagram.height
                color: Theme.accentSoft

                Column {
                    x: 9
                    y: 16
                    spacing: 9
                    Repeater {
                        model: 3
                        delegate: Rectangle {
                            required property int index
                            width: index === 1 ? 0.7 * parent.parent.width - 18 : parent.parent.width - 18
                            height: 5
                            radius: 2
                            color: Theme.muted
                            opacity: 0.5
                        }
                    }
                }
            }

            NuvelIcon {
                objectName: "layoutFigure"
                width: 38
                height: 44
                anchors.verticalCenter: parent.verticalCenter
                x: (choice.mode === "split_chat_right" ? 0.275 : choice.mode === "split_chat_left" ? 0.775 : 0.7)
                   * diagram.width - width / 2
                kind: "user-filled"
                color: Theme.accent
            }

            Column {
                visible: choice.mode === "companion_focus"
                x: 12
                y: 24
                spacing: Theme.spaceSm
                Rectangle { width: 0.3 * diagram.width; height: 6; radius: 2; color: Theme.muted }
                Rectangle { width: 0.37 * diagram.width; height: 10; radius: 2; color: Theme.accent }
            }
        }

        Row {
            anchors.left: parent.left
            anchors.bottom: parent.bottom
            spacing: 7

            NuvelIcon {
                objectName: "layoutCheck"
                visible: choice.checked
                width: 16
                height: 16
                anchors.verticalCenter: parent.verticalCenter
                kind: "check"
                color: Theme.accent
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: choice.title
                font.family: Theme.fontFamily
                font.pixelSize: Theme.fontSizeBodyLarge
                font.weight: Font.DemiBold
                color: Theme.ink
            }
        }
    }
}
