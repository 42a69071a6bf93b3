import QtQuick
import QtQuick.Controls.Basic
import Nuvel.Desktop

// The account page's heading: the title and the line under it, for the page's mode.
Column {
    id: heading
    required property Item page
    width: parent.width
    spacing: Theme.spaceSm

    Text {
        objectName: "authTitle"
        width: parent.width
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.WordWrap
        text: page.mode === "verify" ? qsTr("Verify your email")
                                     : page.mode === "create" ? qsTr("Create your account")
                                                              : qsTr("Welcome back")
        color: Theme.ink
        font.family: Theme.fontFamily
        font.pixelSize: Theme.auth.headingFontSize
        font.weight: Theme.weightBold
    }
    Text {
        objectName: "authSubtitle"
        width: parent.width
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.WordWrap
        text: page.mode === "verify" ? qsTr("Confirm your email to continue to Nuvel.")
                                     : page.mode === "create" ? qsTr("Sign up to get started with Nuvel Launcher")
                                                              : qsTr("Log in to continue to Nuvel Launcher")
        color: Theme.muted
        font.family: Theme.fontFamily
        font.pixelSize: Theme.fontSizeBodyLarge
    }
}
