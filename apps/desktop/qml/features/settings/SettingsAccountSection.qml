import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Nuvel.Desktop

// The account section: the signed-in account, signing out and deleting it.
SettingsScrollView {
    id: accountSection
    objectName: "settingsAccountSection"
    required property Item page
    spacing: Theme.spaceLg

    SettingsCard {
        objectName: "accountDetailsCard"
        RowLayout {
            width: parent.width
            spacing: Theme.spaceMd
            NuvelIcon {
                Layout.preferredWidth: Theme.settings.accountIconSize
                Layout.preferredHeight: Theme.settings.accountIconSize
                kind: "user"
                color: Theme.accent
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: Theme.settings.accountTextSpacing
                SettingsLabel {
                    Layout.fillWidth: true
                    text: qsTr("Signed in")
                    font.weight: Font.DemiBold
                }
                SettingsLabel {
                    objectName: "accountEmailLabel"
                    Layout.fillWidth: true
                    color: Theme.muted
                    text: page.authModel && page.authModel.email ? page.authModel.email
                          : page.authModel && page.authModel.accountLabel ? page.authModel.accountLabel
                                                                           : qsTr("Your Nuvel account")
                }
            }
            SettingsButton {
                objectName: "accountSignOutButton"
                kind: "secondary"
                text: qsTr("Sign out")
                enabled: !page.authBusy && !page.settingsBusy
                onClicked: page.controller.signOut()
            }
        }
    }
    SettingsCard {
        objectName: "accountDeletionCard"
        SettingsLabel {
            text: qsTr("Delete account")
            font.pixelSize: Theme.fontSizeTitle
            font.weight: Theme.weightBold
        }
        SettingsLabel {
            color: Theme.muted
            text: qsTr("Deleting your account removes it and its conversation history on all your devices. This cannot be undone.")
        }
        SettingsButton {
            objectName: "accountDeleteButton"
            kind: "danger"
            text: qsTr("Delete account…")
            enabled: !page.authBusy && !page.settingsBusy
            onClicked: page.openDeleteDialog()
        }
    }
    Item { width: 1; height: 20 }
}
