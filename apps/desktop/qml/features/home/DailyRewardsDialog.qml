import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import QtQuick.Layouts
import Nuvel.Desktop

// The first-week gifts: a welcome band, six day tiles, the seventh day's final gift and the one claim button.
// It claims only the day the backend offers, never a day the user picks, and keeps no state of its own: a
// claim or a load that finishes while it is open shows at once.
NuvelDialogFrame {
    id: dialog
    objectName: "dailyRewardsDialog"

    required property var panel

    readonly property var tileDays: panel.days.slice(0, Math.min(6, panel.days.length))
    readonly property var finalDay: panel.days.length === 7 ? panel.days[6] : null
    readonly property var finalItems: finalDay && finalDay.items ? finalDay.items : []

    parent: T.Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(790, (parent ? parent.width : 790) - 40)
    height: Math.min(600, (parent ? parent.height : 600) - 40)
    padding: 0
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    scrim: Theme.rewardsScrim
    cornerRadius: Theme.radiusXLarge
    fill: dialog.panel.dailyInk
    borderColor: Theme.dailyBorder

    contentItem: ColumnLayout {
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: Theme.spaceXl
            Layout.rightMargin: Theme.spaceMd
            Layout.topMargin: Theme.spaceMd
            Layout.bottomMargin: Theme.spaceSm
            Text {
                Layout.fillWidth: true
                text: qsTr("First-week rewards")
                font.family: Theme.fontFamily
                font.pixelSize: Theme.fontSizeTitle
                font.weight: Theme.weightBold
                color: Theme.rewardsInk
                elide: Text.ElideRight
            }
            RewardsCloseButton {
                objectName: "dailyRewardsCloseButton"
                text: qsTr("Close first-week rewards")
                onClicked: dialog.close()
            }
        }

        Item {
            objectName: "dailyRewardsWelcome"
            Layout.fillWidth: true
            Layout.preferredHeight: Theme.home.dailyHeaderHeight

            Column {
                x: Theme.spaceXl
                anchors.verticalCenter: parent.verticalCenter
                width: parent.width - Theme.home.dailyPortraitPanelWidth - Theme.spaceXl
                spacing: Theme.spaceSm
                Text {
                    width: parent.width
                    text: qsTr("A welcome from %1").arg(dialog.panel.companion.name)
                    font.family: Theme.fontFamily
                    font.pixelSize: Theme.fontSizeBodyLarge
                    font.weight: Theme.weightBold
                    color: dialog.panel.dailyBlue
                    elide: Text.ElideRight
                }
                Text {
                    width: parent.width
                    text: qsTr("A little\nwelcome.")
                    font.family: Theme.fontFamily
                    font.pixelSize: Theme.home.dailyTitleFontSize
                    font.weight: Theme.weightBold
                    lineHeight: 0.9
                    color: Theme.rewardsInk
                }
                Text {
                    width: parent.width
                    text: qsTr("From %1, a gift for today.").arg(dialog.panel.companion.name)
                    font.family: Theme.fontFamily
                    font.pixelSize: Theme.fontSizeBody
                    color: Theme.dailyMuted
                    elide: Text.ElideRight
                }
            }
            Rectangle {
                objectName: "dailyRewardsPortraitPanel"
                anchors.right: parent.right
                width: Theme.home.dailyPortraitPanelWidth
                height: parent.height
                color: Theme.dailyPortraitPanel
                clip: true
                Image {
                    objectName: "dailyRewardsPortrait"
                    width: Theme.home.dailyPortraitWidth
                    height: Theme.home.dailyPortraitHeight
                    anchors.horizontalCenter: parent.horizontalCenter
                    y: (parent.height - height) / 2 + 84
                    // Only while the dialog shows, as the reward pictures (RewardArt).
                    source: visible ? dialog.panel.companionArt : ""
                    fillMode: Image.PreserveAspectFit
                    smooth: true
                    mipmap: true
                    sourceSize.width: Theme.home.dailyPortraitSourceWidth
                    sourceSize.height: Theme.home.dailyPortraitSourceHeight
                }
            }
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: Theme.spaceXl
            Layout.rightMargin: Theme.spaceXl
            Layout.topMargin: Theme.spaceMd
            Layout.bottomMargin: Theme.spaceSm
            Text {
                Layout.fillWidth: true
                text: qsTr("Your rewards")
                font.family: Theme.fontFamily
                font.pixelSize: Theme.fontSizeSubtitle
                font.weight: Theme.weightBold
                color: Theme.rewardsInk
            }
            Text {
                objectName: "dailyRewardsCounter"
                text: qsTr("%1 of 7 claimed").arg(dialog.panel.claimedDays)
                font.family: Theme.fontFamily
                font.pixelSize: Theme.fontSizeBody
                font.weight: Theme.weightDemi
                color: Theme.dailyMuted
            }
        }

        Item {
            id: tileRow
            objectName: "dailyRewardsTiles"
            Layout.fillWidth: true
            Layout.leftMargin: Theme.spaceXl
            Layout.rightMargin: Theme.spaceXl
            Layout.preferredHeight: Theme.home.dailyTileRowHeight

            readonly property int count: dialog.tileDays.length
            readonly property real tileWidth: count > 0 ? (width - (count - 1) * Theme.spaceSm) / count : 0

            Repeater {
                model: dialog.tileDays
                delegate: Rectangle {
                    id: tile
                    required property var modelData
                    required property int index
                    readonly property string status: modelData && (modelData.status === "claimed"
                                                                   || modelData.status === "available")
                                                     ? modelData.status : "locked"
                    readonly property var item: dialog.panel.primaryItem(modelData)

                    objectName: "dailyRewardTile" + (modelData && modelData.number ? modelData.number : index + 1)
                    x: index * (tileRow.tileWidth + Theme.spaceSm)
                    width: tileRow.tileWidth
                    height: tileRow.height
                    clip: true
                    radius: Theme.radiusMedium
                    color: status === "available" ? Theme.dailyTileAvailable : dialog.panel.dailyPanel
                    border.width: status === "available" ? 2 : 1
                    border.color: status === "available" ? dialog.panel.dailyBlue : Theme.dailyTileBorder

                    Column {
                        anchors.fill: parent
                        anchors.margins: Theme.spaceSm
                        spacing: Theme.home.rewardTextSpacing
                        Text {
                            width: parent.width
                            text: qsTr("Day %1").arg(tile.modelData && tile.modelData.number ? tile.modelData.number
                                                                                              : tile.index + 1)
                            font.family: Theme.fontFamily
                            font.pixelSize: Theme.fontSizeSmall
                            font.weight: Theme.weightBold
                            color: Theme.rewardsInk
                        }
                        RewardArt {
                            objectName: tile.objectName + "Art"
                            anchors.horizontalCenter: parent.horizontalCenter
                            width: Theme.home.dailyTileArtSize
                            height: Theme.home.dailyTileArtSize
                            rewardKind: tile.item.kind || ""
                            opacity: tile.status === "claimed" ? 0.62 : 1
                        }
                        Text {
                            objectName: tile.objectName + "Name"
                            width: parent.width
                            horizontalAlignment: Text.AlignHCenter
                            text: dialog.panel.rewardName(tile.item.kind)
                            font.family: Theme.fontFamily
                            font.pixelSize: Theme.fontSizeCaption
                            font.weight: Theme.weightDemi
                            color: Theme.rewardsInk
                            elide: Text.ElideRight
                        }
                        Text {
                            objectName: tile.objectName + "Amount"
                            width: parent.width
                            horizontalAlignment: Text.AlignHCenter
                            text: "×" + (tile.item.amount !== undefined && tile.item.amount !== null
                                         ? tile.item.amount : 0)
                            font.family: Theme.fontFamily
                            font.pixelSize: Theme.fontSizeSmall
                            font.weight: Theme.weightBold
                            color: Theme.rewardsInk
                        }
                        Text {
                            objectName: tile.objectName + "State"
                            width: parent.width
                            horizontalAlignment: Text.AlignHCenter
                            text: tile.status === "claimed" ? qsTr("✓ Claimed")
                                                            : (tile.status === "available" ? qsTr("● Today")
                                                                                           : qsTr("Locked"))
                            font.family: Theme.fontFamily
                            font.pixelSize: Theme.fontSizeCaption
                            font.weight: Theme.weightDemi
                            color: tile.status === "claimed" ? Theme.dailyClaimedInk
                                                             : (tile.status === "available" ? dialog.panel.dailyBlue
                                                                                            : Theme.dailyMuted)
                        }
                    }
                }
            }
        }

        Rectangle {
            objectName: "dailyRewardsFinalGift"
            visible: dialog.finalDay !== null
            Layout.fillWidth: true
            Layout.leftMargin: Theme.spaceXl
            Layout.rightMargin: Theme.spaceXl
            Layout.topMargin: Theme.spaceSm
            Layout.preferredHeight: Theme.home.dailyFinalRowHeight
            radius: Theme.radiusMedium
            color: Theme.dailyFinalFill
            border.width: 1
            border.color: Theme.dailyFinalBorder

            RowLayout {
                anchors.fill: parent
                anchors.margins: Theme.spaceSm
                spacing: Theme.spaceMd

                Rectangle {
                    Layout.preferredWidth: Theme.home.dailyFinalBadgeSize
                    Layout.fillHeight: true
                    radius: Theme.radiusSmall
                    color: Theme.dailyGold
                    Text {
                        anchors.centerIn: parent
                        horizontalAlignment: Text.AlignHCenter
                        text: qsTr("DAY\n7")
                        font.family: Theme.fontFamily
                        font.pixelSize: Theme.fontSizeSmall
                        font.weight: Theme.weightBold
                        color: dialog.panel.dailyInk
                    }
                }
                Column {
                    Layout.fillWidth: true
                    Layout.alignment: Qt.AlignVCenter
                    spacing: Theme.home.rewardTextSpacing
                    Text {
                        width: parent.width
                        text: qsTr("Day 7 · Final gift")
                        font.family: Theme.fontFamily
                        font.pixelSize: Theme.fontSizeSmall
                        font.weight: Theme.weightBold
                        color: Theme.dailyGold
                        elide: Text.ElideRight
                    }
                    Text {
                        objectName: "dailyRewardsFinalGiftItems"
                        width: parent.width
                        text: dialog.finalItems.map(function (item) {
                            return dialog.panel.rewardLabel(item);
                        }).join(" + ")
                        font.family: Theme.fontFamily
                        font.pixelSize: Theme.fontSizeSmall
                        color: Theme.rewardsInk
                        elide: Text.ElideRight
                    }
                }
                Repeater {
                    objectName: "dailyRewardsFinalGiftArt"
                    model: dialog.finalItems
                    delegate: RewardArt {
                        required property var modelData
                        Layout.preferredWidth: Theme.home.dailyFinalArtSize
                        Layout.preferredHeight: Theme.home.dailyFinalArtSize
                        rewardKind: modelData && modelData.kind ? modelData.kind : ""
                    }
                }
            }
        }

        Item {
            Layout.fillHeight: true
        }

        NuvelButton {
            objectName: "dailyRewardClaimButton"
            Layout.fillWidth: true
            Layout.leftMargin: Theme.spaceXl
            Layout.rightMargin: Theme.spaceXl
            Layout.topMargin: Theme.spaceMd
            Layout.bottomMargin: Theme.spaceLg
            accentColor: Theme.dailyClaimAccent
            text: dialog.panel.availableDay > 0 ? qsTr("Claim today’s reward")
                                                : (dialog.panel.daily.complete === true ? qsTr("All seven gifts claimed")
                                                                                        : qsTr("Today’s gift claimed"))
            iconName: dialog.panel.availableDay > 0 ? "chevron-right" : "check"
            loading: dialog.panel.rewardsBusy
            enabled: dialog.panel.availableDay > 0 && !dialog.panel.rewardsBusy
            onClicked: dialog.panel.controller.claimDailyReward(dialog.panel.availableDay)
        }
    }
}
