import QtQuick

// Stand-in for the page with the interface the launcher layer uses.
FocusScope {
    objectName: "settingsPage"

    required property var controller
    signal closeRequested
    signal layoutApplied(string layoutMode)
    function selectCategory(index) {
    }
    function requestClose() {
        closeRequested();
    }
}
