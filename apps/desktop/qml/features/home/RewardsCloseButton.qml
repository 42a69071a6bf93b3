import QtQuick
import QtQuick.Controls.Basic
import Nuvel.Desktop

// The close button in the header of the reward dialogs, drawn for their dark faces.
Button {
    id: close

    implicitWidth: 40
    implicitHeight: 40
    padding: 0
    hoverEnabled: true
    activeFocusOnTab: true
    focusPolicy: Qt.StrongFocus

    Accessible.name: text

    contentItem: Item {
        NuvelIcon {
            objectName: close.objectName + "Icon"
            anchors.centerIn: parent
            width: 20
            height: 20
            kind: "close"
            color: Theme.rewardsInk
        }
    }
    background: Rectangle {
        radius: Theme.radiusMedium
        color: close.hovered ? Theme.rewardsCloseHover : "transparent"
        border.width: close.visualFocus ? Theme.focusRingWidth : 0
        border.color: Theme.focusRing
    }
}
