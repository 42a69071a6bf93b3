import QtQuick

// The settings page: the side list and its categories, the sections' rows and cards, the layout choices,
// the scroll view, the footer and the dialogs' titles.
QtObject {
    readonly property int categoryHeight: 52
    readonly property int categoryMarkerWidth: 3
    readonly property int categoryMarkerHeight: 28
    readonly property int categoryIconSize: 22
    readonly property int layoutChoiceHeight: 150
    readonly property int layoutDiagramHeight: 82
    readonly property int layoutDiagramRadius: 3
    readonly property int layoutDiagramLinesX: 9
    readonly property int layoutDiagramLinesY: 16
    readonly property int layoutDiagramLineSpacing: 9
    readonly property int layoutDiagramLineHeight: 5
    readonly property int layoutDiagramLineRadius: 2
    readonly property int layoutDiagramFigureWidth: 38
    readonly property int layoutDiagramFigureHeight: 44
    readonly property int layoutDiagramFocusX: 12
    readonly property int layoutDiagramFocusY: 24
    readonly property int layoutChoiceLabelSpacing: 7
    readonly property int layoutChoiceIconSize: 16
    readonly property int sectionTitleTop: 8
    readonly property real sectionTitleTracking: 0.4
    readonly property int rowTop: 14
    readonly property int textSpacing: 5
    readonly property int accountIconSize: 24
    readonly property int accountTextSpacing: 2
    readonly property int cardPadding: 18
    readonly property real compactLabelTracking: 1.5
    readonly property int compactSelectorWidth: 260
    readonly property int switchControlWidth: 52
    readonly property int dialogTitleFontSize: 24
    readonly property int footerHeight: 76
    readonly property int footerDotSize: 6
    readonly property int footerDotRadius: 3
    readonly property int dialogTitleFontSizeSmall: 22
    readonly property int scrollBarWidth: 10
    readonly property int scrollBarPadding: 3
    readonly property int scrollHandleWidth: 4
    readonly property int scrollHandleRadius: 2
    readonly property int sideListWidth: 226
    readonly property int sideListInset: 22
    readonly property int sideListHeadingTop: 30
    readonly property int sideListHeadingTracking: 2
    readonly property int supportTitleFontSize: 16
    readonly property int voiceControlWidth: 290
}
