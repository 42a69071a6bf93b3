import QtQuick

// Stand-in for the home lobby HUD with its interface: the inputs the home page binds, the scale it
// publishes and the signals the page forwards. It draws nothing.
Item {
    id: lobby

    required property var controller
    required property var character
    required property var rewards
    property bool busy: false
    property bool runtimeBusy: false
    property bool sessionActive: false
    property bool online: false

    readonly property real uiScale: Math.max(0.6, Math.min(width / 1586, height / 954))
    readonly property real inset: 82 * uiScale
    readonly property real actionY: 0.410 * height

    signal messageRequested
    signal overlayRequested
    signal companionsRequested
    signal wardrobeRequested
    signal shopRequested
}
