import QtQuick
import QtQuick.Controls.Basic
import Nuvel.Desktop

// A horizontal slider whose filled portion runs from the accent to the cyan token.
Slider {
    id: control

    activeFocusOnTab: true
    hoverEnabled: true
    opacity: enabled ? 1 : Theme.disabledOpacity

    background: Rectangle {
        objectName: "sliderTrack"
        x: control.leftPadding
        y: control.topPadding + (control.availableHeight - height) / 2
        implicitWidth: Theme.controls.sliderWidth
        implicitHeight: Theme.controls.sliderTrackHeight
        width: control.availableWidth
        height: Theme.controls.sliderTrackHeight
        radius: Theme.controls.sliderTrackRadius
        color: Theme.track

        Rectangle {
            objectName: "sliderFill"
            width: control.visualPosition * parent.width
            height: parent.height
            radius: Theme.controls.sliderTrackRadius
            gradient: Gradient {
                orientation: Gradient.Horizontal
                GradientStop {
                    position: 0
                    color: Theme.accent
                }
                GradientStop {
                    position: 1
                    color: Theme.cyan
                }
            }
        }
    }

    handle: Rectangle {
        objectName: "sliderHandle"
        x: control.leftPadding + control.visualPosition * (control.availableWidth - width)
        y: control.topPadding + (control.availableHeight - height) / 2
        implicitWidth: Theme.controls.sliderHandleSize
        implicitHeight: Theme.controls.sliderHandleSize
        radius: Theme.controls.sliderHandleRadius
        color: Theme.surfaceSolid
        border.width: control.visualFocus ? Theme.focusRingWidth : 1
        border.color: control.visualFocus ? Theme.focusRing : (control.pressed ? Theme.accent : Theme.border)
        scale: control.pressed ? 1.1 : (control.hovered ? 1.05 : 1)
        Behavior on scale {
            NumberAnimation {
                duration: Theme.durationInstant
                easing.type: Theme.easingStandard
            }
        }
    }
}
