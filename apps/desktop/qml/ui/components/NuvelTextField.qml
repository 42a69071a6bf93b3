import QtQuick
import QtQuick.Controls.Basic
import Nuvel.Desktop

// Single-line input with an optional leading icon. The error colour wins over the focus colour; the
// message itself is the page's to show.
TextField {
    id: control

    property string iconName: ""
    property bool error: false

    implicitHeight: Theme.inputHeight
    leftPadding: iconName !== "" ? 44 : Theme.spaceLg
    rightPadding: Theme.spaceLg
    font.family: Theme.fontFamily
    font.pixelSize: Theme.fontSizeBodyLarge
    color: Theme.ink
    placeholderTextColor: Theme.faint
    selectByMouse: true
    activeFocusOnTab: true
    opacity: enabled ? 1 : Theme.disabledOpacity

    background: Rectangle {
        implicitWidth: Theme.controls.fieldWidth
        radius: Theme.radiusMedium + 2
        color: control.activeFocus ? Theme.controlFocus : Theme.surfaceSoft
        border.width: control.activeFocus || control.error ? Theme.focusRingWidth : 1
        border.color: control.error ? Theme.danger : (control.activeFocus ? Theme.focusRing : Theme.borderStrong)
        Behavior on color {
            ColorAnimation {
                duration: Theme.durationFast
                easing.type: Theme.easingStandard
            }
        }
        Behavior on border.color {
            ColorAnimation {
                duration: Theme.durationFast
                easing.type: Theme.easingStandard
            }
        }

        NuvelIcon {
            objectName: "textFieldIcon"
            visible: control.iconName !== ""
            x: Theme.spaceLg - 2
            anchors.verticalCenter: parent.verticalCenter
            width: Theme.iconSize
            height: Theme.iconSize
            strokeWidth: Theme.controls.iconStrokeFine
            kind: control.iconName
            color: control.error ? Theme.danger : (control.activeFocus ? Theme.accent : Theme.inkSoft)
        }
    }
}
