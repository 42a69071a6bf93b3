import QtQuick
import Nuvel.Desktop

// The sign-in and settings pages in a real window over the controller and models as the root document
// joins them, for the account flows against the test backend. The sign-in page reads the harness's clock,
// which the test moves.
Window {
    id: root

    readonly property AppController controller: host.controller
    property double now: 1.7e12
    readonly property bool signedIn: controller.auth.state === "signed_in" || controller.auth.state === "cached_offline"

    width: 1280
    height: 820
    visible: true

    AppControllerHost { id: host }

    SignInPage {
        anchors.fill: parent
        visible: !root.signedIn
        controller: root.controller
        clock: function () { return root.now; }
    }

    SettingsPage {
        anchors.fill: parent
        visible: root.signedIn
        controller: root.controller
    }
}
