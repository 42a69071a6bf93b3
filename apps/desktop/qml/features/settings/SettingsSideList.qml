import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Nuvel.Desktop

// The settings' side list of sections, shown while the page is wide enough.
Item {
    id: sideList
    objectName: "settingsSideList"
    required property Item page
    visible: !page.compactNavigation
    Layout.preferredWidth: 226
    Layout.fillHeight: true

    Text {
        id: preferencesHeading
        x: 22
        y: 30
        text: qsTr("PREFERENCES")
        font.family: Theme.fontFamily
        font.pixelSize: Theme.fontSizeCaption
        font.letterSpacing: 2
        color: Theme.muted
    }
    Column {
        anchors.top: preferencesHeading.bottom
        anchors.topMargin: 22
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.leftMargin: Theme.spaceMd
        anchors.rightMargin: Theme.spaceMd
        spacing: 5

        Repeater {
            model: page.sideListOrder
            delegate: CategoryButton {
                required property int modelData
                objectName: "settingsCategory" + modelData
                page: sideList.page
                section: modelData
                iconName: page.sectionIcon(modelData)
            }
        }
    }
}
