import QtQuick
import Nuvel.Desktop
import "RewardKinds.js" as RewardKinds

// The picture of one reward kind, fitted inside its box.
Image {
    required property string rewardKind

    source: RewardKinds.artSource(rewardKind)
    fillMode: Image.PreserveAspectFit
    smooth: true
    mipmap: true
    asynchronous: false
    sourceSize.width: Theme.home.rewardArtSource
    sourceSize.height: Theme.home.rewardArtSource
}
