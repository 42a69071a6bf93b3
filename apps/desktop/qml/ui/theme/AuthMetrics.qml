import QtQuick

// The sign-in and account-creation page: the brand, the fields, the buttons and the messages of the form.
QtObject {
    readonly property int brandSpacing: 5
    readonly property int brandFontSize: 21
    readonly property int fieldWidth: 394
    readonly property int fieldHeight: 76
    readonly property int fieldInset: 14
    readonly property int fieldLabelTop: 8
    readonly property int fieldInputOffset: 10
    readonly property int fieldInputIndent: 43
    readonly property int fieldInputHeight: 44
    readonly property int revealButtonSize: 34
    readonly property int revealButtonMargin: 7
    readonly property int formSpacing: 14
    readonly property int secondaryButtonHeight: 44
    readonly property int checkRowHeight: 22
    readonly property int checkIconSize: 16
    readonly property int messagePadding: 10
    readonly property int primaryButtonHeight: 52
    readonly property int headingFontSize: 23
    readonly property int switchRowSpacing: 5
    readonly property int switchRowHeight: 24
    readonly property int birthSelectHeight: 52
    readonly property int birthSelectArrowRoom: 26
    readonly property int cardBorderWidth: 2
    readonly property int eyebrowTracking: 2
}
