import QtQuick
import QtQuick.Controls.Basic
import Nuvel.Desktop

// A toggle switch with its label inline.
Switch {
    id: control

    property color accentColor: Theme.accent
    property color inkColor: Theme.ink
    property color trackColor: Theme.track
    property color handleColor: Theme.surfaceSolid
    property color focusColor: Theme.focusRing

    font.family: Theme.fontFamily
    font.pixelSize: Theme.fontSizeBody
    activeFocusOnTab: true
    hoverEnabled: true
    opacity: enabled ? 1 : Theme.disabledOpacity

    indicator: Rectangle {
        id: track
        objectName: "switchTrack"
        implicitWidth: Theme.controls.switchWidth
        implicitHeight: Theme.controls.switchHeight
        x: control.leftPadding
        y: (control.height - height) / 2
        radius: height / 2
        color: control.checked ? control.accentColor : control.trackColor
        border.width: control.visualFocus ? Theme.focusRingWidth : 0
        border.color: control.focusColor
        Behavior on color {
            ColorAnimation {
                duration: Theme.durationFast
                easing.type: Theme.easingStandard
            }
        }

        Rectangle {
            objectName: "switchKnob"
            width: Theme.controls.switchKnobSize
            height: Theme.controls.switchKnobSize
            radius: width / 2
            y: (track.height - height) / 2
            x: control.checked ? track.width - Theme.controls.switchKnobSize - 3 : 3
            color: control.handleColor
            scale: control.pressed ? 0.9 : 1
            Behavior on x {
                NumberAnimation {
                    duration: Theme.durationFast
                    easing.type: Theme.easingDecel
                }
            }
            Behavior on scale {
                NumberAnimation {
                    duration: Theme.durationInstant
                    easing.type: Theme.easingStandard
                }
            }
        }
    }

    contentItem: Text {
        leftPadding: track.width + Theme.spaceSm + 2
        verticalAlignment: Text.AlignVCenter
        wrapMode: Text.WordWrap
        text: control.text
        font: control.font
        color: control.inkColor
    }
}
