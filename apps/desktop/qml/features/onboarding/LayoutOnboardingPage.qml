import QtQuick

// Stand-in for the page with the interface the launcher layer uses.
FocusScope {
    objectName: "layoutOnboardingPage"

    required property var controller
    signal completeRequested(string layoutMode)
    signal skipRequested
}
