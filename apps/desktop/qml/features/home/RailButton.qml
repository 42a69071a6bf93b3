import QtQuick
import QtQuick.Templates as T
import QtQuick.Controls.Basic
import Nuvel.Desktop

// A square shortcut of the rewards rail: an icon, a hover tooltip and an optional badge.
T.Button {
    id: rail

    required property string label
    required property string iconName
    property color iconColor: Theme.railInk
    property bool badge: false
    property color badgeColor: Theme.railBadge

    implicitWidth: 56
    implicitHeight: 56
    padding: 0
    hoverEnabled: true
    activeFocusOnTab: true
    focusPolicy: Qt.StrongFocus

    Accessible.name: label

    NuvelToolTip {
        objectName: "railButtonToolTip"
        visible: rail.hovered && rail.label !== ""
        text: rail.label
    }

    contentItem: Item {
        NuvelIcon {
            anchors.centerIn: parent
            width: 25
            height: 25
            kind: rail.iconName
            color: rail.iconColor
        }
    }

    background: Rectangle {
        radius: Theme.radiusLarge
        color: rail.down ? Theme.railPressed : (rail.hovered ? Theme.railHover : Theme.railFill)
        border.width: rail.visualFocus ? Theme.focusRingWidth : 1
        border.color: rail.visualFocus ? Theme.focusRing : Theme.railBorder

        Rectangle {
            objectName: rail.objectName + "Badge"
            visible: rail.badge
            width: 12
            height: 12
            radius: 6
            x: parent.width - 6 - width
            y: 6
            color: rail.badgeColor
            border.width: 2
            border.color: Theme.railBadgeRing
        }
    }
}
