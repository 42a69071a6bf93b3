import QtQuick
import QtQuick.Controls.Basic
import Nuvel.Desktop

// A section entry of the settings page's side list.
AbstractButton {
    id: button

    required property var page
    required property int section
    property string iconName: "settings"

    width: parent ? parent.width : implicitWidth
    implicitHeight: Theme.settings.categoryHeight
    checkable: true
    checked: page.categoryIndex === section
    activeFocusOnTab: true
    hoverEnabled: true
    text: page.sectionTitle(section)
    Accessible.name: text

    onClicked: {
        page.selectCategory(section);
        checked = Qt.binding(function () { return button.page.categoryIndex === button.section; });
    }

    background: Rectangle {
        radius: Theme.radiusSmall
        color: button.checked ? Theme.accentSoft : button.hovered ? Theme.controlHover : "transparent"
        border.width: button.activeFocus && button.focusReason !== Qt.MouseFocusReason ? 2 : 0
        border.color: Theme.accent

        Rectangle {
            visible: button.checked
            width: Theme.settings.categoryMarkerWidth
            height: Theme.settings.categoryMarkerHeight
            anchors.verticalCenter: parent.verticalCenter
            color: Theme.accent
        }
    }

    contentItem: Row {
        leftPadding: Theme.spaceLg
        spacing: Theme.spaceMd

        NuvelIcon {
            width: Theme.settings.categoryIconSize
            height: Theme.settings.categoryIconSize
            anchors.verticalCenter: parent.verticalCenter
            kind: button.iconName
            color: button.checked ? Theme.accent : Theme.muted
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: button.text
            font.family: Theme.fontFamily
            font.pixelSize: Theme.fontSizeBodyLarge
            font.weight: Font.DemiBold
            color: button.checked ? Theme.ink : Theme.muted
        }
    }
}
