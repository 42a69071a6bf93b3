import QtQuick

// The layout preview card: its size and the miniature it draws of a home layout (message rows, speech
// chips, the message bar) and its check mark.
QtObject {
    readonly property int width: 244
    readonly property int height: 278
    readonly property int messageRowsTop: 18
    readonly property int messageRowSpacing: 11
    readonly property int messageRowHeight: 10
    readonly property int messageLineHeight: 8
    readonly property int messageLineRadius: 4
    readonly property int chipSpacing: 7
    readonly property int chipHeight: 18
    readonly property int chipRadius: 9
    readonly property int chipInset: 8
    readonly property int chipLineHeight: 5
    readonly property int chipLineRadius: 3
    readonly property int messageBarInset: 20
    readonly property int messageBarHeight: 27
    readonly property int messageBarTextInset: 10
    readonly property int messageBarLineHeight: 7
    readonly property int sendDotSize: 16
    readonly property int textSpacing: 6
    readonly property int recommendedChipHeight: 25
    readonly property int checkMargin: 10
    readonly property int checkSize: 30
    readonly property int checkIconSize: 17
    readonly property real checkIconStroke: 2.5
}
