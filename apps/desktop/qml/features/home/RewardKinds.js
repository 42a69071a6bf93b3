.pragma library

// The reward kinds that the first-week gifts and the wish prizes share: each kind's name and picture. An
// unknown kind reads as gems, the kind every older reward had.

function artSource(kind) {
    switch (kind) {
    case "usage_refill":
        return "qrc:/artwork/wish-energy.png";
    case "reset":
        return "qrc:/artwork/wish-reset.png";
    default:
        return "qrc:/artwork/wish-gem.png";
    }
}

function rewardName(kind) {
    switch (kind) {
    case "usage_refill":
        return qsTr("Usage refill");
    case "reset":
        return qsTr("Full usage reset");
    default:
        return qsTr("Gems");
    }
}

function rewardLabel(item) {
    const kind = item ? item.kind : "";
    const amount = item && item.amount !== undefined && item.amount !== null ? item.amount : 0;
    if (kind === "gems")
        return qsTr("Gems ×%1").arg(amount);
    return qsTr("%1 ×%2").arg(rewardName(kind)).arg(amount);
}
