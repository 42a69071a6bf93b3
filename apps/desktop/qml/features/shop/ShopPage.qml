import QtQuick

// Stand-in for the page with the interface the launcher layer uses.
FocusScope {
    objectName: "shopPage"

    required property var controller
    property bool wardrobeMode: false
    property string selectedGroup: "Accessories"
    signal backgroundSelected(int itemId)
}
