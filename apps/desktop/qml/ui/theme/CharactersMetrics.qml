import QtQuick

// The companions page: the preview stage, the detail panel beside it and the roster of cards below.
QtObject {
    readonly property int stageTop: 80
    readonly property int stageMinHeight: 220
    readonly property int comingSoonIconSize: 44
    readonly property int detailTop: 112
    readonly property int detailRightMargin: 40
    readonly property int eyebrowTracking: 2
    // Below this page width the name is set at its narrow size.
    readonly property int narrowPageWidth: 1100
    readonly property int nameFontSize: 48
    readonly property int nameFontSizeNarrow: 36
    readonly property int accentRuleWidth: 44
    readonly property int accentRuleThickness: 2
    readonly property int actionButtonWidth: 280
    readonly property int rosterHeight: 194
    readonly property int rosterListHeight: 160
    readonly property int cardMinWidth: 132
    readonly property int cardMaxWidth: 216
    readonly property int cardHeight: 150
    readonly property int cardPortraitInset: 3
    readonly property int cardPortraitHeight: 112
    readonly property int cardLabelInset: 10
    readonly property int cardLabelTop: 120
    // What the name leaves at its right for the card's mark.
    readonly property int cardNameEndInset: 38
    readonly property int cardMarkSize: 16
}
