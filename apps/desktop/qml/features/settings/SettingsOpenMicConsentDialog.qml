import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Templates as T
import Nuvel.Desktop

// The consent before the microphone listens all the time; any answer but agreeing keeps push to talk.
NuvelDialogFrame {
    id: openMicConsentDialog
    objectName: "openMicConsentDialog"
    required property Item page
    parent: T.Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(460, page.width - 48)
    padding: Theme.spaceXl
    modal: true
    closePolicy: Popup.CloseOnEscape
    // Closing it any other way than by agreeing keeps push to talk.
    onClosed: {
        if (!page.openMicConsentGiven && !(page.settingsModel && page.settingsModel.openMicConsentAccepted))
            page.micMode.selectValue("push_to_talk");
    }
    fill: Theme.canvasTop
    cornerRadius: Theme.radiusMedium

    ColumnLayout {
        width: parent.width
        spacing: Theme.spaceLg

        Text {
            Layout.fillWidth: true
            text: qsTr("Let your companion listen all the time?")
            wrapMode: Text.WordWrap
            font.family: Theme.fontFamily
            font.pixelSize: Theme.settings.dialogTitleFontSizeSmall
            font.bold: true
            color: Theme.ink
        }
        Text {
            Layout.fillWidth: true
            text: qsTr("With open microphone, Nuvel listens whenever your desktop companion is running, without you holding a key. What it hears is sent to Nuvel to understand you.")
            wrapMode: Text.WordWrap
            font.family: Theme.fontFamily
            color: Theme.muted
        }
        RowLayout {
            Layout.fillWidth: true
            SettingsButton {
                objectName: "openMicConsentCancelButton"
                kind: "secondary"
                text: qsTr("Keep push to talk")
                onClicked: page.declineOpenMic()
            }
            Item { Layout.fillWidth: true }
            SettingsButton {
                objectName: "openMicConsentAcceptButton"
                text: qsTr("Use open microphone")
                onClicked: page.acceptOpenMic()
            }
        }
    }
}
