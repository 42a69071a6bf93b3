import QtQuick
import QtQuick.Controls.Basic
import Nuvel.Desktop

// A drop-down of value/label pairs (or plain strings through `model`) with a themed popup list, which holds
// entry delegates only while it is open.
ComboBox {
    id: control

    property var options: []
    property color inkColor: Theme.ink
    property color secondaryInkColor: Theme.inkSoft
    property color surfaceColor: Theme.surfaceSoft
    property color popupColor: Theme.surfaceSolid
    property color borderColor: Theme.borderStrong
    property color expandedBorderColor: Theme.borderStrong
    property color hoverColor: Theme.controlFocus
    property color selectionColor: Theme.selection
    property color focusColor: Theme.focusRing
    property color pressedColor: Theme.controlPressed

    readonly property bool hasOptions: options !== undefined && options !== null && options.length > 0

    function selectValue(value) {
        const index = indexOfValue(value);
        if (index >= 0)
            currentIndex = index;
    }

    // Reads the list itself: the change handler can run before the binding of hasOptions has seen it.
    function takeOptions() {
        if (options !== undefined && options !== null && options.length > 0)
            model = options;
    }

    textRole: hasOptions ? "label" : ""
    valueRole: hasOptions ? "value" : ""
    implicitHeight: Theme.controlHeight + 2
    implicitWidth: Theme.controls.fieldWidth
    font.family: Theme.fontFamily
    font.pixelSize: Theme.fontSizeBodyLarge
    activeFocusOnTab: true
    hoverEnabled: true
    opacity: enabled ? 1 : Theme.disabledOpacity

    onOptionsChanged: takeOptions()
    Component.onCompleted: takeOptions()

    contentItem: Text {
        leftPadding: Theme.spaceLg
        rightPadding: Theme.spaceXl + 8
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
        text: control.displayText
        font: control.font
        color: control.inkColor
    }

    indicator: NuvelIcon {
        objectName: "comboChevron"
        x: control.width - width - Theme.spaceMd
        y: (control.height - height) / 2
        width: Theme.iconSize
        height: Theme.iconSize
        kind: "chevron-down"
        color: control.secondaryInkColor
        rotation: control.popup.visible ? 180 : 0
        Behavior on rotation {
            NumberAnimation {
                duration: Theme.durationFast
                easing.type: Theme.easingStandard
            }
        }
    }

    background: Rectangle {
        radius: Theme.radiusMedium
        color: control.pressed ? control.pressedColor
             : (control.hovered || control.popup.visible) ? control.hoverColor : control.surfaceColor
        border.width: control.visualFocus ? Theme.focusRingWidth : 1
        border.color: control.visualFocus ? control.focusColor
                    : control.popup.visible ? control.expandedBorderColor : control.borderColor
        Behavior on color {
            ColorAnimation {
                duration: Theme.durationFast
                easing.type: Theme.easingStandard
            }
        }
    }

    delegate: ItemDelegate {
        id: entry

        required property var model
        required property int index

        width: control.width
        height: Theme.controlHeight
        highlighted: control.highlightedIndex === index
        leftPadding: Theme.spaceMd
        // A plain list gives the entry itself; a list of maps and a list model give the field by role.
        text: {
            const data = model.modelData;
            if (control.textRole === "")
                return data;
            if (data !== undefined && data !== null && data[control.textRole] !== undefined)
                return data[control.textRole];
            return model[control.textRole];
        }

        contentItem: Text {
            text: entry.text
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
            font.family: Theme.fontFamily
            font.pixelSize: Theme.fontSizeBodyLarge
            font.weight: control.currentIndex === entry.index ? Theme.weightDemi : Theme.weightRegular
            color: control.inkColor
        }
        background: Rectangle {
            radius: Theme.radiusSmall
            color: entry.highlighted ? control.selectionColor : "transparent"
        }
    }

    popup: Popup {
        objectName: "comboPopup"
        y: control.height + 4
        width: control.width
        padding: Theme.spaceSm
        implicitHeight: Math.min(list.contentHeight + 2 * Theme.spaceSm, 320)

        enter: Transition {
            NumberAnimation {
                property: "opacity"
                from: 0
                to: 1
                duration: Theme.durationFast
                easing.type: Theme.easingStandard
            }
        }
        exit: Transition {
            NumberAnimation {
                property: "opacity"
                from: 1
                to: 0
                duration: Theme.durationInstant
                easing.type: Theme.easingStandard
            }
        }

        contentItem: ListView {
            id: list
            objectName: "comboList"
            clip: true
            implicitHeight: contentHeight
            model: control.popup.visible ? control.delegateModel : null
            currentIndex: control.highlightedIndex
            ScrollBar.vertical: NuvelScrollBar {
                objectName: "comboScrollBar"
            }
        }

        background: Rectangle {
            radius: Theme.radiusMedium
            color: control.popupColor
            border.width: 1
            border.color: control.borderColor
        }
    }
}
