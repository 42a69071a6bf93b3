import QtQuick

// The overlay's own controls: its menu with the size controls, the restore tab of a hidden character and
// the note that says it was hidden.
QtObject {
    readonly property int menuWidth: 292
    // What the menu is placed by before it has been laid out once.
    readonly property int menuFallbackHeight: 460
    readonly property int menuActionHeight: 46
    readonly property int iconSize: 20
    readonly property int smallIconSize: 16
    readonly property int sizeSectionHeight: 126
    readonly property int sizeRowTop: 40
    readonly property int sizeButtonDiameter: 30
    readonly property int sliderTrackHeight: 5
    readonly property int sliderHandleSize: 20
    readonly property int consentWidth: 380
    readonly property int restoreTabMinWidth: 48
    readonly property int restoreTabMaxWidth: 160
    readonly property int restoreTabHeight: 104
    readonly property int restoreTabPortraitSize: 30
    readonly property int hiddenNoteWidth: 340
    readonly property int hiddenNoteHeight: 54
    // What the note's icon, its two buttons and their spacing leave of the row beside its text.
    readonly property int hiddenNoteTextInset: 126
    readonly property int undoButtonWidth: 46
    readonly property int dismissButtonDiameter: 32
}
