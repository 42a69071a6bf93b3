import QtQuick

// Logs a line with a secret in it, then quits through Qt.quit() once the event loop runs.
Window {
    visible: true
    Timer {
        interval: 0
        running: true
        onTriggered: {
            console.warn("root document ready; password=hunter2");
            Qt.quit();
        }
    }
}
