import QtQuick

// The shop and the wardrobe: where the page's parts stand, the wallet, the catalogue's cards and banner,
// and the item and preview dialogs.
QtObject {
    readonly property int contentTop: 106
    readonly property int iconButtonDiameter: 34
    readonly property int bannerHeight: 200
    readonly property int bannerTextSpacing: 6
    readonly property int bannerEyebrowTracking: 1
    readonly property int bannerTitleFontSize: 26
    readonly property int emptyIconSize: 36
    readonly property int sectionTitleFontSize: 24
    readonly property int cardHeight: 184
    readonly property int cardVerticalPadding: 6
    readonly property int cardImageInset: 7
    readonly property int chipHeight: 22
    readonly property int cardMarkSize: 28
    readonly property int cardMarkIconSize: 13
    readonly property int priceSpacing: 5
    readonly property int priceIconSize: 15
    readonly property int categoryIconSize: 20
    readonly property int categoryMarkerWidth: 3
    readonly property int dressingTitleFontSize: 30
    readonly property int wardrobeStageTop: 50
    readonly property int mediaInset: 14
    readonly property int mediaIconSize: 48
    readonly property int mediaButtonMargin: 10
    readonly property int iconButtonIcon: 16
    readonly property int dialogTitleFontSize: 22
    readonly property int dialogPriceIconSize: 22
    readonly property int walletHeight: 44
    readonly property int walletLeftPadding: 14
    readonly property int walletRightPadding: 7
    readonly property int walletSpacing: 9
    readonly property int walletGemWidth: 24
    readonly property int walletGemHeight: 28
    readonly property int categoryColumnWidth: 140
    readonly property int wardrobeDividerTop: 96
    readonly property int previewStageMinHeight: 180
    readonly property int previewButtonDiameter: 32
    readonly property int previewActionWidth: 240
    readonly property int purchaseTextWidth: 340
}
