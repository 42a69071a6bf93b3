import QtQuick

// Stand-in for the page with the interface the launcher layer uses.
FocusScope {
    objectName: "signInPage"

    required property var controller

}
