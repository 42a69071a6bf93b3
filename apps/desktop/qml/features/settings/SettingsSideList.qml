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
    Layout.preferredWidth: Theme.settings.sideListWidth
    Layout.fillHeight: true

    Text {
        id: preferencesHeading
        x: Theme.settings.sideListInset
        y: Theme.settings.sideListHeadingTop
        text: qsTr("PREFERENCES")
        font.family: Theme.fontFamily
        font.pixelSize: Theme.fontSizeCaption
        font.letterSpacing: Theme.settings.sideListHeadingTracking
        color: Theme.muted
    }
    Column {
        anchors.top: preferencesHeading.bottom
        anchors.topMargin: Theme.settings.sideListInset
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.leftMargin: Theme.spaceMd
        anchors.rightMargin: Theme.spaceMd
        spacing: Theme.settings.textSpacing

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
