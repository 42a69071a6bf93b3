import QtQuick
import QtQuick.Controls.Basic
import Nuvel.Desktop
import "RewardKinds.js" as RewardKinds
import "../shop/ShopRules.js" as ShopRules

// The home page's host of the reward dialogs: the rewards hub, the first-week gifts and the Moonfall Wish
// wheel, with the wheel's spin state. It keeps no copy of the rewards: everything it shows is bound to the
// controller's rewards model, and it asks for the rewards state only when it is first needed.
//
// A rewards command ends in two steps of one turn of the event loop: the controller lowers rewardsBusy, then
// publishes the new state or the error. The completion step therefore runs on the next turn (Qt.callLater),
// once, however many triggers arrived in between.
Item {
    id: panel
    objectName: "rewardsPanel"

    required property var controller
    property bool showShortcuts: true

    readonly property var rewardsModel: controller && controller.rewards ? controller.rewards : null
    readonly property var wish: rewardsModel && rewardsModel.wish ? rewardsModel.wish : ({})
    readonly property var daily: rewardsModel && rewardsModel.daily ? rewardsModel.daily : ({})
    readonly property var days: daily.days ? daily.days : []
    readonly property bool loaded: rewardsModel ? rewardsModel.loaded === true : false
    readonly property bool wishAvailable: (wish.availableClaims || 0) > 0
    // The account's gems as the wallet and the shop show them; the wish state's own copy is only as fresh as
    // the last rewards load, and stands in only while the account's is not known.
    readonly property real gems: ShopRules.balanceOf(controller && controller.auth ? controller.auth.resources : null,
                                                     wish)
    readonly property int availableDay: daily.availableDay || 0
    readonly property int claimedDays: {
        let count = 0;
        for (let i = 0; i < days.length; ++i) {
            if (days[i] && days[i].status === "claimed")
                ++count;
        }
        return count;
    }
    // The companion the first-week gifts come from: the active character, by its listed name.
    readonly property var companion: {
        const items = controller && controller.characters && controller.characters.items
                      ? controller.characters.items : [];
        const id = controller && controller.activeCharacter ? controller.activeCharacter : "kessa";
        for (let i = 0; i < items.length; ++i) {
            if (items[i].id === id)
                return { id: id, name: items[i].name || id };
        }
        return { id: id, name: id === "kessa" ? "Kessa" : id };
    }
    // The built-in characters' own welcome pictures; another companion shows its card picture, if any.
    readonly property url companionArt: {
        const builtIn = ["kessa", "lorin", "tamsel", "ozhena", "corvel"];
        if (builtIn.indexOf(companion.id) >= 0)
            return "qrc:/artwork/first-week-" + companion.id + "-wave.png";
        const assets = controller && controller.characters && controller.characters.assets
                       ? controller.characters.assets : [];
        for (let i = 0; i < assets.length; ++i) {
            if (assets[i] && assets[i].characterId === companion.id && assets[i].cardPortraitFilePath)
                return LocalFileUrls.fromPath(assets[i].cardPortraitFilePath);
        }
        return "";
    }
    readonly property bool rewardsBusy: controller ? controller.rewardsBusy === true : false
    readonly property bool signedIn: controller && controller.auth ? controller.auth.state === "signed_in" : false

    readonly property color dailyInk: Theme.dailyInk
    readonly property color dailyPanel: Theme.dailyPanel
    readonly property color dailyBlue: Theme.dailyBlue
    readonly property color wishInk: Theme.wishInk
    readonly property color wishPanel: Theme.wishPanel
    readonly property color wishGold: Theme.wishGold
    readonly property color wishMuted: Theme.wishMuted

    // The wish wheel's spin state (see the wish dialog).
    property bool spinPending: false
    property bool spinSettling: false
    property bool spinNeedsRefresh: false
    property bool spinRefreshPending: false
    property string spinBeforeId: ""
    property var spinReceipt: null
    property string spinError: ""
    property real wheelAngle: 0

    readonly property alias hub: rewardsHub
    readonly property alias dailyDialog: dailyRewardsDialog
    readonly property alias wishDialog: moonfallWishDialog
    readonly property bool wishRevealed: moonfallWishDialog.rewardVisible && spinReceipt !== null

    readonly property string wishStatusText: {
        if (spinPending)
            return qsTr("Making your wish…");
        if (spinSettling)
            return qsTr("Revealing your reward…");
        if (spinRefreshPending)
            return qsTr("Checking your wish…");
        if (wishRevealed)
            return qsTr("You won!");
        if (spinNeedsRefresh)
            return qsTr("Check your wish status");
        if (wishAvailable)
            return qsTr("A free wish is ready");
        return qsTr("Today’s wish is complete");
    }
    // The button skips the row of the revealed prize: after a win it offers what comes next.
    readonly property string wishButtonText: {
        if (spinPending)
            return qsTr("Making a wish…");
        if (spinSettling)
            return qsTr("Revealing reward…");
        if (spinRefreshPending)
            return qsTr("Checking status…");
        if (spinNeedsRefresh)
            return qsTr("Check wish status");
        if (wishAvailable)
            return qsTr("Free Daily Wish");
        return qsTr("Come back tomorrow");
    }
    readonly property bool wishButtonEnabled: (wishAvailable || spinNeedsRefresh) && !rewardsBusy && !spinPending
                                              && !spinSettling && !spinRefreshPending

    function artSource(kind) {
        return RewardKinds.artSource(kind);
    }
    function rewardName(kind) {
        return RewardKinds.rewardName(kind);
    }
    function rewardLabel(item) {
        return RewardKinds.rewardLabel(item);
    }
    function primaryItem(day) {
        if (day && day.items && day.items.length > 0)
            return day.items[0];
        return { kind: "gems", amount: 0 };
    }

    function refreshIfNeeded() {
        if (signedIn && !loaded && !rewardsBusy)
            controller.refreshRewards();
    }
    function openHub() {
        refreshIfNeeded();
        rewardsHub.open();
    }
    function openWish() {
        refreshIfNeeded();
        moonfallWishDialog.open();
    }

    // Where the wheel stops for the prize at rewardIndex of count, starting at angle `from`: two more full
    // turns, then forward (never backward) to the angle that brings the prize under the top pointer.
    function settleStopAngle(from, rewardIndex, count) {
        const target = 360 - rewardIndex * 360 / Math.max(1, count);
        return from + 720 + (((target - from) % 360) + 360) % 360;
    }

    function beginSpin() {
        if (spinPending || spinSettling || spinNeedsRefresh || spinRefreshPending)
            return;
        if (rewardsBusy || !wishAvailable || !signedIn)
            return;
        moonfallWishDialog.rewardVisible = false;
        spinReceipt = null;
        spinError = "";
        spinBeforeId = wish.lastSpin && wish.lastSpin.id ? String(wish.lastSpin.id) : "";
        spinPending = true;
        spinAnimation.from = wheelAngle;
        spinAnimation.to = wheelAngle + 360;
        spinAnimation.restart();
        controller.spinWish();
    }

    function receiptRewardIndex(receipt) {
        if (!receipt || !receipt.id || String(receipt.id) === spinBeforeId)
            return -1;
        const prizes = wish.rewards || [];
        for (let i = 0; i < prizes.length; ++i) {
            if (prizes[i] && prizes[i].id === receipt.rewardId)
                return i;
        }
        return -1;
    }

    function settleSpin(receipt, rewardIndex) {
        spinNeedsRefresh = false;
        spinError = "";
        spinReceipt = Object.assign({}, receipt);
        const count = (wish.rewards || []).length;
        spinSettling = true;
        settleAnimation.from = wheelAngle;
        settleAnimation.to = settleStopAngle(wheelAngle, rewardIndex, count);
        settleAnimation.restart();
    }

    function endSettle() {
        wheelAngle = ((wheelAngle % 360) + 360) % 360;
        spinSettling = false;
        if (spinReceipt !== null)
            moonfallWishDialog.rewardVisible = true;
    }

    function controllerRewardsError() {
        if (controller && controller.errorDomain === "rewards" && controller.errorMessage)
            return controller.errorMessage;
        return "";
    }

    function finishSpin() {
        if (!spinPending || rewardsBusy)
            return;
        const receipt = wish.lastSpin ? wish.lastSpin : null;
        const index = receiptRewardIndex(receipt);
        spinAnimation.stop();
        spinPending = false;
        if (index < 0) {
            spinNeedsRefresh = true;
            const error = controllerRewardsError();
            spinError = error !== "" ? error
                                     : qsTr("Your wish could not be confirmed. Check its status before trying again.");
            return;
        }
        settleSpin(receipt, index);
    }

    function checkWishStatus() {
        if (!spinNeedsRefresh || spinRefreshPending || rewardsBusy)
            return;
        spinRefreshPending = true;
        spinError = "";
        controller.refreshRewards();
    }

    function finishRewardsRequest() {
        if (rewardsBusy)
            return;
        if (spinPending) {
            finishSpin();
            return;
        }
        if (!spinRefreshPending)
            return;
        spinRefreshPending = false;
        const error = controllerRewardsError();
        if (error !== "") {
            spinError = error;
            return;
        }
        const receipt = wish.lastSpin ? wish.lastSpin : null;
        const index = receiptRewardIndex(receipt);
        if (index >= 0)
            settleSpin(receipt, index);
        else
            spinNeedsRefresh = false;
    }

    function clearSpin() {
        spinAnimation.stop();
        settleAnimation.stop();
        spinPending = false;
        spinSettling = false;
        spinNeedsRefresh = false;
        spinRefreshPending = false;
        spinReceipt = null;
        spinError = "";
        moonfallWishDialog.rewardVisible = false;
    }

    onWishChanged: {
        if (spinPending || spinRefreshPending)
            Qt.callLater(panel.finishRewardsRequest);
    }

    Connections {
        target: panel.controller
        ignoreUnknownSignals: true
        function onRewardsBusyChanged() {
            Qt.callLater(panel.finishRewardsRequest);
        }
    }
    Connections {
        target: panel.controller ? panel.controller.auth : null
        ignoreUnknownSignals: true
        function onStateChanged() {
            if (!panel.signedIn) {
                panel.clearSpin();
                moonfallWishDialog.close();
                dailyRewardsDialog.close();
                rewardsHub.close();
            }
            panel.refreshIfNeeded();
        }
    }

    Component.onCompleted: Qt.callLater(panel.refreshIfNeeded)

    NumberAnimation {
        id: spinAnimation
        objectName: "moonfallWishSpinAnimation"
        target: panel
        property: "wheelAngle"
        duration: 900
        easing.type: Easing.Linear
        loops: Animation.Infinite
    }
    NumberAnimation {
        id: settleAnimation
        objectName: "moonfallWishSettleAnimation"
        target: panel
        property: "wheelAngle"
        duration: 1500
        easing.type: Easing.OutCubic
        // Not emitted when the animation is stopped: a cleared spin does not reveal anything.
        onFinished: panel.endSettle()
    }

    Column {
        objectName: "rewardsShortcuts"
        anchors.fill: parent
        spacing: Theme.home.rewardsListSpacing
        visible: panel.showShortcuts

        RailButton {
            objectName: "moonfallWishCard"
            label: panel.wishAvailable ? qsTr("Moonfall Wish, free wish ready") : qsTr("Moonfall Wish")
            iconName: "wheel"
            iconColor: panel.wishGold
            onClicked: moonfallWishDialog.open()
        }
        RailButton {
            objectName: "dailyRewardsCard"
            visible: panel.daily.complete !== true
            label: panel.availableDay > 0 ? qsTr("First-week rewards, gift ready") : qsTr("First-week rewards")
            iconName: "gift"
            iconColor: Theme.dailyGold
            badge: panel.availableDay > 0
            badgeColor: panel.dailyBlue
            onClicked: dailyRewardsDialog.open()
        }
    }

    RewardsHub {
        id: rewardsHub
        panel: panel
    }
    DailyRewardsDialog {
        id: dailyRewardsDialog
        panel: panel
    }
    MoonfallWishDialog {
        id: moonfallWishDialog
        panel: panel
    }
}
