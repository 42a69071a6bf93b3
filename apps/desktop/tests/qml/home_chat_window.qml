import QtQuick
import QtQuick.Window
import Nuvel.Desktop

// The home page in its split chat layout in a window of the launcher's size, for a test that drives it
// with the real controller: the test gives the controller and reads the conversation back.
Window {
    id: root
    width: 1280
    height: 820
    visible: true

    required property var controller
    readonly property alias page: page

    function entryText(index) {
        return index >= 0 && index < page.messageModel.count ? page.messageModel.get(index).text : "";
    }

    function entryAuthor(index) {
        return index >= 0 && index < page.messageModel.count ? page.messageModel.get(index).author : "";
    }

    HomePage {
        id: page
        anchors.fill: parent
        controller: root.controller
        overlayMode: false
        overlayScale: 1
        characterVisible: true
        layoutMode: "split_chat_right"
    }
}
