import QtQuick

// Stand-in for the page with the interface the launcher layer uses.
FocusScope {
    objectName: "charactersPage"

    required property var controller
    signal messageRequested
    signal wardrobeRequested
}
