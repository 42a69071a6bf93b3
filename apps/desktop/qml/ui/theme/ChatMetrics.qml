import QtQuick

// The home page's chat dock: its header, the conversation's bubbles and the composer with its tools and
// its send and microphone buttons.
QtObject {
    readonly property int dockMinWidth: 280
    readonly property int dockMinHeight: 360
    readonly property int headerHeight: 68
    readonly property int headerPortraitSize: 44
    readonly property int headerTextSpacing: 2
    // What the header's name leaves before the close button.
    readonly property int headerNameGap: 56
    readonly property int closeButtonDiameter: 40
    // The room below the conversation for the composer's tools.
    readonly property int listBottomMargin: 50
    readonly property int bubblePortraitSize: 30
    readonly property int bubbleMinWidth: 180
    // What a bubble adds to its text's width.
    readonly property int bubbleTextAllowance: 46
    // How far the companion's bubbles stand in from the dock's edge, beside their portrait.
    readonly property int bubbleIndent: 40
    readonly property int toolsGap: 10
    readonly property int voiceToggleWidth: 98
    readonly property int voiceToggleSpacing: 6
    readonly property int composerMinHeight: 68
    readonly property int composerMaxHeight: 164
    readonly property int composerInset: 10
    readonly property int composerButtonSize: 52
    readonly property int sendIconSize: 25
    readonly property real sendIconStroke: 2.2
    readonly property int micIconSize: 24
}
