import QtQuick
import QtQuick.Controls.Basic
import Qt5Compat.GraphicalEffects
import Nuvel.Desktop
import Nuvel.Native

// The heads-up display over the home stage in the companion-focus layout: brand row, identity plate, the
// two large actions, the dock of four destinations and the Moonfall Wish banner. It keeps no state: every
// choice goes to the host as a signal, except "Rewards" and the banner, which open the rewards panel's
// dialogs. Every length follows one scale taken from the lobby's size against its 1586 x 954 design canvas,
// floored at 0.6 so that the HUD stays usable in a small window.
Item {
    id: lobby
    objectName: "homeLobby"

    required property var controller
    required property var character
    required property var rewards
    property bool busy: false
    property bool runtimeBusy: false
    property bool sessionActive: false
    property bool online: false
    // The backend cannot be reached: the status says so rather than "Ready".
    property bool offline: false
    // The home page, whose character the dock may lie over.
    property Item page: null
    // The parts of the lobby that the character's native window must not hide; those of `panes` have windows
    // of their own above it while they lie over it.
    readonly property alias brand: brand
    readonly property alias identity: identity
    readonly property alias wishBanner: banner
    readonly property alias dock: dock
    readonly property var panes: [actionsPane, bannerPane, dock]

    readonly property real uiScale: Math.max(0.6, Math.min(width / 1586, height / 954))
    readonly property real inset: 82 * uiScale
    readonly property real actionY: 0.410 * height

    readonly property bool wishAvailable: rewards ? rewards.wishAvailable === true : false
    readonly property bool rewardReady: wishAvailable || (rewards ? (rewards.availableDay || 0) > 0 : false)
    // The banner's title face; where the system has no Georgia the packaged DejaVu Serif stands in.
    readonly property string wishTitleFamily: Qt.fontFamilies().indexOf("Georgia") >= 0 ? "Georgia"
                                                                                         : "DejaVu Serif"

    signal messageRequested
    signal overlayRequested
    signal companionsRequested
    signal wardrobeRequested
    signal shopRequested

    Row {
        id: brand
        objectName: "homeBrand"
        x: 40 * lobby.uiScale
        y: 28 * lobby.uiScale
        spacing: 32 * lobby.uiScale

        Text {
            id: brandWord
            objectName: "homeBrandWord"
            text: "nuvel"
            font.family: Theme.fontFamily
            font.pixelSize: 48 * lobby.uiScale
            font.weight: Font.DemiBold
            font.letterSpacing: -2 * lobby.uiScale
            color: Theme.onMediaPrimary
        }
        Rectangle {
            objectName: "homeBrandDivider"
            anchors.verticalCenter: brandWord.verticalCenter
            width: 1
            height: 30 * lobby.uiScale
            color: Theme.stageLine
        }
        Text {
            objectName: "homePageName"
            anchors.verticalCenter: brandWord.verticalCenter
            text: qsTr("Home")
            font.family: Theme.fontFamily
            font.pixelSize: Math.max(14, 20 * lobby.uiScale)
            font.weight: Font.Medium
            color: Theme.stageSecondaryInk
        }
    }

    Item {
        id: identity
        objectName: "homeCompanionIdentity"
        x: lobby.inset
        width: 306 * lobby.uiScale
        height: Math.max(94 * lobby.uiScale, identityContent.height + 24 * lobby.uiScale)
        y: lobby.actionY - height - 16 * lobby.uiScale

        AngularPlate {
            objectName: "homeCompanionIdentityPlate"
            x: 10 * lobby.uiScale
            width: parent.width - x
            height: parent.height
            uiScale: lobby.uiScale
            points: [[0, 0.36], [0.145, 0], [0.865, 0], [0.925, 0.25], [1, 0.25], [1, 1], [0, 1]]
            topColor: Theme.stagePlateTop
            bottomColor: Theme.stagePlate
            lineColor: Theme.stageLine
            fadeRight: true
            accentEdges: [0, 6]
        }

        Column {
            id: identityContent
            objectName: "homeCompanionIdentityContent"
            x: 63 * lobby.uiScale
            anchors.verticalCenter: parent.verticalCenter
            width: Math.max(0, identity.width - 63 * lobby.uiScale - 12 * lobby.uiScale)
            spacing: 2 * lobby.uiScale

            Text {
                objectName: "homeCompanionName"
                width: parent.width
                text: lobby.character && lobby.character.name ? lobby.character.name : ""
                elide: Text.ElideRight
                font.family: Theme.fontFamily
                font.pixelSize: 46 * lobby.uiScale
                font.weight: Font.Bold
                color: Theme.stageInk
            }
            Row {
                objectName: "homeCompanionStatusRow"
                x: 9 * lobby.uiScale
                spacing: 16 * lobby.uiScale

                Rectangle {
                    objectName: "homeCompanionStatusDot"
                    anchors.verticalCenter: parent.verticalCenter
                    width: 12 * lobby.uiScale
                    height: width
                    radius: width / 2
                    color: lobby.online ? Theme.stageReady : Theme.stageSecondaryInk
                }
                Text {
                    objectName: "homeCompanionStatus"
                    text: lobby.online ? qsTr("Online") : lobby.offline ? qsTr("Offline") : qsTr("Ready")
                    font.family: Theme.fontFamily
                    font.pixelSize: Math.max(13, 20 * lobby.uiScale)
                    font.weight: Font.Medium
                    color: Theme.stageSecondaryInk
                }
            }
        }
    }

    // A zoomed-in character reaches "Open overlay".
    HomeLobbyPane {
        id: actionsPane
        objectName: "homeActionsPane"
        // Around the actions, the message action's shadow.
        readonly property real shadowReach: Theme.radiusSmall + Theme.home.lobbyActionShadowOffset
        x: lobby.inset - shadowReach
        y: lobby.actionY - shadowReach
        width: actions.width + 2 * shadowReach
        height: actions.height + 2 * shadowReach
        page: lobby.page
        shape: platesOutline([messageAction, overlayAction].map(a => {
            const reach = a.primary ? Theme.radiusSmall : 0;
            return { x: shadowReach + a.x - reach, y: shadowReach + a.y - reach, width: a.width + 2 * reach,
                     height: a.height + 2 * reach + (a.primary ? Theme.home.lobbyActionShadowOffset : 0),
                     radius: 18 * lobby.uiScale + reach };
        }))

        Row {
            id: actions
            objectName: "homeCompanionPanel"
            x: actionsPane.shadowReach
            y: actionsPane.shadowReach
            width: 656 * lobby.uiScale
            height: 80 * lobby.uiScale
            spacing: 16 * lobby.uiScale

            LobbyAction {
                id: messageAction
                objectName: "homeMessageButton"
                width: 366 * lobby.uiScale
                height: parent.height
                uiScale: lobby.uiScale
                primary: true
                iconName: "chat-filled"
                text: qsTr("Message")
                enabled: !lobby.busy
                onClicked: lobby.messageRequested()
            }
            LobbyAction {
                id: overlayAction
                objectName: "homeCallButton"
                width: 274 * lobby.uiScale
                height: parent.height
                uiScale: lobby.uiScale
                iconName: "expand"
                text: qsTr("Open overlay")
                enabled: !lobby.busy && !lobby.runtimeBusy
                Accessible.description: qsTr("Open the desktop companion for voice and computer assistance")
                onClicked: lobby.overlayRequested()
            }
        }
    }

    // Its end lies over the character: over the character's native window it has one of its own, shaped as
    // its plate (opaque), so that beside the plate the character's window shows.
    HomeLobbyPane {
        id: dock
        objectName: "homeDestinationDock"
        readonly property var outline: [[0.048, 0.015], [0.95, 0.015], [1, 0.63], [0.975, 0.99], [0.012, 0.99],
                                        [0, 0.63]]
        x: lobby.inset + 6 * lobby.uiScale
        y: lobby.height - 130 * lobby.uiScale - 62 * lobby.uiScale
        width: 924 * lobby.uiScale
        height: 130 * lobby.uiScale
        page: lobby.page
        // A pixel wider than the plate, for its smoothed edge.
        shape: outline.map(p => Qt.point(p[0] * width + (p[0] < 0.5 ? -1 : 1), p[1] * height + (p[1] < 0.5 ? -1 : 1)))

        AngularPlate {
            objectName: "homeDestinationDockPlate"
            anchors.fill: parent
            uiScale: lobby.uiScale
            points: dock.outline
            topColor: Theme.stagePlate
            bottomColor: Theme.stagePlatePressed
            lineColor: Theme.stageLineSoft
        }

        Row {
            id: destinations
            objectName: "homeDestinationRow"
            x: 12 * lobby.uiScale
            y: 8 * lobby.uiScale

            readonly property real itemWidth: (dock.width - 24 * lobby.uiScale) / 4
            readonly property real itemHeight: dock.height - 16 * lobby.uiScale

            NavigationAction {
                objectName: "homeCompanionsButton"
                width: destinations.itemWidth
                height: destinations.itemHeight
                uiScale: lobby.uiScale
                text: qsTr("Companions")
                iconName: "companions-filled"
                accent: true
                endCap: -1
                enabled: !lobby.busy
                onClicked: lobby.companionsRequested()
            }
            NavigationAction {
                objectName: "homeWardrobeButton"
                width: destinations.itemWidth
                height: destinations.itemHeight
                uiScale: lobby.uiScale
                text: qsTr("Wardrobe")
                iconName: "hanger"
                enabled: !lobby.busy
                onClicked: lobby.wardrobeRequested()
            }
            NavigationAction {
                objectName: "homeShopButton"
                width: destinations.itemWidth
                height: destinations.itemHeight
                uiScale: lobby.uiScale
                text: qsTr("Shop")
                iconName: "cart"
                enabled: !lobby.busy
                onClicked: lobby.shopRequested()
            }
            NavigationAction {
                objectName: "homeRewardsButton"
                width: destinations.itemWidth
                height: destinations.itemHeight
                uiScale: lobby.uiScale
                text: qsTr("Rewards")
                iconName: "gift-filled"
                endCap: 1
                ready: lobby.rewardReady
                enabled: !lobby.busy
                onClicked: {
                    if (lobby.rewards)
                        lobby.rewards.openHub();
                }
            }
        }
    }

    // A character zoomed in far reaches its end.
    HomeLobbyPane {
        id: bannerPane
        objectName: "homeWishBannerPane"
        x: lobby.inset
        y: dock.y - 88 * lobby.uiScale - 32 * lobby.uiScale
        width: banner.width
        height: banner.height
        page: lobby.page
        // A pixel wider than the plate, for its smoothed edge.
        shape: banner.platePoints.map(p => Qt.point(p[0] * width + (p[0] < 0.5 ? -1 : 1),
                                                    p[1] * height + (p[1] < 0.5 ? -1 : 1)))

        Button {
            id: banner
            objectName: "homeWishBanner"
            width: 484 * lobby.uiScale
            height: 88 * lobby.uiScale
            padding: 0
            hoverEnabled: true
            activeFocusOnTab: true
            focusPolicy: Qt.StrongFocus
            enabled: !lobby.busy
            text: qsTr("Moonfall Wish")
            Accessible.name: lobby.wishAvailable ? qsTr("Moonfall Wish, free wish ready") : qsTr("Moonfall Wish")
            onClicked: {
                if (lobby.rewards)
                    lobby.rewards.openWish();
            }

            readonly property var platePoints: [[0.035, 0], [0.98, 0], [1, 0.14], [1, 0.79], [0.968, 1], [0.025, 1],
                                                [0, 0.78], [0, 0.21]]

            background: Item {
                Image {
                    id: bannerArt
                    objectName: "homeWishBannerArt"
                    anchors.fill: parent
                    source: "qrc:/artwork/home-moonfall.png"
                    fillMode: Image.PreserveAspectCrop
                    // Decoded about the banner's size (in 64-pixel steps, so that resizing rarely decodes it
                    // again): the picture is many times larger than the banner shows it.
                    sourceSize: Qt.size(Math.ceil(width * Screen.devicePixelRatio / 64) * 64,
                                        Math.ceil(height * Screen.devicePixelRatio / 64) * 64)
                    smooth: true
                    visible: false
                }
                AngularPlate {
                    id: bannerMask
                    anchors.fill: parent
                    uiScale: lobby.uiScale
                    points: banner.platePoints
                    topColor: Theme.maskFill
                    bottomColor: Theme.maskFill
                    lineColor: Theme.maskFill
                    layer.enabled: true
                    visible: false
                }
                // Qt 6.4 has no MultiEffect: the mask is Qt5Compat's OpacityMask.
                OpacityMask {
                    objectName: "homeWishBannerPicture"
                    anchors.fill: parent
                    source: bannerArt
                    maskSource: bannerMask
                    // Masked once, not again for each frame of the window.
                    cached: true
                }
                AngularPlate {
                    objectName: "homeWishBannerTint"
                    anchors.fill: parent
                    uiScale: lobby.uiScale
                    points: banner.platePoints
                    horizontal: true
                    topColor: Theme.wishBannerTintTop
                    bottomColor: Theme.wishBannerTintBottom
                    lineColor: banner.visualFocus ? Theme.stageAccent
                                                  : (banner.hovered ? Theme.stageInk : Theme.stageWishLine)
                    lineWidth: banner.visualFocus ? 2 : 1
                }
                Canvas {
                    id: brackets
                    objectName: "homeWishBannerBrackets"
                    anchors.fill: parent
                    antialiasing: true
                    onWidthChanged: requestPaint()
                    onHeightChanged: requestPaint()
                    onPaint: {
                        const ctx = getContext("2d");
                        ctx.setTransform(1, 0, 0, 1, 0, 0);
                        ctx.clearRect(0, 0, width, height);
                        if (width <= 0 || height <= 0)
                            return;
                        ctx.scale(width / 484, height / 88);
                        ctx.strokeStyle = Theme.stageWishLine;
                        ctx.lineWidth = 3;
                        ctx.beginPath();
                        ctx.moveTo(2, 30);
                        ctx.lineTo(2, 20);
                        ctx.lineTo(18, 2);
                        ctx.lineTo(33, 2);
                        ctx.moveTo(452, 86);
                        ctx.lineTo(468, 86);
                        ctx.lineTo(482, 70);
                        ctx.stroke();
                    }
                }
            }

            contentItem: Item {
                opacity: banner.enabled ? 1 : Theme.disabledOpacity

                Column {
                    objectName: "homeWishBannerContent"
                    x: 34 * lobby.uiScale
                    anchors.verticalCenter: parent.verticalCenter
                    width: Math.max(0, banner.width - 34 * lobby.uiScale - 56 * lobby.uiScale)
                    spacing: 2 * lobby.uiScale

                    Text {
                        objectName: "homeWishBannerTitle"
                        width: parent.width
                        text: qsTr("Moonfall Wish")
                        elide: Text.ElideRight
                        font.family: lobby.wishTitleFamily
                        font.pixelSize: Math.max(18, 28 * lobby.uiScale)
                        font.weight: Font.DemiBold
                        color: Theme.stageInk
                    }
                    Text {
                        objectName: "homeWishBannerLine"
                        width: parent.width
                        text: lobby.wishAvailable ? qsTr("Free wish ready") : qsTr("View rewards")
                        elide: Text.ElideRight
                        font.family: Theme.fontFamily
                        font.pixelSize: Math.max(13, 18 * lobby.uiScale)
                        color: Theme.stageSecondaryInk
                    }
                }
                NuvelIcon {
                    objectName: "homeWishBannerChevron"
                    anchors.right: parent.right
                    anchors.rightMargin: 17 * lobby.uiScale
                    anchors.verticalCenter: parent.verticalCenter
                    width: 24 * lobby.uiScale
                    height: width
                    kind: "chevron-right"
                    color: Theme.stageInk
                }
            }
        }
    }
}
