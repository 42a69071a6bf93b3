import QtQuick
import QtQuick.Controls.Basic
import Nuvel.Desktop

// A square busy indicator. It runs exactly while it is visible in a window that is shown unless told
// otherwise, so hidden spinners in rows and buttons, and those of a minimised window, stay idle: a running
// indicator keeps the animation timer, and with it the program, waking sixty times a second.
Item {
    id: spinner

    property int size: 20
    property color color: Theme.accent
    property bool running: visible && windowShown
    readonly property bool windowShown: spinner.Window.visibility !== Window.Hidden
                                        && spinner.Window.visibility !== Window.Minimized

    implicitWidth: size
    implicitHeight: size

    BusyIndicator {
        id: indicator
        anchors.fill: parent
        padding: 0
        objectName: "spinnerIndicator"
        running: spinner.running
        palette.dark: spinner.color
        palette.highlight: spinner.color
    }
}
