import QtQuick

// The layout onboarding page: its title's tracking and the row of its action.
QtObject {
    readonly property real titleTracking: -1.2
    readonly property int actionRowHeight: 58
    readonly property int continueButtonWidth: 178
}
