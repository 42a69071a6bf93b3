import QtQuick

// Ends the event loop with code 7 as soon as it runs.
Window {
    visible: true
    Timer {
        interval: 0
        running: true
        onTriggered: Qt.exit(7)
    }
}
