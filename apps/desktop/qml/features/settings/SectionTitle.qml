import QtQuick
import Nuvel.Desktop

// The heading of a group of rows in a settings section.
Item {
    id: title

    property alias text: label.text

    width: parent ? parent.width : implicitWidth
    implicitHeight: label.implicitHeight + 8

    Text {
        id: label
        y: Theme.settings.sectionTitleTop
        width: parent.width
        wrapMode: Text.WordWrap
        font.family: Theme.fontFamily
        font.pixelSize: Theme.fontSizeBodyLarge
        font.weight: Font.DemiBold
        font.letterSpacing: Theme.settings.sectionTitleTracking
        color: Theme.muted
    }
}
