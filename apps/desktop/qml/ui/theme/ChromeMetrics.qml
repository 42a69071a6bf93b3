import QtQuick

// The lobby's chrome over the stage: the wallet, the stage's tools and their pop-up, and the character
// surface's loading label.
QtObject {
    readonly property int loadingLabelMargin: 18
    readonly property int walletButtonDiameter: 40
    readonly property int walletTracking: -1
    readonly property int gemArtSource: 128
    readonly property int stageToolSize: 44
    readonly property int stageSwitchWidth: 112
    readonly property int controlsPopupWidth: 308
    readonly property int sizeButtonDiameter: 36
    readonly property int sizeButtonIcon: 16
    readonly property int popupButtonHeight: 42
}
