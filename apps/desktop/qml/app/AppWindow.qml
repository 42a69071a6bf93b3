import QtQuick
import QtQuick.Controls.Basic
import Nuvel.Desktop

// The launcher window. Closing it asks the controller to shut down; the program quits once the controller
// reports that its shutdown is complete, since closing the last window does not end it by itself.
ApplicationWindow {
    id: window

    property AppController controller: null
    property bool overlayMode: false
    property bool quitRequested: false

    width: 1280
    height: 800
    visible: true
    title: "Nuvel"
    color: "#101014"

    function requestQuit() {
        if (quitRequested)
            return;
        quitRequested = true;
        if (controller)
            controller.shutdown();
        else
            Qt.quit();
    }

    onClosing: function (close) {
        close.accepted = false;
        requestQuit();
    }

    Connections {
        target: window.controller
        function onShutdownReady() {
            Qt.quit();
        }
    }
}
