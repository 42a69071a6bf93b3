import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Templates as T
import Nuvel.Desktop

// The question before leaving with unsaved changes.
NuvelDialogFrame {
    id: leaveDialog
    objectName: "settingsLeaveDialog"
    required property Item page
    parent: T.Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(460, page.width - 48)
    padding: Theme.spaceXl
    modal: true
    closePolicy: Popup.CloseOnEscape
    fill: Theme.canvasTop
    cornerRadius: Theme.radiusSmall

    ColumnLayout {
        width: parent.width
        spacing: Theme.spaceLg

        Text {
            Layout.fillWidth: true
            text: qsTr("Leave without saving?")
            wrapMode: Text.WordWrap
            font.family: Theme.fontFamily
            font.pixelSize: Theme.settings.dialogTitleFontSizeSmall
            font.bold: true
            color: Theme.ink
        }
        Text {
            Layout.fillWidth: true
            text: qsTr("Keep editing to save your changes, or discard them and return Home.")
            wrapMode: Text.WordWrap
            font.family: Theme.fontFamily
            color: Theme.muted
        }
        RowLayout {
            Layout.fillWidth: true
            SettingsButton {
                objectName: "settingsDiscardAndLeaveButton"
                kind: "secondary"
                text: qsTr("Discard & leave")
                enabled: !page.settingsBusy
                onClicked: {
                    page.discardChanges();
                    leaveDialog.close();
                    page.closeRequested();
                }
            }
            Item { Layout.fillWidth: true }
            SettingsButton {
                objectName: "settingsKeepEditingButton"
                text: qsTr("Keep editing")
                onClicked: leaveDialog.close()
            }
        }
    }
}
