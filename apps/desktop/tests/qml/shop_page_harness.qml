import QtQuick
import QtQuick.Window
import Nuvel.Desktop

// The shop page in a window of its own over the real controller and models (controller_harness.qml), as the
// launcher layer hosts it: the page's background choice is kept as the window keeps it.
Window {
    id: window
    width: 1280
    height: 820
    visible: true

    readonly property var controller: harness.item ? harness.item.controller : null
    readonly property alias page: shopPage
    property int selectedBackgroundId: -1

    Loader {
        id: harness
        source: "controller_harness.qml"
    }

    ShopPage {
        id: shopPage
        anchors.fill: parent
        controller: window.controller
        onBackgroundSelected: function (itemId) {
            window.selectedBackgroundId = itemId;
        }
    }
}
