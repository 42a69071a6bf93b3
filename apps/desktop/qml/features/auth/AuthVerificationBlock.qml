import QtQuick
import QtQuick.Controls.Basic
import Nuvel.Desktop

// The e-mail verification: the instruction, the six-digit code, the confirm and resend buttons and the
// way back to signing in.
Column {
    id: verificationBlock
    objectName: "authVerificationBlock"
    required property Item page
    readonly property alias codeField: codeField
    visible: page.mode === "verify"
    width: parent.width
    spacing: Theme.auth.formSpacing

    Text {
        objectName: "authVerificationEmail"
        width: parent.width
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.WrapAnywhere
        text: page.authModel ? page.authModel.email : ""
        color: Theme.ink
        font.family: Theme.fontFamily
        font.pixelSize: Theme.fontSizeBodyLarge
    }
    Text {
        objectName: "authVerificationInstruction"
        width: parent.width
        wrapMode: Text.WordWrap
        text: page.instructionText
        color: Theme.muted
        font.family: Theme.fontFamily
        font.pixelSize: Theme.fontSizeBodyLarge
    }
    AuthField {
        id: codeField
        objectName: "authVerificationCode"
        width: parent.width
        placeholderText: qsTr("Six-digit code")
        inputMethodHints: Qt.ImhDigitsOnly
        maximumLength: 6
        validator: RegularExpressionValidator { regularExpression: /[0-9]{0,6}/ }
        enabled: !page.busy && page.challengeId !== "" && !page.codeExpired && !page.locked
        onAccepted: page.submit()
    }
    Text {
        objectName: "authVerificationError"
        width: parent.width
        visible: page.verificationMessage !== ""
        wrapMode: Text.WordWrap
        text: page.verificationMessage
        color: Theme.danger
        font.family: Theme.fontFamily
        font.pixelSize: Theme.fontSizeBody
        Accessible.role: Accessible.AlertMessage
        Accessible.name: text
    }
    NuvelButton {
        objectName: "authVerifyButton"
        width: parent.width
        height: Theme.auth.primaryButtonHeight
        text: qsTr("Verify email")
        loading: page.busy
        enabled: !page.busy && !page.codeExpired && !page.locked && page.challengeId !== ""
                 && page.codeComplete
        onClicked: page.submit()
    }
    NuvelButton {
        objectName: "authSendCodeButton"
        width: parent.width
        height: Theme.auth.primaryButtonHeight
        text: page.sendButtonText
        enabled: !page.busy && page.resendSeconds === 0 && !page.locked
        onClicked: page.requestCode()
    }
    Text {
        objectName: "authVerificationRecovery"
        width: parent.width
        wrapMode: Text.WordWrap
        text: qsTr("Cannot access this mailbox? Change your email in the updated Nuvel app for iOS or Android, or contact Nuvel support.")
        color: Theme.muted
        font.family: Theme.fontFamily
        font.pixelSize: Theme.fontSizeBody
    }
    NuvelButton {
        objectName: "authVerificationSignOut"
        width: parent.width
        height: Theme.auth.secondaryButtonHeight
        kind: "secondary"
        text: qsTr("Use another account")
        enabled: !page.busy
        onClicked: page.controller.signOut()
    }
}
