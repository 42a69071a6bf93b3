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
    implicitHeight: Theme.settings.layoutChoiceHeight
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
            height: Theme.settings.layoutDiagramHeight
            radius: Theme.settings.layoutDiagramRadius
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
                    x: Theme.settings.layoutDiagramLinesX
                    y: Theme.settings.layoutDiagramLinesY
                    spacing: Theme.settings.layoutDiagramLineSpacing
                    Repeater {
                        model: 3
                        delegate: Rectangle {
                            required property int index
                            width: index === 1 ? 0.7 * parent.parent.width - 18 : parent.parent.width - 18
                            height: Theme.settings.layoutDiagramLineHeight
                            radius: Theme.settings.layoutDiagramLineRadius
                            color: Theme.muted
                            opacity: 0.5
                        }
                    }
                }
            }

            NuvelIcon {
                objectName: "layoutFigure"
                width: Theme.settings.layoutDiagramFigureWidth
                height: Theme.settings.layoutDiagramFigureHeight
                anchors.verticalCenter: parent.verticalCenter
                x: (choice.mode === "split_chat_right" ? 0.275 : choice.mode === "split_chat_left" ? 0.775 : 0.7)
                   * diagram.width - width / 2
                kind: "user-filled"
                color: Theme.accent
            }

            Column {
                visible: choice.mode === "companion_focus"
                x: Theme.settings.layoutDiagramFocusX
                y: Theme.settings.layoutDiagramFocusY
                spacing: Theme.spaceSm
                Rectangle { width: 0.3 * diagram.width; height: 6; radius: 2; color: Theme.muted }
                Rectangle { width: 0.37 * diagram.width; height: 10; radius: 2; color: Theme.accent }
            }
        }

        Row {
            anchors.left: parent.left
            anchors.bottom: parent.bottom
            spacing: Theme.settings.layoutChoiceLabelSpacing

            NuvelIcon {
                objectName: "layoutCheck"
                visible: choice.checked
                width: Theme.settings.layoutChoiceIconSize
                height: Theme.settings.layoutChoiceIconSize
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
