import QtQuick
import Nuvel.Desktop
import Nuvel.Native

// The home hub of the launcher and the whole content of the overlay window: the character on its backdrop
// with the lobby HUD, or beside the chat in a split layout; in the overlay only the character with its
// state badge, task pill and caption prompt. The page keeps the chat conversation and the voice message
// state, and derives everything else from the controller's models; the conversation's steps are its
// HomeConversation, the zoom's and the split's its HomeLayoutSteps, and its backdrop a HomeBackdrop.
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
    property bool lobbyUiHidden: false
    property bool historyDeletePending: false
    property real splitRatio: 0.52

    // The ratio the panes are drawn with; after the first host change only the divider's rules write it.
    property real workingSplitRatio: splitRatio
    property real stageZoom: 1
    // The launcher shows the page as it is, with nothing of its own over the character (the host says so):
    // the character and the lobby controls over it may then be drawn in native windows of their own.
    property bool nativeCharacterWanted: false
    // What the host draws over the page near the character (the character's window would hide it).
    property var characterObstacles: []
    // The host's controls over the character, which the character's window draws above it (panes hosted by
    // the character's pane).
    property var characterGuests: []

    // The conversation.
    property var companionDrafts: ({})
    property string draftCharacterId: ""
    property bool ttsEnabled: false
    property int pendingMessageIndex: -1
    property bool historySyncPending: false
    readonly property bool chatBusy: controller ? controller.chatBusy === true : false
    readonly property int messageCount: messages.count
    readonly property alias messageModel: messages
    property Timer chatTimeout: Timer {
        objectName: "chatTimeout"
        interval: 46000
        onTriggered: page.conversation.chatTimedOut()
    }
    property Timer historyRefreshTimer: Timer {
        objectName: "historyRefreshTimer"
        interval: 120
        onTriggered: page.conversation.loadMessages()
    }

    // The voice message.
    property bool micRecording: false
    property bool awaitingTranscript: false
    property int recordingSeconds: 0
    property int lastVoiceTranscriptRevision: 0
    // What became of the last voice message when it could not be sent, shown above the composer.
    property string voiceNotice: ""
    property Timer recordingClock: Timer {
        objectName: "recordingClock"
        interval: 1000
        repeat: true
        running: page.micRecording
        onTriggered: page.recordingSeconds += 1
    }
    property Timer transcriptTimeout: Timer {
        objectName: "transcriptTimeout"
        interval: 20000
        onTriggered: page.conversation.transcriptWaitEnded()
    }
    property Timer launcherSpeechIdleTimer: Timer {
        objectName: "launcherSpeechIdleTimer"
        interval: 60000
        onTriggered: page.conversation.launcherSpeechIdle()
    }

    readonly property var runtimeStatus: controller ? controller.runtimeStatus : null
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
    readonly property string activeCharacterId: activeCharacter && activeCharacter.id ? activeCharacter.id : ""
    readonly property string activeCharacterName: activeCharacter && activeCharacter.name ? activeCharacter.name : ""
    readonly property string runtimeState: runtimeStatus && runtimeStatus.state ? runtimeStatus.state : "not_running"
    readonly property string runtimePhase: runtimeStatus && runtimeStatus.phase ? runtimeStatus.phase : "stopped"
    readonly property string companionState: companionStateFor(runtimeState, runtimePhase)
    // "Online" is claimed only while the companion can answer: its runtime runs and the backend answered
    // the last time the program asked.
    readonly property bool backendReachable: controller && controller.auth ? controller.auth.backendReachable !== false
                                                                            : true
    readonly property bool companionOnline: runtimeState === "running" && backendReachable
    readonly property bool sessionActive: runtimeStatus ? runtimeStatus.sessionActive === true : false
    readonly property bool voiceReady: runtimeStatus ? runtimeStatus.voiceReady === true : false
    readonly property string computerTaskPhase: runtimeStatus && runtimeStatus.computerTaskPhase
                                                ? runtimeStatus.computerTaskPhase : ""
    readonly property string computerTaskPhaseLabel: computerTaskLabel(computerTaskPhase)
    // Whether the last verified catalog offers the speech model for download.
    readonly property bool speechModelOffered: controller && controller.content
                                               ? controller.content.speechModelOffered === true : false
    readonly property string overlayPromptText: {
        const caption = runtimeStatus && runtimeStatus.caption ? String(runtimeStatus.caption).trim() : "";
        // The runtime knows only that the model is missing; whether it can be downloaded is the desktop's
        // to say.
        if (caption.indexOf("speech model is not installed") >= 0)
            return speechModelOffered
                   ? qsTr("Voice needs the speech model. Download it in Settings > Voice; typed chat works without it.")
                   : qsTr("Voice needs the English speech model, which Nuvel does not offer for download yet. Typed chat works without it.");
        if (caption !== "")
            return caption;
        if (runtimePhase === "thinking")
            return runtimeStatus && runtimeStatus.transcript ? String(runtimeStatus.transcript).trim() : "";
        return "";
    }
    readonly property string ttsState: controller && controller.ttsStatus && controller.ttsStatus.state
                                       ? controller.ttsStatus.state : "idle"
    readonly property bool hasBackground: backgroundImageUrl !== ""
    readonly property bool hasVideoBackground: backgroundVideoUrl !== ""
    readonly property bool hasWallpaper: hasBackground || hasVideoBackground
    // Whether an opaque backdrop of the page fills the window (a video has none until its first frame).
    readonly property bool coversWindow: !overlayMode && (!hasWallpaper || hasBackground)
    readonly property bool splitLayout: !overlayMode && layoutMode !== "companion_focus"
    readonly property bool chatOnLeft: layoutMode === "split_chat_left"
    readonly property real lobbyControlScale: lobby.uiScale
    readonly property real renderedFrameGeneration: stage.renderedFrameGeneration
    readonly property var characterHitItem: stage.frontItem
    // A character of the required files that was not downloaded (the download screen's "Not now") has
    // nothing to draw: the download is offered where it would stand.
    readonly property bool activeCharacterMissing: !overlayMode && activeCharacterId !== ""
                                                   && activeCharacter.source === "content"
                                                   && stage.surface.modelFilePath === ""
    // What the overlay shows beside the character (its state, task and caption), in the page's coordinates,
    // which are the window's, each with its corner radius: where no compositor blends the window, the shell
    // shapes it to these too.
    readonly property var overlayNoteShapes: {
        if (!overlayMode)
            return [];
        const shapes = [];
        const notes = [stateBadge, computerTaskStatus, overlayPrompt];
        for (let i = 0; i < notes.length; ++i) {
            const note = notes[i];
            if (note.visible)
                shapes.push({ x: note.x, y: note.y, width: note.width, height: note.height, radius: note.radius });
        }
        return shapes;
    }
    readonly property rect characterHitRect: {
        // The sum makes the rectangle follow the stage, since a mapping between items is not observed.
        const sum = characterPane.x + characterPane.y + stage.x + stage.y + stage.width + stage.height + stage.displayScale;
        if (!isFinite(sum))
            return Qt.rect(0, 0, 0, 0);
        const r = stage.interactionHitRect;
        const topLeft = stage.mapToItem(page, r.x, r.y);
        const bottomRight = stage.mapToItem(page, r.x + r.width, r.y + r.height);
        return Qt.rect(topLeft.x, topLeft.y, bottomRight.x - topLeft.x, bottomRight.y - topLeft.y);
    }

    // Layout constants and geometry.
    readonly property real layoutLeft: 24
    readonly property real layoutRight: 24
    readonly property real layoutTop: splitLayout ? 24 : 92
    readonly property real splitAvailableWidth: Math.max(620, width - layoutLeft - layoutRight)
    readonly property real characterPaneWidth: splitAvailableWidth * layoutSteps.clampedSplitRatio(workingSplitRatio)
    readonly property real chatPaneWidth: splitAvailableWidth - characterPaneWidth
    readonly property real characterPaneX: chatOnLeft ? layoutLeft + chatPaneWidth : layoutLeft
    readonly property real chatPaneX: chatOnLeft ? layoutLeft : layoutLeft + characterPaneWidth
    readonly property real dividerX: chatOnLeft ? layoutLeft + chatPaneWidth : layoutLeft + characterPaneWidth
    readonly property real characterBaseExtent: 680
    readonly property real characterBaseHeight: 700
    readonly property real launcherCharacterScale: 1.49
    readonly property real lobbyUnit: Math.min(width / 1672, height / 941)
    readonly property real lobbyStageHeight: 941 * lobbyUnit
    // Lorin's and Ozhena's halos reach higher, so their stage starts lower to stay below the utilities.
    readonly property real lobbyStageY: 0.08 * height + 177 * lobbyUnit + 24
                                        + (activeCharacterId === "lorin" ? 45 * lobbyUnit
                                                                          : (activeCharacterId === "ozhena" ? 32 : 0))
    readonly property real characterViewportExtent: Math.min(stage.width, stage.height)
    readonly property real characterViewportCompensation: {
        const extent = characterViewportExtent;
        if (overlayMode && extent > 0)
            return characterBaseExtent / extent;
        const focusExtent = splitLayout && extent > 0 ? Math.min(0.72 * width, lobbyStageHeight) / extent : 1;
        return (680 / 640) * focusExtent;
    }
    readonly property real stageZoomHeadOffset: {
        const front = stage.frontItem;
        if (overlayMode || !front || !front.loaded)
            return 0;
        return (1 - 1 / stageZoom) * (stage.height / 2 - stage.characterHitRect.y);
    }
    readonly property bool characterPanesWanted: nativeCharacterWanted && !overlayMode && !splitLayout
                                                 && !hasVideoBackground && !stage.surface.crossFading
    readonly property alias characterPane: characterPane
    // The front character item's place in the page.
    readonly property rect characterItemRect: Qt.rect(stageX + stage.surface.frontItemRect.x,
                                                      stageY + stage.surface.frontItemRect.y,
                                                      stage.surface.frontItemRect.width,
                                                      stage.surface.frontItemRect.height)
    readonly property real stageTx: overlayMode ? 0 : stage.persistentTranslation.x
    readonly property real stageTy: overlayMode ? 0 : stage.persistentTranslation.y
    // The stage's place in the page.
    readonly property real stageX: {
        if (overlayMode)
            return Math.round((width - stageWidth) / 2);
        if (splitLayout)
            return characterPaneX + (characterPaneWidth - stageWidth) / 2 + stageTx;
        return Math.round(0.73 * width - stageWidth / 2) + stageTx;
    }
    readonly property real stageY: {
        if (overlayMode)
            return Math.round((height - stageHeight) / 2);
        if (splitLayout)
            return lobbyStageY + stageZoomHeadOffset + (lobbyStageHeight - stageHeight) / 2 + stageTy;
        return lobbyStageY + stageZoomHeadOffset + stageTy;
    }
    readonly property real stageWidth: overlayMode ? Math.min(width, characterBaseExtent * overlayScale)
                                                   : (splitLayout ? characterPaneWidth : 0.72 * width)
    readonly property real stageHeight: overlayMode ? Math.min(height, characterBaseHeight * overlayScale)
                                                    : (splitLayout ? height - layoutTop - 32 : lobbyStageHeight)

    signal splitRatioCommitted(real ratio)
    signal messageRequested
    signal closeChatRequested
    signal callRequested
    signal companionsRequested
    signal wardrobeRequested
    signal shopRequested

    function companionStateFor(state, phase) {
        if (phase === "speaking" || phase === "thinking" || phase === "listening")
            return phase;
        if (phase === "starting" || phase === "connecting" || phase === "reconnecting")
            return "connecting";
        if (state === "crashed" || phase === "failed")
            return "error";
        return state === "running" ? "connected" : "disconnected";
    }

    function computerTaskLabel(phase) {
        switch (phase) {
        case "planning":
            return qsTr("Planning");
        case "launching":
            return qsTr("Launching");
        case "waiting_for_window":
            return qsTr("Waiting for app");
        case "focusing":
            return qsTr("Focusing app");
        case "observing":
            return qsTr("Checking screen");
        case "acting":
            return qsTr("Using computer");
        }
        return "";
    }

    // The stage's zoom and the split ratio: their steps, over the values above.
    readonly property HomeLayoutSteps layoutSteps: HomeLayoutSteps {
        page: page
    }
    readonly property alias characterStage: stage
    readonly property alias splitDividerItem: splitDivider

    onSplitRatioChanged: {
        if (!splitDivider.dragging)
            workingSplitRatio = layoutSteps.clampedSplitRatio(splitRatio);
    }

    // The ratio springs to each change once the page is made; the host's first values are taken as they are.
    property bool splitSpringReady: false
    Behavior on workingSplitRatio {
        enabled: page.splitSpringReady && !splitDivider.dragging
        SpringAnimation { spring: 5; damping: 0.62; epsilon: 0.001 }
    }

    // The chat list (the dock shows it).

    function focusComposer() {
        chatDock.draftField.forceActiveFocus();
    }

    function scrollToLatest() {
        chatDock.followLatest = true;
        positionAtEnd();
    }

    function keepLatestVisible() {
        const list = chatDock.chatList;
        if (chatDock.followLatest && !list.moving && !list.dragging && !list.flicking)
            scrollToLatest();
    }

    function positionAtEnd() {
        const list = chatDock.chatList;
        list.forceLayout();
        list.positionViewAtEnd();
    }

    function messageStateAt(index) {
        if (index < 0 || index >= messages.count)
            return "";
        return messages.get(index).state;
    }

    // The conversation and the voice message: their steps, over the state above.
    readonly property HomeConversation conversation: HomeConversation {
        page: page
    }
    readonly property alias draftField: chatDock.draftField

    onRuntimeStateChanged: {
        if (runtimeState === "not_running" || runtimeState === "crashed" || runtimeState === "stopping")
            conversation.endRecordingWithoutTranscript();
    }
    onSessionActiveChanged: {
        if (!sessionActive)
            conversation.endRecordingWithoutTranscript();
    }

    onOverlayModeChanged: {
        if (overlayMode)
            launcherSpeechIdleTimer.stop();
        else
            conversation.showPageAgain();
    }

    onVisibleChanged: {
        if (visible && !overlayMode)
            conversation.showPageAgain();
    }

    Component.onCompleted: {
        workingSplitRatio = layoutSteps.clampedSplitRatio(splitRatio);
        splitSpringReady = true;
        draftCharacterId = controller ? controller.activeCharacter : "";
        const status = runtimeStatus;
        lastVoiceTranscriptRevision = status && status.transcriptRevision ? status.transcriptRevision : 0;
        conversation.loadMessages();
    }

    Connections {
        target: page.controller
        function onChatResponseReady() {
            const chat = page.controller.chat;
            const answer = chat && chat.answer ? chat.answer : "";
            if (answer !== "")
                page.conversation.resolvePendingMessage(answer);
            else
                page.conversation.failPendingMessage(qsTr("Nuvel returned an empty reply. Please try again."));
            const url = chat && chat.ttsUrl ? chat.ttsUrl : "";
            if (page.ttsEnabled && url !== "") {
                Qt.callLater(function () {
                    page.controller.playTts(url);
                });
            }
        }
        function onChatFailed(message) {
            page.conversation.failPendingMessage(message ? message : qsTr("Nuvel could not send that message. Please try again."));
        }
        function onActiveCharacterChanged() {
            page.conversation.changeCompanion();
        }
    }

    Connections {
        target: page.controller ? page.controller.chat : null
        function onHistoryChanged() {
            page.conversation.syncHistory();
        }
    }

    // Only a sign-out or a session that needs attention empties the drafts: an offline start with the
    // stored session is still signed in.
    Connections {
        target: page.controller ? page.controller.auth : null
        function onStateChanged() {
            const state = page.controller.auth.state;
            if (state === "signed_in" || state === "cached_offline")
                return;
            page.companionDrafts = {};
            chatDock.draftField.text = "";
        }
    }

    Connections {
        target: page.runtimeStatus
        function onTranscriptRevisionChanged() {
            page.conversation.transcriptArrived();
        }
    }

    ListModel {
        id: messages
    }

    // The backdrop, in launcher mode only.
    HomeBackdrop {
        anchors.fill: parent
        page: page
    }

    // The wish dialog shows a failed wish's message under its card itself.
    readonly property bool rewardsErrorShownInPlace: rewardsPanel.wishDialog.opened

    RewardsPanel {
        id: rewardsPanel
        objectName: "homeRewardsPanel"
        controller: page.controller
        showShortcuts: false
        x: page.width - Theme.spaceXl
        y: page.layoutTop + Theme.spaceLg
        width: 0
        height: 0
        z: 3
        visible: !page.overlayMode && !page.splitLayout
    }

    // Whether a lobby control's pane (its rectangle in the window) lies over the character's.
    function overCharacter(rect) {
        const c = characterPane.sceneRect;
        return rect.width > 0 && c.width > 0 && rect.x < c.x + c.width && c.x < rect.x + rect.width
               && rect.y < c.y + c.height && c.y < rect.y + rect.height;
    }

    // The character in a native window of its own at home, where its frames draw only that window's pixels
    // and not the launcher's; the backdrop under it too, since no compositor shows the page through. The
    // lobby controls over it have windows of their own above it.
    NativeWindowPane {
        id: characterPane
        objectName: "homeCharacterPane"
        // Where the character draws, with the guests that lie over it; where the pane is not wanted it lies
        // empty at the page's origin, so that the stage's place in it is its place in the page.
        readonly property rect covered: {
            const p = stage.characterPaintedRect;
            if (!page.characterPanesWanted || p.width <= 0 || p.height <= 0)
                return Qt.rect(0, 0, 0, 0);
            let r = Qt.rect(page.stageX + p.x, page.stageY + p.y, p.width, p.height);
            // A guest taken in makes the window larger, which may reach another guest: round again until
            // none is left that the window reaches and does not hold.
            const left = page.characterGuests.slice();
            for (let grown = true; grown;) {
                grown = false;
                for (let i = left.length - 1; i >= 0; --i) {
                    const guest = left[i];
                    const g = guest.sceneRect;
                    const at = page.mapFromItem(null, g.x, g.y);
                    if (!guest.visible || g.width <= 0 || at.x >= r.x + r.width || r.x >= at.x + g.width
                            || at.y >= r.y + r.height || r.y >= at.y + g.height)
                        continue;
                    const x = Math.min(r.x, at.x), y = Math.min(r.y, at.y);
                    r = Qt.rect(x, y, Math.max(r.x + r.width, at.x + g.width) - x,
                                Math.max(r.y + r.height, at.y + g.height) - y);
                    left.splice(i, 1);
                    grown = true;
                }
            }
            // In whole pixels: the window covers every pixel that the rectangle touches, and a column or row
            // of it that the content covers less than half of would show the window's black.
            const x = Math.floor(r.x), y = Math.floor(r.y);
            return Qt.rect(x, y, Math.ceil(r.x + r.width) - x, Math.ceil(r.y + r.height) - y);
        }
        x: covered.x
        y: covered.y
        width: covered.width
        height: covered.height
        z: 0
        active: page.characterPanesWanted
        // The lobby's panes have windows of their own over the character's while they lie over it.
        obstacles: page.characterObstacles.concat([lobby.brand, lobby.identity, chatDock, splitDivider],
                                                  lobby.panes.filter(p => !p.native))
        coveredByPopups: true

        HomePaneBackdrop {
            page: page
            pane: characterPane
        }

        CharacterStage {
            id: stage
            objectName: "homeCharacterSurface"
            width: page.stageWidth
            height: page.stageHeight
            x: page.stageX - characterPane.x
            y: page.stageY - characterPane.y
            sceneOffset: characterPane.windowOffset
            nativePane: characterPane
            visible: !page.overlayMode || page.characterVisible
            characterState: page.controller ? page.controller.characterState : ({})
            characterAssets: page.controller && page.controller.characters ? page.controller.characters.assets : []
            characterId: page.activeCharacterId
            characterName: page.activeCharacterName
            mouthOpen: page.controller ? page.controller.mouthOpen : 0
            mouthForm: page.controller ? page.controller.mouthForm : 0
            viewScale: page.stageZoom * page.overlayScale * page.characterViewportCompensation
                       * (page.overlayMode ? 1 : page.launcherCharacterScale)
            overlayMode: page.overlayMode
            dragBoundsWidth: page.width
            dragBoundsHeight: page.height
        }
    }

    CharacterDownloadOffer {
        objectName: "homeCharacterDownload"
        readonly property real centreX: page.splitLayout ? page.characterPaneX + page.characterPaneWidth / 2
                                                         : 0.73 * page.width
        x: Math.max(Theme.spaceLg, Math.min(page.width - width - Theme.spaceLg, Math.round(centreX - width / 2)))
        y: page.splitLayout ? Math.round(page.layoutTop + (page.height - page.layoutTop - height) / 2)
                            : Math.round(0.42 * page.height - height / 2)
        z: 3
        width: Math.min(Theme.download.offerWidth, page.width - 2 * Theme.spaceLg)
        visible: page.activeCharacterMissing
        controller: page.controller
        characterName: page.activeCharacterName
    }

    // The overlay's companions of the character, kept inside the window.
    StateBadge {
        id: stateBadge
        objectName: "overlayStatusPill"
        readonly property rect hit: page.characterHitRect
        compact: true
        stateName: page.companionState
        x: Math.max(Theme.spaceSm, Math.min(page.width - width - Theme.spaceSm, hit.x + hit.width + Theme.spaceSm))
        y: Math.max(Theme.spaceSm, hit.y + 0.02 * hit.height)
        z: 2
        visible: page.overlayMode && page.characterVisible
    }

    StatusPill {
        id: computerTaskStatus
        objectName: "computerTaskStatus"
        text: page.computerTaskPhaseLabel
        tone: "neutral"
        x: stateBadge.x
        y: stateBadge.y + stateBadge.height + Theme.spaceXs
        z: 2
        visible: page.overlayMode && page.characterVisible && page.computerTaskPhaseLabel !== ""
    }

    Rectangle {
        id: overlayPrompt
        objectName: "overlayPrompt"
        readonly property rect hit: page.characterHitRect
        readonly property alias promptText: promptLabel
        width: Math.min(Theme.home.promptMaxWidth,
                        Math.max(Theme.home.promptMinWidth, promptMetrics.advanceWidth + 2 * Theme.spaceLg))
        height: promptLabel.implicitHeight + 2 * Theme.home.promptVerticalPadding
        radius: height / 2
        color: Theme.surfaceRaised
        border.width: 1
        border.color: Theme.border
        x: Math.max(Theme.spaceSm, Math.min(page.width - width - Theme.spaceSm, hit.x + (hit.width - width) / 2))
        y: Math.max(Theme.spaceSm, Math.min(page.height - height - Theme.spaceSm, hit.y + 0.76 * hit.height))
        z: 2
        opacity: page.overlayMode && page.characterVisible && page.overlayPromptText !== "" ? 1 : 0
        visible: opacity > 0
        Behavior on opacity {
            NumberAnimation { duration: Theme.durationFast; easing.type: Theme.easingStandard }
        }

        TextMetrics {
            id: promptMetrics
            font: promptLabel.font
            text: page.overlayPromptText
        }

        Text {
            id: promptLabel
            x: Theme.spaceLg
            y: Theme.home.promptVerticalPadding
            width: parent.width - 2 * Theme.spaceLg
            text: page.overlayPromptText
            wrapMode: Text.Wrap
            maximumLineCount: 3
            elide: Text.ElideRight
            horizontalAlignment: Text.AlignHCenter
            font.family: Theme.fontFamily
            font.pixelSize: Theme.fontSizeBody
            font.weight: Theme.weightDemi
            color: Theme.ink
        }
    }

    HomeSplitDivider {
        id: splitDivider
        page: page
        z: 4
    }

    HomeLobby {
        id: lobby
        objectName: "homeLobby"
        anchors.fill: parent
        z: 2
        visible: !page.overlayMode && !page.splitLayout && !page.lobbyUiHidden
        controller: page.controller
        character: page.activeCharacter
        rewards: rewardsPanel
        page: page
        busy: page.historyDeletePending
        runtimeBusy: page.controller ? page.controller.runtimeBusy === true : false
        sessionActive: page.sessionActive
        online: page.companionOnline
        offline: !page.backendReachable
        onMessageRequested: {
            page.messageRequested();
            page.focusComposer();
        }
        onOverlayRequested: page.callRequested()
        onCompanionsRequested: page.companionsRequested()
        onWardrobeRequested: page.wardrobeRequested()
        onShopRequested: page.shopRequested()
    }

    HomeChatDock {
        id: chatDock
        page: page
        z: 2
    }
}
