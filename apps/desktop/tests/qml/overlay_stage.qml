import QtQuick
import QtQuick.Window

// An overlay as the input filter sees it: overlay mode, a character rectangle and one control.
Window {
    width: 400
    height: 300
    visible: true
    flags: Qt.FramelessWindowHint
    color: "#202020"
    property bool overlayMode: true
    readonly property rect characterHitRect: Qt.rect(100, 50, 100, 100)
    readonly property var characterHitItem: null
    readonly property var controlHitRects: [Qt.rect(300, 200, 50, 50)]

    function requestQuit() {
        Qt.quit();
    }
}
