import QtQuick
import QtQuick.Controls.Basic
import Nuvel.Desktop

// A thin scroll bar with no track, shown only while the content overflows (or when always on).
ScrollBar {
    id: control

    implicitWidth: 10
    implicitHeight: 10
    padding: 2
    policy: ScrollBar.AsNeeded
    visible: policy === ScrollBar.AlwaysOn || (policy !== ScrollBar.AlwaysOff && size < 1)

    contentItem: Rectangle {
        implicitWidth: 6
        implicitHeight: 48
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
