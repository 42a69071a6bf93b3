import QtQuick
import Nuvel.Desktop

// Starts the required-files download as the launcher's button does, and ends the program with the outcome:
// 0 once the content model shows "ready", 3 on "error" (its message logged).
Window {
    visible: true

    ContentModel {
        id: contentModel
        onStateChanged: {
            if (state === "ready") {
                console.warn("content ready");
                Qt.exit(0);
            } else if (state === "error") {
                console.warn("content error: " + errorMessage);
                Qt.exit(3);
            }
        }
    }
    AppController {
        id: appController
        content: contentModel
    }
    Timer {
        interval: 0
        running: true
        onTriggered: appController.downloadContent()
    }
}
