import QtQml

// What the home lobby reads of the rewards panel: whether a wish or a day's reward waits, and how often it
// was asked to open the hub and the wish wheel.
QtObject {
    property bool wishAvailable: false
    property int availableDay: 0
    property int hubOpened: 0
    property int wishOpened: 0

    function openHub() {
        hubOpened += 1;
    }
    function openWish() {
        wishOpened += 1;
    }
}
