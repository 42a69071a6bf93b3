import QtQuick

// The home page and its lobby: the rail, the split divider, the lobby's actions and the reward dialogs
// (daily rewards and the wish wheel), and the overlay's prompt.
QtObject {
    readonly property int dailyHeaderHeight: 168
    readonly property int dailyTitleFontSize: 34
    readonly property int dailyPortraitPanelWidth: 270
    readonly property int dailyPortraitWidth: 220
    readonly property int dailyPortraitHeight: 330
    readonly property int dailyPortraitSourceWidth: 440
    readonly property int dailyPortraitSourceHeight: 660
    readonly property int dailyTileRowHeight: 142
    readonly property int rewardTextSpacing: 2
    readonly property int dailyTileArtSize: 48
    readonly property int dailyFinalRowHeight: 66
    readonly property int dailyFinalBadgeSize: 48
    readonly property int dailyFinalArtSize: 44
    readonly property int dividerWidth: 22
    readonly property int dividerLineRadius: 2
    readonly property int dividerGripWidth: 16
    readonly property int dividerGripHeight: 42
    readonly property int dividerGripSpacing: 3
    readonly property int dividerGripLineWidth: 6
    readonly property real lobbyActionIconStroke: 2.6
    readonly property int lobbyActionWidth: 100
    readonly property int lobbyActionHeight: 40
    readonly property int lobbyActionShadowOffset: 2
    readonly property int wishCostSpacing: 5
    readonly property int wishCostArtSize: 22
    readonly property int wishTitleFontSize: 27
    readonly property int wishWheelAreaMinWidth: 380
    readonly property int wishMarkerWidth: 72
    readonly property int wishMarkerHeight: 82
    readonly property int wishMarkerArtSize: 56
    readonly property int wishHubSize: 76
    readonly property int wishHubIconSize: 34
    readonly property int wishPointerSize: 18
    readonly property int wishPointerRadius: 3
    readonly property int wishPrizeCardHeight: 132
    readonly property int wishPrizeArtSize: 68
    readonly property int railButtonSize: 56
    readonly property int railIconSize: 25
    readonly property int railBadgeSize: 12
    readonly property int railBadgeInset: 6
    readonly property int railBadgeRingWidth: 2
    readonly property int rewardArtSource: 256
    readonly property int rewardsCloseSize: 40
    readonly property int rewardsCloseIconSize: 20
    readonly property int rewardsListSpacing: 10
    readonly property int promptMinWidth: 180
    readonly property int promptMaxWidth: 360
    readonly property int promptVerticalPadding: 11
}
