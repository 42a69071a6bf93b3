import QtQuick
import QtQuick.Controls.Basic
import Nuvel.Desktop

// The standard push button in five kinds. While loading, a spinner takes the icon's place and a mouse area
// above everything swallows presses, so no click gets through while the enabled look stays as it is.
Button {
    id: control

    property string kind: "primary"
    property string iconName: ""
    property bool loading: false
    property color accentColor: Theme.accent
    property color inkColor: Theme.ink
    property color surfaceColor: Theme.surfaceRaised
    property color borderColor: Theme.border
    property color dangerColor: Theme.danger
    property color lightSurfaceColor: Theme.lightButtonSurface

    readonly property string effectiveKind: ["primary", "light", "secondary", "ghost", "danger"].indexOf(kind) >= 0
                                            ? kind : "secondary"
    readonly property bool filled: effectiveKind === "primary" || effectiveKind === "light"
                                   || effectiveKind === "danger"
    readonly property color contentColor: {
        if (!enabled)
            return Theme.faint;
        if (effectiveKind === "light")
            return Theme.lightButtonInk;
        if (effectiveKind === "danger")
            return Theme.foregroundFor(dangerColor);
        if (effectiveKind === "primary")
            return Theme.foregroundFor(accentColor);
        return inkColor;
    }
    readonly property int rowSpacing: Theme.spaceSm + 2
    readonly property real iconReserve: (loading || iconName !== "") ? Theme.iconSize + 1 + rowSpacing : 0

    implicitHeight: effectiveKind === "primary" ? Theme.controlHeightLarge : Theme.controlHeight
    implicitWidth: implicitContentWidth + leftPadding + rightPadding
    leftPadding: Theme.spaceLg
    rightPadding: Theme.spaceLg
    activeFocusOnTab: true
    hoverEnabled: true
    font.family: Theme.fontFamily
    font.pixelSize: Theme.fontSizeBodyLarge
    font.weight: Theme.weightDemi

    Accessible.name: text

    scale: down && enabled && !loading ? 0.98 : 1
    Behavior on scale {
        NumberAnimation {
            duration: Theme.durationInstant
            easing.type: Theme.easingStandard
        }
    }

    contentItem: Item {
        implicitWidth: label.implicitWidth + control.iconReserve
        implicitHeight: row.implicitHeight

        Row {
            id: row
            anchors.centerIn: parent
            spacing: control.rowSpacing

            NuvelSpinner {
                objectName: "buttonSpinner"
                anchors.verticalCenter: parent.verticalCenter
                visible: control.loading
                size: Theme.iconSize
                color: control.contentColor
            }
            NuvelIcon {
                objectName: "buttonIcon"
                anchors.verticalCenter: parent.verticalCenter
                visible: control.iconName !== "" && !control.loading
                width: Theme.iconSize + 1
                height: Theme.iconSize + 1
                kind: control.iconName
                color: control.contentColor
            }
            Text {
                id: label
                objectName: "buttonLabel"
                anchors.verticalCenter: parent.verticalCenter
                width: Math.min(implicitWidth, Math.max(0, control.availableWidth - control.iconReserve))
                text: control.text
                elide: Text.ElideRight
                font: control.font
                color: control.contentColor
            }
        }
    }

    background: Rectangle {
        radius: Theme.radiusLarge - 2
        color: {
            if (!control.enabled)
                return Theme.controlDisabled;
            switch (control.effectiveKind) {
            case "danger": return control.down ? Qt.darker(control.dangerColor, 1.15) : control.dangerColor;
            case "light": return control.down ? Qt.darker(control.lightSurfaceColor, 1.12) : control.lightSurfaceColor;
            case "primary": return control.down ? Qt.darker(control.accentColor, 1.08) : control.accentColor;
            }
            if (control.down)
                return Theme.controlPressed;
            if (control.hovered)
                return Theme.controlHover;
            if (control.effectiveKind === "ghost")
                return "transparent";
            return control.surfaceColor;
        }
        border.width: control.visualFocus ? Theme.focusRingWidth : (control.filled ? 0 : 1)
        border.color: control.visualFocus ? Theme.focusRing : control.borderColor
        Behavior on color {
            ColorAnimation {
                duration: Theme.durationFast
                easing.type: Theme.easingStandard
            }
        }
    }

    MouseArea {
        objectName: "loadingGuard"
        anchors.fill: parent
        z: 100
        visible: control.loading
        hoverEnabled: false
        acceptedButtons: Qt.AllButtons
        onPressed: function (mouse) {
            mouse.accepted = true;
        }
        onClicked: function (mouse) {
            mouse.accepted = true;
        }
    }
}
