import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Templates as T
import Nuvel.Desktop

// The confirmation of an account deletion: the account, what it removes, and the typed DELETE.
NuvelDialogFrame {
    id: deleteDialog
    objectName: "deleteAccountDialog"
    required property Item page
    readonly property alias deleteConfirmation: deleteConfirmation
    parent: T.Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(500, page.width - 40)
    padding: Theme.spaceXl
    modal: true
    closePolicy: page.authBusy ? Popup.NoAutoClose : Popup.CloseOnEscape

    property string accountEmail: ""
    property bool submitted: false
    // A deletion asked for and then given up (a failure, then Cancel) is no deletion at a later sign-out.
    onClosed: submitted = false

    fill: Theme.canvasTop
    cornerRadius: Theme.radiusMedium

    ColumnLayout {
        width: parent.width
        spacing: Theme.spaceLg

        Text {
            Layout.fillWidth: true
            text: qsTr("Delete your Nuvel account?")
            wrapMode: Text.WordWrap
            font.family: Theme.fontFamily
            font.pixelSize: Theme.settings.dialogTitleFontSize
            font.weight: Theme.weightBold
            color: Theme.ink
        }
        Text {
            objectName: "deleteAccountEmail"
            Layout.fillWidth: true
            text: deleteDialog.accountEmail
            wrapMode: Text.WrapAnywhere
            font.family: Theme.fontFamily
            font.weight: Theme.weightDemi
            color: Theme.ink
        }
        Text {
            Layout.fillWidth: true
            text: qsTr("Your account and conversation history will be removed across devices. This cannot be undone.")
            wrapMode: Text.WordWrap
            font.family: Theme.fontFamily
            color: Theme.muted
        }
        Text {
            Layout.fillWidth: true
            text: qsTr("Type DELETE to confirm.")
            font.family: Theme.fontFamily
            color: Theme.ink
        }
        NuvelTextField {
            id: deleteConfirmation
            objectName: "deleteAccountConfirmation"
            Layout.fillWidth: true
            enabled: !page.authBusy
            Accessible.name: qsTr("Type DELETE to confirm account deletion")
        }
        Text {
            objectName: "deleteAccountError"
            Layout.fillWidth: true
            visible: deleteDialog.submitted && !page.authBusy && page.controller
                     && page.controller.errorDomain === "auth" && page.controller.errorMessage !== ""
            text: page.controller ? page.controller.errorMessage : ""
            wrapMode: Text.WordWrap
            font.family: Theme.fontFamily
            color: Theme.danger
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: Theme.spaceMd
            SettingsButton {
                objectName: "deleteAccountCancelButton"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                kind: "secondary"
                text: qsTr("Cancel")
                enabled: !page.authBusy
                onClicked: deleteDialog.close()
            }
            SettingsButton {
                objectName: "deleteAccountConfirmButton"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                kind: "danger"
                text: qsTr("Delete account")
                loading: page.authBusy
                enabled: deleteConfirmation.text === "DELETE" && !page.authBusy
                onClicked: page.confirmDeletion()
            }
        }
    }
}
