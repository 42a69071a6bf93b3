import QtQuick
import QtQuick.Controls.Basic
import Nuvel.Desktop

// A round icon-only button with a themed tooltip. Unfilled buttons are invisible at rest and show only
// their hover and press fills.
Button {
    id: control

    property string iconName: "close"
    property string tooltip: ""
    // The item the tooltip shows beside: another one in the button's place where the button is drawn in a
    // window too small for its tooltip.
    property Item tooltipParent: control
    property int diameter: Theme.controlHeight
    property int iconSize: Theme.iconSize
    property color iconColor: Theme.inkSoft
    property bool filled: true

    implicitWidth: diameter
    implicitHeight: diameter
    padding: 0
    activeFocusOnTab: true
    hoverEnabled: true

    Accessible.name: tooltip !== "" ? tooltip : iconName

    scale: down && enabled ? 0.94 : 1
    Behavior on scale {
        NumberAnimation {
            duration: Theme.durationInstant
            easing.type: Theme.easingStandard
        }
    }

    contentItem: Item {
        NuvelIcon {
            objectName: "iconButtonIcon"
            anchors.centerIn: parent
            width: control.iconSize
            height: control.iconSize
            kind: control.iconName
            color: control.enabled ? control.iconColor : Theme.faint
        }
    }

    background: Rectangle {
        implicitWidth: control.diameter
        implicitHeight: control.diameter
        radius: control.diameter / 2
        color: {
            if (!control.enabled)
                return control.filled ? Theme.controlDisabled : "transparent";
            if (control.down)
                return Theme.controlPressed;
            if (control.hovered)
                return Theme.controlHover;
            return control.filled ? Theme.surface : "transparent";
        }
        border.width: control.visualFocus ? Theme.focusRingWidth : (control.filled ? 1 : 0)
        border.color: control.visualFocus ? Theme.focusRing : Theme.border
        Behavior on color {
            ColorAnimation {
                duration: Theme.durationFast
                easing.type: Theme.easingStandard
            }
        }
    }

    NuvelToolTip {
        objectName: "iconButtonToolTip"
        parent: control.tooltipParent
        visible: control.hovered && control.tooltip !== ""
        text: control.tooltip
    }
}
