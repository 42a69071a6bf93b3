import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Controls.impl
import QtQuick.Templates as T
import Nuvel.Desktop

// The frame of every dialog and pop-over card: a card of one fill with a rounded one-pixel border, and the
// scrim a modal one dims the window with (the controls' own dim unless the dialog names another). Where it
// stands, how wide it is and what closes it stay the dialog's own.
Popup {
    id: frame

    property color fill: Theme.surfaceSolid
    property real cornerRadius: Theme.radiusLarge
    property color borderColor: Theme.border
    property color scrim: Color.transparent(frame.palette.shadow, 0.5)

    T.Overlay.modal: Rectangle {
        color: frame.scrim
    }

    background: Rectangle {
        radius: frame.cornerRadius
        color: frame.fill
        border.width: 1
        border.color: frame.borderColor
    }
}
