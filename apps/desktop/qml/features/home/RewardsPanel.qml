import QtQuick

// Stand-in for the rewards panel with its interface: what it derives from the rewards model, the reward
// kinds' names and art, and the calls that open its dialogs. It draws nothing and opens no dialog.
Item {
    id: panel

    required property var controller
    property bool showShortcuts: true

    readonly property var wish: controller && controller.rewards && controller.rewards.wish
                                ? controller.rewards.wish : ({})
    readonly property var daily: controller && controller.rewards && controller.rewards.daily
                                 ? controller.rewards.daily : ({})
    readonly property var days: daily.days ? daily.days : []
    readonly property bool loaded: controller && controller.rewards ? controller.rewards.loaded === true : false
    readonly property bool wishAvailable: (wish.availableClaims ? wish.availableClaims : 0) > 0
    readonly property int availableDay: daily.availableDay ? daily.availableDay : 0
    readonly property int claimedDays: days.filter(function (day) { return day.status === "claimed"; }).length
    readonly property color dailyInk: "#111820"
    readonly property color dailyPanel: "#1d2a34"
    readonly property color dailyBlue: "#a3dbf0"
    readonly property color wishInk: "#0e091c"
    readonly property color wishPanel: "#1f1636"
    readonly property color wishGold: "#ffd682"
    readonly property color wishMuted: "#bdb3d4"

    function refreshIfNeeded() {
        if (controller && controller.auth && controller.auth.state === "signed_in" && !loaded
                && controller.rewardsBusy !== true)
            controller.refreshRewards();
    }
    function openHub() {
        refreshIfNeeded();
    }
    function openWish() {
        refreshIfNeeded();
    }
    function rewardName(kind) {
        if (kind === "usage_refill")
            return qsTr("Usage refill");
        if (kind === "reset")
            return qsTr("Full usage reset");
        return qsTr("Gems");
    }
    function artSource(kind) {
        if (kind === "usage_refill")
            return "qrc:/artwork/wish-energy.png";
        if (kind === "reset")
            return "qrc:/artwork/wish-reset.png";
        return "qrc:/artwork/wish-gem.png";
    }
    function rewardLabel(item) {
        if (item.kind === "gems")
            return qsTr("Gems ×%1").arg(item.amount);
        return qsTr("%1 ×%2").arg(rewardName(item.kind)).arg(item.amount);
    }
    function primaryItem(day) {
        if (day && day.items && day.items.length > 0)
            return day.items[0];
        return { kind: "gems", amount: 0 };
    }
}
