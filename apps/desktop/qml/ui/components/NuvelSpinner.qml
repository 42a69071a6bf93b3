import QtQuick
import QtQuick.Controls.Basic
import Nuvel.Desktop

// A square busy indicator. It runs exactly while it is visible unless told otherwise, so hidden spinners
// in rows and buttons stay idle.
Item {
    id: spinner

    property int size: 20
    property color color: Theme.accent
    property bool running: visible

    implicitWidth: size
    implicitHeight: size

    BusyIndicator {
        id: indicator
        anchors.fill: parent
        padding: 0
        running: spinner.running
        palette.dark: spinner.color
        palette.highlight: spinner.color
    }
}
