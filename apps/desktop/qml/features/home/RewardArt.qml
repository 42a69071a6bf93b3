import QtQuick
import Nuvel.Desktop
import "RewardKinds.js" as RewardKinds

// The picture of one reward kind, fitted inside its box.
Image {
    required property string rewardKind

    // Loaded only while it shows: the reward dialogs are made with the home page, and their pictures held
    // in memory for a dialog that may never open.
    source: visible ? RewardKinds.artSource(rewardKind) : ""
    fillMode: Image.PreserveAspectFit
    smooth: true
    mipmap: true
    asynchronous: false
    sourceSize.width: Theme.home.rewardArtSource
    sourceSize.height: Theme.home.rewardArtSource
}
