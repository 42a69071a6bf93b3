import QtQuick
import Nuvel.Desktop

// Stand-in for the home page with its interface: the character stage, centred and sized as the overlay
// sizes it, the hit members the window publishes for the overlay, and the lobby's "Open overlay" action.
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
    readonly property real renderedFrameGeneration: stage.renderedFrameGeneration
    readonly property var characterHitItem: stage.frontItem
    readonly property rect characterHitRect: {
        const r = stage.interactionHitRect;
        if (!stage.visible || !isFinite(stage.x) || !isFinite(stage.y) || !isFinite(stage.displayScale))
            return Qt.rect(0, 0, 0, 0);
        return Qt.rect(stage.x + r.x, stage.y + r.y, r.width, r.height);
    }
    readonly property var activeCharacter: {
        const items = controller && controller.characters && controller.characters.items
                      ? controller.characters.items : [];
        const id = controller ? controller.activeCharacter : "";
        for (let i = 0; i < items.length; ++i) {
            if (items[i].id === id)
                return items[i];
        }
        return items.length > 0 ? items[0] : { id: "kessa", name: "Kessa" };
    }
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
        stage.persistentTranslation = Qt.vector2d(0, 0);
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

    // The lobby's "Open overlay" action, in the bottom-left corner that the lobby chrome leaves free.
    NuvelButton {
        objectName: "homeOpenOverlayButton"
        anchors.left: parent.left
        anchors.bottom: parent.bottom
        anchors.margins: Theme.spaceXl
        z: 1
        visible: !page.overlayMode
        enabled: !page.historyDeletePending
        text: qsTr("Open overlay")
        onClicked: page.callRequested()
    }

    // The one stage of the launcher and the overlay; in the overlay only the character shows, centred.
    CharacterStage {
        id: stage
        objectName: "homeCharacterSurface"
        readonly property real boxWidth: page.overlayMode ? Math.min(page.width, 680 * page.overlayScale) : page.width
        readonly property real boxHeight: page.overlayMode ? Math.min(page.height, 700 * page.overlayScale)
                                                           : page.height
        width: boxWidth
        height: boxHeight
        x: (page.width - boxWidth) / 2 + (page.overlayMode ? 0 : persistentTranslation.x)
        y: (page.height - boxHeight) / 2 + (page.overlayMode ? 0 : persistentTranslation.y)
        visible: !page.overlayMode || page.characterVisible
        characterState: page.controller ? page.controller.characterState : ({})
        characterAssets: page.controller && page.controller.characters ? page.controller.characters.assets : []
        characterId: page.activeCharacter.id
        characterName: page.activeCharacter.name
        mouthOpen: page.controller ? page.controller.mouthOpen : 0
        mouthForm: page.controller ? page.controller.mouthForm : 0
        viewScale: page.stageZoom
        overlayMode: page.overlayMode
        dragBoundsWidth: page.width
        dragBoundsHeight: page.height
    }
}
