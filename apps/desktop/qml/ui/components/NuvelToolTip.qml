import QtQuick
import QtQuick.Controls.Basic
import Nuvel.Desktop

// The program's tooltip: small text on the dark tooltip card after the tooltip delay, in place of the
// style's white one. A control declares one as its child and binds `visible` to its hover.
ToolTip {
    id: tip

    delay: Theme.tooltipDelayMs
    contentItem: Text {
        text: tip.text
        font.family: Theme.fontFamily
        font.pixelSize: Theme.fontSizeSmall
        color: Theme.tooltipText
    }
    background: Rectangle {
        radius: Theme.radiusSmall
        color: Theme.tooltipBackground
    }
}
