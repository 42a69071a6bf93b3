import QtQuick
import QtQuick.Controls.Basic
import Nuvel.Desktop

// The launcher window. Closing it asks the controller to shut down; the program quits once the controller
// reports that its shutdown is complete, since closing the last window does not end it by itself.
ApplicationWindow {
    id: window

    property AppController controller: null
    property bool overlayMode: false
    property bool overlayPositionLocked: false
    property bool quitRequested: false

    // What the shell's overlay input filter reads, in window coordinates: the character's rectangle and
    // item, and the rectangles of the overlay's own controls. Empty until the overlay shows a character.
    readonly property rect characterHitRect: Qt.rect(0, 0, 0, 0)
    readonly property var characterHitItem: null
    readonly property var controlHitRects: []

    readonly property bool runtimeSessionActive: controller !== null && controller.runtimeStatus !== null
                                                 && controller.runtimeStatus.sessionActive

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

    // A second start of the program, the tray's "Show Launcher" and a click on the tray icon.
    function activateFromSecondInstance() {
        if (overlayMode) {
            showLauncher();
            return;
        }
        show();
        if (visibility === Window.Minimized)
            showNormal();
        raise();
        requestActivate();
    }

    function showLauncher() {
        if (overlayMode) {
            overlayMode = false;
            endOverlaySession();
        }
        show();
        if (visibility === Window.Minimized)
            showNormal();
        raise();
        requestActivate();
    }

    function showOverlay() {
        if (!runtimeSessionActive)
            return;
        overlayMode = true;
        show();
        raise();
    }

    function endOverlaySession() {
        if (controller && runtimeSessionActive)
            controller.stopRuntime();
    }

    function focusOverlay() {
        if (runtimeSessionActive)
            showOverlay();
    }

    function stopOverlay() {
        if (overlayMode)
            showLauncher();
        else
            endOverlaySession();
    }

    function unlockOverlayInteraction() {
        overlayPositionLocked = false;
        focusOverlay();
    }

    onClosing: function (close) {
        close.accepted = false;
        if (overlayMode)
            stopOverlay();
        else
            requestQuit();
    }

    Connections {
        target: window.controller
        function onShutdownReady() {
            Qt.quit();
        }
    }
}
