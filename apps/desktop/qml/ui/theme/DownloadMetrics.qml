import QtQuick

// The blocking download screen: its brand mark, the prompt card with its status disc, the size note and
// the two actions, and the progress view with its bar; and the offer of the download where a character not
// downloaded is shown.
QtObject {
    readonly property int brandMarkSize: 44
    readonly property int brandLogoSize: 34
    readonly property int eyebrowTracking: 3
    readonly property int promptPadding: 42
    readonly property int statusDiscSize: 82
    readonly property int statusSpinnerSize: 36
    readonly property int statusIconSize: 34
    readonly property int statusFontSize: 42
    readonly property int noteHeight: 58
    readonly property int actionButtonWidth: 210
    readonly property int progressViewHeight: 142
    readonly property int progressBarHeight: 8
    readonly property int offerWidth: 380
    readonly property int offerButtonWidth: 220
}
