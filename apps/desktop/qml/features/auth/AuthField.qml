import QtQuick
import QtQuick.Controls.Basic
import Nuvel.Desktop

// The sign-in page's text field: a captioned box with a leading icon and, for a secret field, a reveal
// button. Its input takes the field's object name with "Input" appended, so tests and tools reach it.
Rectangle {
    id: field

    property string iconName: "mail"
    property string placeholderText: ""
    property bool secret: false
    property bool reveal: false
    property alias text: input.text
    property alias inputMask: input.inputMask
    property alias inputMethodHints: input.inputMethodHints
    property alias maximumLength: input.maximumLength
    property alias validator: input.validator
    readonly property alias input: input
    readonly property bool inputFocused: input.activeFocus

    signal accepted

    function focusInput() {
        input.forceActiveFocus();
    }

    implicitWidth: Theme.auth.fieldWidth
    implicitHeight: Theme.auth.fieldHeight
    radius: Theme.radiusMedium
    color: inputFocused ? Theme.surfaceRaised : Theme.surfaceSoft
    border.width: inputFocused ? Theme.focusRingWidth : 1
    border.color: inputFocused ? Theme.focusRing : Theme.borderStrong
    opacity: enabled ? 1 : 0.58

    Text {
        x: Theme.auth.fieldInset
        y: Theme.auth.fieldLabelTop
        text: field.placeholderText
        font.family: Theme.fontFamily
        font.pixelSize: Theme.fontSizeSmall
        color: Theme.muted
    }

    NuvelIcon {
        x: Theme.auth.fieldInset
        width: Theme.iconSize
        height: Theme.iconSize
        anchors.verticalCenter: parent.verticalCenter
        anchors.verticalCenterOffset: Theme.auth.fieldInputOffset
        kind: field.iconName
        strokeWidth: Theme.controls.iconStrokeFine
        color: field.inputFocused ? Theme.accent : Theme.inkSoft
    }

    TextField {
        id: input
        objectName: field.objectName + "Input"
        anchors.left: parent.left
        anchors.leftMargin: Theme.auth.fieldInputIndent
        anchors.right: parent.right
        anchors.rightMargin: field.secret ? 43 : 13
        anchors.verticalCenter: parent.verticalCenter
        anchors.verticalCenterOffset: Theme.auth.fieldInputOffset
        height: Theme.auth.fieldInputHeight
        padding: 0
        background: null
        enabled: field.enabled
        placeholderText: field.placeholderText
        placeholderTextColor: Theme.faint
        color: Theme.ink
        font.family: Theme.fontFamily
        font.pixelSize: Theme.fontSizeBodyLarge
        selectByMouse: true
        activeFocusOnTab: true
        echoMode: field.secret && !field.reveal ? TextInput.Password : TextInput.Normal
        Accessible.name: field.placeholderText
        onAccepted: field.accepted()
    }

    AbstractButton {
        id: revealButton
        objectName: field.objectName + "Reveal"
        visible: field.secret
        enabled: field.enabled
        width: Theme.auth.revealButtonSize
        height: Theme.auth.revealButtonSize
        anchors.right: parent.right
        anchors.rightMargin: Theme.auth.revealButtonMargin
        anchors.verticalCenter: parent.verticalCenter
        activeFocusOnTab: true
        hoverEnabled: true
        Accessible.name: field.reveal ? qsTr("Hide password") : qsTr("Show password")
        background: Rectangle {
            radius: Theme.radiusSmall
            color: revealButton.hovered ? Theme.neutralSoft : "transparent"
        }
        contentItem: Item {
            NuvelIcon {
                anchors.centerIn: parent
                width: Theme.iconSize
                height: Theme.iconSize
                kind: field.reveal ? "eye-off" : "eye"
                strokeWidth: Theme.controls.iconStrokeFine
                color: Theme.inkSoft
            }
        }
        onClicked: field.reveal = !field.reveal
    }
}
