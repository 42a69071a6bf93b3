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

    implicitWidth: Theme.home.railButtonSize
    implicitHeight: Theme.home.railButtonSize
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
            width: Theme.home.railIconSize
            height: Theme.home.railIconSize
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
            width: Theme.home.railBadgeSize
            height: Theme.home.railBadgeSize
            radius: width / 2
            x: parent.width - Theme.home.railBadgeInset - width
            y: Theme.home.railBadgeInset
            color: rail.badgeColor
            border.width: Theme.home.railBadgeRingWidth
            border.color: Theme.railBadgeRing
        }
    }
}
