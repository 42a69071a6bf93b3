import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Nuvel.Desktop

// The footer of the editing sections: the save state and the reset, discard and save buttons.
Rectangle {
    id: footer
    objectName: "settingsFooter"
    required property Item page
    visible: page.footerVisible
    Layout.fillWidth: true
    Layout.preferredHeight: Theme.settings.footerHeight
    color: Theme.panelFooter
    radius: 0

    Rectangle {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        height: 1
        color: Theme.border
    }

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: Theme.spaceXl
        anchors.rightMargin: Theme.spaceXl
        spacing: Theme.spaceMd

        Rectangle {
            objectName: "settingsFooterDot"
            Layout.preferredWidth: Theme.settings.footerDotSize
            Layout.preferredHeight: Theme.settings.footerDotSize
            radius: Theme.settings.footerDotRadius
            color: page.dirty ? Theme.accent : Theme.muted
        }
        Text {
            objectName: "settingsFooterText"
            Layout.fillWidth: true
            text: page.footerText
            elide: Text.ElideRight
            font.family: Theme.fontFamily
            color: Theme.muted
        }
        SettingsButton {
            objectName: "settingsResetButton"
            kind: "ghost"
            text: qsTr("Reset section")
            visible: !page.dirty
            enabled: !page.settingsBusy
            onClicked: page.resetCurrentPage()
        }
        SettingsButton {
            objectName: "settingsDiscardButton"
            kind: "ghost"
            text: qsTr("Discard")
            visible: page.dirty
            enabled: !page.settingsBusy
            onClicked: page.discardChanges()
        }
        SettingsButton {
            objectName: "settingsApplyButton"
            iconName: "check"
            text: qsTr("Save changes")
            loading: page.settingsBusy
            enabled: !page.settingsBusy && page.dirty && page.languageField.text.trim() !== ""
            onClicked: page.save()
        }
    }
}
