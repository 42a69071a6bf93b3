import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Nuvel.Desktop

// The open section's title and description.
ColumnLayout {
    id: sectionHeading
    required property Item page
    Layout.fillWidth: true
    Layout.margins: page.compactNavigation ? 16 : 24
    spacing: Theme.settings.textSpacing

    Text {
        objectName: "settingsPageTitle"
        Layout.fillWidth: true
        text: page.pageTitle
        font.family: Theme.fontFamily
        font.pixelSize: Theme.fontSizeHeadline
        font.bold: true
        color: Theme.ink
    }
    Text {
        objectName: "settingsPageDescription"
        Layout.fillWidth: true
        text: page.pageDescription
        wrapMode: Text.WordWrap
        font.family: Theme.fontFamily
        color: Theme.muted
    }
}
