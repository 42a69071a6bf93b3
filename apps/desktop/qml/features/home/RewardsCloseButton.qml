import QtQuick
import QtQuick.Controls.Basic
import Nuvel.Desktop

// The close button in the header of the reward dialogs, drawn for their dark faces.
Button {
    id: close

    implicitWidth: Theme.home.rewardsCloseSize
    implicitHeight: Theme.home.rewardsCloseSize
    padding: 0
    hoverEnabled: true
    activeFocusOnTab: true
    focusPolicy: Qt.StrongFocus

    Accessible.name: text

    contentItem: Item {
        NuvelIcon {
            objectName: close.objectName + "Icon"
            anchors.centerIn: parent
            width: Theme.home.rewardsCloseIconSize
            height: Theme.home.rewardsCloseIconSize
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
