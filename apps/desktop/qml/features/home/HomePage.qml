import QtQuick
import Nuvel.Desktop

// Stand-in for the home page with its interface: a box where the character stands, centred, sized as the
// overlay sizes it, and the hit members the window publishes for the overlay.
FocusScope {
    id: page
    objectName: "homePage"

    required property var controller
    required property bool overlayMode
    required property real overlayScale
    required property bool characterVisible
    property string backgroundImageUrl: ""
    property string backgroundVideoUrl: ""
    property string layoutMode: "companion_focus"
    readonly property bool splitLayout: !overlayMode && layoutMode !== "companion_focus"
    property bool historyDeletePending: false
    property real splitRatio: 0.52
    property bool lobbyUiHidden: false
    readonly property real lobbyControlScale: Math.max(0.6, Math.min(width / 1586, height / 954))
    readonly property real renderedFrameGeneration: 0
    readonly property var characterHitItem: null
    readonly property rect characterHitRect: characterBox.visible
                                             ? Qt.rect(characterBox.x + characterBox.width * 0.25,
                                                       characterBox.y + characterBox.height * 0.11,
                                                       characterBox.width * 0.5, characterBox.height * 0.78)
                                             : Qt.rect(0, 0, 0, 0)
    readonly property real splitWidth: Math.max(620, width - 48)
    readonly property real characterPaneWidth: splitWidth * Math.min(Math.max(0.28, 280 / splitWidth, splitRatio),
                                                                     Math.min(0.72, 1 - 320 / splitWidth))
    readonly property real characterPaneX: layoutMode === "split_chat_left" ? 24 + splitWidth - characterPaneWidth : 24
    property real stageZoom: 1
    property int loadRequests: 0

    signal splitRatioCommitted(real ratio)
    signal messageRequested
    signal callRequested
    signal companionsRequested
    signal wardrobeRequested
    signal shopRequested
    signal closeChatRequested

    function adjustStageZoom(delta) {
        setStageZoom(stageZoom + delta);
    }
    function setStageZoom(value) {
        stageZoom = Math.round(Math.min(2.0, Math.max(0.7, value)) * 100) / 100;
    }
    function resetStageView() {
        stageZoom = 1;
    }
    function focusComposer() {
    }
    function accountKey() {
        const auth = controller ? controller.auth : null;
        if (auth && auth.email)
            return auth.email;
        if (auth && auth.accountLabel)
            return auth.accountLabel;
        return "";
    }
    function loadMessages() {
        loadRequests += 1;
    }

    Item {
        id: characterBox
        objectName: "homeCharacterBox"
        visible: !page.overlayMode || page.characterVisible
        width: page.overlayMode ? Math.min(page.width, 680 * page.overlayScale) : page.width
        height: page.overlayMode ? Math.min(page.height, 700 * page.overlayScale) : page.height
        anchors.centerIn: parent
    }
}
