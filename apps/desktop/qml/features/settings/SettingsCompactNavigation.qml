import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Nuvel.Desktop

// The section choice of a narrow page, in place of the side list.
RowLayout {
    id: compactNavigationRow
    objectName: "settingsCompactNavigation"
    required property Item page
    visible: page.compactNavigation
    Layout.fillWidth: true
    Layout.leftMargin: Theme.spaceXl
    Layout.rightMargin: Theme.spaceXl
    Layout.topMargin: Theme.spaceMd

    Text {
        text: qsTr("SECTION")
        font.family: Theme.fontFamily
        font.pixelSize: Theme.fontSizeCaption
        font.letterSpacing: Theme.settings.compactLabelTracking
        color: Theme.muted
    }
    Item { Layout.fillWidth: true }
    SettingsCombo {
        id: sectionSelector
        objectName: "settingsSectionSelector"
        page: compactNavigationRow.page
        editsSetting: false
        Layout.preferredWidth: Theme.settings.compactSelectorWidth
        width: Theme.settings.compactSelectorWidth
        options: page.sectionOrder.map(function (section) {
            return { value: section, label: page.sectionTitle(section) };
        })
        currentIndex: page.sectionOrder.indexOf(page.categoryIndex)
        Accessible.name: qsTr("Settings section")
        onActivated: page.selectCategory(currentValue)
    }
}
