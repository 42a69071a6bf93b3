import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import QtQuick.Layouts
import Nuvel.Desktop

// The Moonfall Wish: the prize wheel, the status line, the prize card and the spin button. The backend picks
// the prize; the wheel only turns until the command has ended and then runs out to the prize of the new
// receipt. The spin state lives on the rewards panel, so closing the dialog stops nothing: a spin settles
// with the dialog closed, and reopening it replays the reveal.
NuvelDialogFrame {
    id: dialog
    objectName: "moonfallWishDialog"

    required property var panel
    property bool rewardVisible: false

    readonly property bool revealed: rewardVisible && panel.spinReceipt !== null
    readonly property var prizes: panel.wish.rewards ? panel.wish.rewards : []

    parent: T.Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(840, (parent ? parent.width : 840) - 40)
    height: Math.min(590, (parent ? parent.height : 590) - 40)
    padding: 0
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    onRewardVisibleChanged: {
        if (rewardVisible)
            reveal.restart();
    }
    onOpened: {
        if (rewardVisible)
            reveal.restart();
    }

    scrim: Theme.rewardsScrim
    cornerRadius: Theme.radiusXLarge
    fill: dialog.panel.wishInk
    borderColor: Theme.wishBorder

    contentItem: ColumnLayout {
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: Theme.spaceXl
            Layout.rightMargin: Theme.spaceMd
            Layout.topMargin: Theme.spaceMd
            spacing: Theme.spaceMd

            Text {
                Layout.fillWidth: true
                text: qsTr("Moonfall Wish")
                font.family: Theme.fontFamily
                font.pixelSize: Theme.fontSizeTitle
                font.weight: Theme.weightBold
                color: Theme.rewardsInk
                elide: Text.ElideRight
            }
            Row {
                spacing: Theme.home.wishCostSpacing
                Layout.alignment: Qt.AlignVCenter
                RewardArt {
                    anchors.verticalCenter: parent.verticalCenter
                    width: Theme.home.wishCostArtSize
                    height: Theme.home.wishCostArtSize
                    rewardKind: "gems"
                }
                Text {
                    objectName: "moonfallWishGems"
                    anchors.verticalCenter: parent.verticalCenter
                    text: Number(dialog.panel.gems).toLocaleString(Qt.locale(), "f", 0)
                    font.family: Theme.fontFamily
                    font.pixelSize: Theme.fontSizeBodyLarge
                    font.weight: Theme.weightDemi
                    color: Theme.rewardsInk
                }
            }
            RewardsCloseButton {
                objectName: "moonfallWishCloseButton"
                text: qsTr("Close Moonfall Wish")
                onClicked: dialog.close()
            }
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.leftMargin: Theme.spaceXl
            Layout.rightMargin: Theme.spaceXl
            Layout.bottomMargin: Theme.spaceXl
            spacing: Theme.spaceXl

            ColumnLayout {
                Layout.fillWidth: true
                Layout.fillHeight: true
                spacing: Theme.spaceSm

                Text {
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    text: qsTr("A little luck, every day.")
                    font.family: Theme.fontFamily
                    font.pixelSize: Theme.home.wishTitleFontSize
                    font.weight: Theme.weightBold
                    color: dialog.panel.wishGold
                    wrapMode: Text.WordWrap
                }
                Text {
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    text: qsTr("One free wish daily. Gems, resets and refills await.")
                    font.family: Theme.fontFamily
                    font.pixelSize: Theme.fontSizeBody
                    color: dialog.panel.wishMuted
                    wrapMode: Text.WordWrap
                }
                Item {
                    id: wheelArea
                    objectName: "moonfallWishWheelArea"
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    Layout.minimumWidth: Theme.home.wishWheelAreaMinWidth

                    Item {
                        id: wheel
                        objectName: "moonfallWishWheel"
                        readonly property real side: Math.max(0, Math.min(390, wheelArea.width, wheelArea.height))
                        readonly property int count: Math.max(1, dialog.prizes.length)
                        width: side
                        height: side
                        anchors.centerIn: parent
                        rotation: dialog.panel.wheelAngle

                        // Drawn once and turned as a whole: turning repaints nothing.
                        Canvas {
                            id: slices
                            objectName: "moonfallWishSlices"
                            anchors.fill: parent
                            antialiasing: true
                            property var prizeList: dialog.prizes
                            onPrizeListChanged: requestPaint()
                            onWidthChanged: requestPaint()
                            onHeightChanged: requestPaint()
                            onPaint: {
                                const ctx = getContext("2d");
                                ctx.setTransform(1, 0, 0, 1, 0, 0);
                                ctx.clearRect(0, 0, width, height);
                                if (width <= 16)
                                    return;
                                const n = Math.max(1, prizeList.length);
                                const c = width / 2;
                                const r = width / 2 - 8;
                                for (let i = 0; i < n; ++i) {
                                    const start = (-90 + (i - 0.5) * 360 / n) * Math.PI / 180;
                                    const end = (-90 + (i + 0.5) * 360 / n) * Math.PI / 180;
                                    ctx.beginPath();
                                    ctx.moveTo(c, c);
                                    ctx.arc(c, c, r, start, end, false);
                                    ctx.closePath();
                                    ctx.fillStyle = i % 2 === 0 ? Theme.wishWheelSliceEven : Theme.wishWheelSliceOdd;
                                    ctx.fill();
                                    ctx.strokeStyle = Theme.wishWheelSliceLine;
                                    ctx.lineWidth = 2;
                                    ctx.stroke();
                                }
                                ctx.beginPath();
                                ctx.arc(c, c, r, 0, 2 * Math.PI, false);
                                ctx.strokeStyle = dialog.panel.wishGold;
                                ctx.lineWidth = 4;
                                ctx.stroke();
                            }
                        }

                        Repeater {
                            model: dialog.prizes
                            delegate: Column {
                                id: marker
                                required property var modelData
                                required property int index
                                readonly property real angle: index * 2 * Math.PI / wheel.count
                                objectName: "moonfallWishPrize" + index
                                width: Theme.home.wishMarkerWidth
                                height: Theme.home.wishMarkerHeight
                                x: wheel.side / 2 + 0.32 * wheel.side * Math.sin(angle) - width / 2
                                y: wheel.side / 2 - 0.32 * wheel.side * Math.cos(angle) - height / 2
                                rotation: -dialog.panel.wheelAngle

                                RewardArt {
                                    anchors.horizontalCenter: parent.horizontalCenter
                                    width: Theme.home.wishMarkerArtSize
                                    height: Theme.home.wishMarkerArtSize
                                    rewardKind: marker.modelData && marker.modelData.kind ? marker.modelData.kind : ""
                                }
                                Text {
                                    objectName: marker.objectName + "Amount"
                                    width: parent.width
                                    horizontalAlignment: Text.AlignHCenter
                                    text: (marker.modelData && marker.modelData.kind === "gems" ? "+" : "×")
                                          + (marker.modelData && marker.modelData.amount !== undefined
                                             ? marker.modelData.amount : 0)
                                    font.family: Theme.fontFamily
                                    font.pixelSize: Theme.fontSizeSmall
                                    font.weight: Theme.weightBold
                                    color: Theme.rewardsInk
                                }
                            }
                        }

                        Rectangle {
                            objectName: "moonfallWishHub"
                            anchors.centerIn: parent
                            width: Theme.home.wishHubSize
                            height: Theme.home.wishHubSize
                            radius: width / 2
                            color: dialog.panel.wishGold
                            NuvelIcon {
                                anchors.centerIn: parent
                                width: Theme.home.wishHubIconSize
                                height: Theme.home.wishHubIconSize
                                kind: "sparkles"
                                color: dialog.panel.wishInk
                            }
                        }
                    }

                    Rectangle {
                        objectName: "moonfallWishPointer"
                        width: Theme.home.wishPointerSize
                        height: Theme.home.wishPointerSize
                        radius: Theme.home.wishPointerRadius
                        rotation: 45
                        color: dialog.panel.wishGold
                        x: (wheelArea.width - width) / 2
                        y: wheel.y - 3
                    }
                }
            }

            ColumnLayout {
                id: sideColumn
                // Its texts wrap at this width from the start: a wrapped text whose width the layout sets
                // later keeps the one-line height the layout read first, and runs over the line below.
                readonly property int columnWidth: 260
                Layout.preferredWidth: columnWidth
                Layout.maximumWidth: columnWidth
                Layout.fillHeight: true
                Layout.topMargin: Theme.spaceXl
                spacing: Theme.spaceMd

                Text {
                    objectName: "moonfallWishStatus"
                    width: sideColumn.columnWidth
                    Layout.fillWidth: true
                    text: dialog.panel.wishStatusText
                    font.family: Theme.fontFamily
                    font.pixelSize: Theme.fontSizeTitle
                    font.weight: Theme.weightBold
                    color: dialog.panel.wishGold
                    wrapMode: Text.WordWrap
                }
                Rectangle {
                    objectName: "moonfallWishRewardCard"
                    Layout.fillWidth: true
                    Layout.preferredHeight: Theme.home.wishPrizeCardHeight
                    radius: Theme.radiusLarge
                    color: dialog.panel.wishPanel
                    border.width: 1
                    border.color: dialog.rewardVisible ? dialog.panel.wishGold : Theme.wishPrizeBorder

                    Column {
                        id: cardContent
                        objectName: "moonfallWishRewardContent"
                        anchors.centerIn: parent
                        width: parent.width - 24
                        spacing: Theme.home.wishCostSpacing
                        transformOrigin: Item.Center

                        RewardArt {
                            objectName: "moonfallWishRewardArt"
                            anchors.horizontalCenter: parent.horizontalCenter
                            width: Theme.home.wishPrizeArtSize
                            height: Theme.home.wishPrizeArtSize
                            rewardKind: dialog.revealed && dialog.panel.spinReceipt.kind ? dialog.panel.spinReceipt.kind
                                                                                         : "gems"
                        }
                        Text {
                            objectName: "moonfallWishRewardLabel"
                            width: parent.width
                            horizontalAlignment: Text.AlignHCenter
                            text: dialog.revealed ? dialog.panel.rewardLabel(dialog.panel.spinReceipt)
                                                  : qsTr("Gems · Refills · Resets")
                            font.family: Theme.fontFamily
                            font.pixelSize: Theme.fontSizeBodyLarge
                            font.weight: Theme.weightBold
                            color: Theme.rewardsInk
                            wrapMode: Text.WordWrap
                        }
                    }
                    ParallelAnimation {
                        id: reveal
                        objectName: "moonfallWishRewardReveal"
                        NumberAnimation {
                            target: cardContent
                            property: "opacity"
                            from: 0
                            to: 1
                            duration: 220
                        }
                        NumberAnimation {
                            target: cardContent
                            property: "scale"
                            from: 0.92
                            to: 1
                            duration: 320
                            easing.type: Easing.OutCubic
                        }
                    }
                }
                Text {
                    objectName: "moonfallWishDailyNote"
                    width: sideColumn.columnWidth
                    Layout.fillWidth: true
                    text: qsTr("One free wish each day. Unused wishes do not stack.")
                    font.family: Theme.fontFamily
                    font.pixelSize: Theme.fontSizeBody
                    color: dialog.panel.wishMuted
                    wrapMode: Text.WordWrap
                }
                Text {
                    objectName: "moonfallWishError"
                    width: sideColumn.columnWidth
                    Layout.fillWidth: true
                    visible: dialog.panel.spinError !== ""
                    text: dialog.panel.spinError
                    font.family: Theme.fontFamily
                    font.pixelSize: Theme.fontSizeBody
                    color: Theme.wishErrorInk
                    wrapMode: Text.WordWrap
                }
                Text {
                    objectName: "moonfallWishOddsNote"
                    width: sideColumn.columnWidth
                    Layout.fillWidth: true
                    text: qsTr("Wheel slices are celebratory and do not represent the published odds.")
                    font.family: Theme.fontFamily
                    font.pixelSize: Theme.fontSizeCaption
                    color: Theme.wishNoteInk
                    wrapMode: Text.WordWrap
                }
                Item {
                    Layout.fillHeight: true
                }
                NuvelButton {
                    objectName: "moonfallWishSpinButton"
                    Layout.fillWidth: true
                    accentColor: dialog.panel.wishGold
                    text: dialog.panel.wishButtonText
                    iconName: dialog.panel.spinNeedsRefresh ? "refresh" : "sparkles"
                    loading: dialog.panel.spinPending || dialog.panel.spinRefreshPending
                    enabled: dialog.panel.wishButtonEnabled
                    onClicked: {
                        if (dialog.panel.spinNeedsRefresh)
                            dialog.panel.checkWishStatus();
                        else
                            dialog.panel.beginSpin();
                    }
                }
            }
        }
    }
}
