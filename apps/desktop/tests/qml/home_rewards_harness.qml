import QtQuick
import QtQuick.Window
import Nuvel.Desktop

// The home lobby and the rewards panel as the home page joins them, in a window of the launcher's size, for
// tests that drive them with the real controller.
Window {
    id: window

    required property var controller
    property alias lobby: lobby
    property alias panel: panel

    width: 1280
    height: 820
    visible: true

    HomeLobby {
        id: lobby
        anchors.fill: parent
        controller: window.controller
        character: ({ id: "kessa", name: "Kessa" })
        rewards: panel
    }
    RewardsPanel {
        id: panel
        controller: window.controller
        showShortcuts: false
        width: 0
        height: 0
    }
}
