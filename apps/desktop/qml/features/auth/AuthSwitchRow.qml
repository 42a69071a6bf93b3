import QtQuick
import QtQuick.Controls.Basic
import Nuvel.Desktop

// The switch between signing in and creating an account.
Row {
    id: switchRow
    objectName: "authSwitchRow"
    required property Item page
    visible: page.mode !== "verify"
    anchors.horizontalCenter: parent.horizontalCenter
    spacing: Theme.auth.switchRowSpacing

    Text {
        objectName: "authSwitchPrompt"
        height: Theme.auth.switchRowHeight
        verticalAlignment: Text.AlignVCenter
        text: page.createMode ? qsTr("Already have an account?") : qsTr("Don't have an account?")
        color: Theme.muted
        font.family: Theme.fontFamily
        font.pixelSize: Theme.fontSizeBodyLarge
    }
    AbstractButton {
        id: switchLink
        objectName: "authSwitchLink"
        height: Theme.auth.switchRowHeight
        padding: 0
        enabled: !page.busy
        activeFocusOnTab: true
        text: page.createMode ? qsTr("Log in") : qsTr("Sign up")
        Accessible.name: text
        background: null
        contentItem: Text {
            objectName: "authSwitchLabel"
            verticalAlignment: Text.AlignVCenter
            text: switchLink.text
            color: Theme.accent
            font.family: Theme.fontFamily
            font.pixelSize: Theme.fontSizeBodyLarge
            font.weight: Theme.weightDemi
        }
        onClicked: page.switchMode()
    }
}
