import QtQuick
import Nuvel.Desktop

// The models and the one controller, created and joined as the root document does, without its window.
Item {
    id: root

    readonly property AppController controller: host.controller

    AppControllerHost { id: host }

    // The page's calls, as QML makes them.
    function signIn(email, password) { root.controller.signIn(email, password); }
    function cancelSignIn() { root.controller.cancelAuthOperation(); }
}
