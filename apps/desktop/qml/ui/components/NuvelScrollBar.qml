import QtQuick
import QtQuick.Controls.Basic
import Nuvel.Desktop

// A thin scroll bar with no track, shown only while the content overflows (or when always on).
ScrollBar {
    id: control

    implicitWidth: Theme.controls.scrollBarThickness
    implicitHeight: Theme.controls.scrollBarThickness
    padding: Theme.controls.scrollBarPadding
    policy: ScrollBar.AsNeeded
    visible: policy === ScrollBar.AlwaysOn || (policy !== ScrollBar.AlwaysOff && size < 1)

    contentItem: Rectangle {
        implicitWidth: Theme.controls.scrollHandleThickness
        implicitHeight: Theme.controls.scrollHandleMinLength
        radius: width / 2
        color: control.pressed ? Theme.accentStrong : (control.hovered ? Theme.accent : Theme.borderStrong)
        opacity: control.active || control.hovered ? 0.9 : 0.55
        Behavior on color {
            ColorAnimation {
                duration: Theme.durationFast
                easing.type: Theme.easingStandard
            }
        }
        Behavior on opacity {
            NumberAnimation {
                duration: Theme.durationFast
                easing.type: Theme.easingStandard
            }
        }
    }

    background: Item {}
}
