import QtQuick
import QtQuick.Window
import Nuvel.Desktop

// The companions page in a window of its own over a controller the test gives, with the accent bound to
// the active character as the application window binds it.
Window {
    id: window
    width: 1280
    height: 820
    visible: true

    required property var controller
    readonly property alias page: charactersPage
    readonly property color accent: Theme.accent

    Binding {
        target: Theme
        property: "companionId"
        value: window.controller.activeCharacter
    }

    CharactersPage {
        id: charactersPage
        anchors.fill: parent
        controller: window.controller
    }
}
