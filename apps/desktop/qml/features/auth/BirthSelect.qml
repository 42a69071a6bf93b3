import QtQuick
import Nuvel.Desktop

// One select of the birth-date row. Its first entry is the heading, which means that nothing is chosen. The
// list opens as every drop-down of the program does: themed, at most 320 pixels high, scrolling.
NuvelComboBox {
    id: select

    implicitHeight: Theme.auth.birthSelectHeight
    Accessible.name: objectName

    contentItem: Text {
        leftPadding: Theme.spaceMd
        rightPadding: Theme.auth.birthSelectArrowRoom
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
        text: select.displayText
        font: select.font
        color: select.currentIndex <= 0 ? Theme.faint : Theme.ink
    }

    background: Rectangle {
        radius: Theme.radiusMedium
        color: select.activeFocus ? Theme.surfaceRaised : Theme.surfaceSoft
        border.width: select.activeFocus ? Theme.focusRingWidth : 1
        border.color: select.activeFocus ? Theme.focusRing : Theme.borderStrong
    }
}
