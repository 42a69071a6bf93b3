import QtQuick
import QtQuick.Controls.Basic
import Nuvel.Desktop

// The sign-in and account-creation form: e-mail, password and, for a new account, the name, the
// password again and the birth date, with the error line and the submit button.
Column {
    id: form
    objectName: "authForm"
    required property Item page
    readonly property alias confirmField: confirmField
    readonly property alias daySelect: daySelect
    readonly property alias emailField: emailField
    readonly property alias monthSelect: monthSelect
    readonly property alias nameField: nameField
    readonly property alias passwordField: passwordField
    readonly property alias yearSelect: yearSelect
    visible: page.mode !== "verify"
    width: parent.width
    spacing: Theme.auth.formSpacing

    AuthField {
        id: nameField
        objectName: "authNameField"
        visible: page.createMode
        width: parent.width
        iconName: "user"
        placeholderText: qsTr("Your name")
        enabled: !page.busy
    }
    AuthField {
        id: emailField
        objectName: "authEmailField"
        width: parent.width
        iconName: "mail"
        placeholderText: qsTr("Email address")
        inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
        enabled: !page.busy
    }
    AuthField {
        id: passwordField
        objectName: "authPasswordField"
        width: parent.width
        iconName: "lock"
        placeholderText: qsTr("Password")
        secret: true
        enabled: !page.busy
        onAccepted: page.submit()
    }
    AuthField {
        id: confirmField
        objectName: "authConfirmPasswordField"
        visible: page.createMode
        width: parent.width
        iconName: "lock"
        placeholderText: qsTr("Confirm password")
        secret: true
        enabled: !page.busy
        onAccepted: {
            if (page.createMode)
                page.submit();
        }
    }
    NuvelButton {
        objectName: "authForgotPasswordButton"
        visible: !page.createMode
        anchors.right: parent.right
        width: Math.min(implicitWidth, parent.width)
        height: Theme.auth.secondaryButtonHeight
        kind: "ghost"
        text: qsTr("Forgot password?")
        enabled: !page.busy
        Accessible.description: qsTr("Open Nuvel account recovery in your browser")
        onClicked: page.openRecovery()
    }
    Row {
        objectName: "authBirthDateRow"
        visible: page.createMode
        width: parent.width
        spacing: Theme.spaceSm

        BirthSelect {
            id: daySelect
            objectName: "birthDaySelect"
            width: (parent.width - 16) / 3
            enabled: !page.busy
            Accessible.name: qsTr("Birth day")
        }
        BirthSelect {
            id: monthSelect
            objectName: "birthMonthSelect"
            width: (parent.width - 16) / 3
            enabled: !page.busy
            model: page.monthNames
            Accessible.name: qsTr("Birth month")
            onCurrentIndexChanged: page.rebuildDays()
        }
        BirthSelect {
            id: yearSelect
            objectName: "birthYearSelect"
            width: (parent.width - 16) / 3
            enabled: !page.busy
            model: page.yearEntries
            Accessible.name: qsTr("Birth year")
            onCurrentIndexChanged: page.rebuildDays()
        }
    }
    Row {
        objectName: "authDeviceNote"
        visible: !page.createMode
        height: Theme.auth.checkRowHeight
        spacing: Theme.spaceSm

        // A statement, not a choice: a plain mark rather than a ticked box that cannot be
        // unticked.
        NuvelIcon {
            objectName: "authDeviceNoteIcon"
            anchors.verticalCenter: parent.verticalCenter
            width: Theme.auth.checkIconSize
            height: Theme.auth.checkIconSize
            kind: "lock"
            strokeWidth: Theme.controls.iconStrokeFine
            color: Theme.muted
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: qsTr("This device keeps you signed in.")
            color: Theme.muted
            font.family: Theme.fontFamily
            font.pixelSize: Theme.fontSizeBody
        }
    }
    Rectangle {
        objectName: "authErrorBox"
        visible: page.errorText !== ""
        width: parent.width
        height: errorLabel.implicitHeight + 20
        radius: Theme.radiusMedium
        color: Theme.dangerSoft
        border.width: 1
        border.color: Theme.danger

        Text {
            id: errorLabel
            objectName: "authErrorText"
            x: Theme.auth.messagePadding
            y: Theme.auth.messagePadding
            width: parent.width - 20
            wrapMode: Text.WordWrap
            text: page.errorText
            color: Theme.danger
            font.family: Theme.fontFamily
            font.pixelSize: Theme.fontSizeBody
            Accessible.role: Accessible.AlertMessage
            Accessible.name: text
        }
    }
    Rectangle {
        objectName: "authNoticeBox"
        visible: page.notice !== "" && page.errorText === ""
        width: parent.width
        height: noticeLabel.implicitHeight + 20
        radius: Theme.radiusMedium
        color: Theme.neutralSoft
        border.width: 1
        border.color: Theme.borderStrong

        Text {
            id: noticeLabel
            objectName: "authNoticeText"
            visible: parent.visible
            x: Theme.auth.messagePadding
            y: Theme.auth.messagePadding
            width: parent.width - 20
            wrapMode: Text.WordWrap
            text: page.notice
            color: Theme.ink
            font.family: Theme.fontFamily
            font.pixelSize: Theme.fontSizeBody
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
    NuvelButton {
        objectName: "authSubmitButton"
        width: parent.width
        height: Theme.auth.primaryButtonHeight
        text: page.createMode ? qsTr("Create account") : qsTr("Sign in")
        iconName: page.createMode ? "user-plus" : "login"
        loading: page.busy
        enabled: !page.busy && emailField.text !== "" && passwordField.text !== ""
                 && (!page.createMode || (nameField.text !== "" && confirmField.text !== ""
                                          && page.validBirthDate(page.selectedBirthDate())))
        onClicked: page.submit()
    }
}
