import QtQuick
import QtQuick.Controls.Basic
import Nuvel.Desktop

// The program's one top-level window: the launcher (a framed window) or the overlay (a frameless, kept-above
// tool window that shows only the character). It decides which blocking flow the launcher shows, when the
// runtime starts and stops, where the overlay stands and how large it is, and the home layout of this run.
// The shell calls activateFromSecondInstance, focusOverlay, unlockOverlayInteraction, stopOverlay and
// requestQuit by name and reads overlayMode, overlayPositionLocked, the three hit members and
// overlayShownShapes.
ApplicationWindow {
    id: window

    required property var controller

    // Mode and what the layers read and write.
    property int routeIndex: 0
    property bool overlayMode: false
    property bool overlayPositionLocked: false
    property string overlayVoiceInputMode: "push_to_talk"
    readonly property bool overlayVisionEnabled: runtimeStatusModel ? runtimeStatusModel.visionEnabled === true
                                                                    : false
    readonly property string overlayVisionSource: runtimeStatusModel && runtimeStatusModel.visionSource
                                                  ? runtimeStatusModel.visionSource : "screen"
    property bool quitRequested: false
    property int launcherX: 0
    property int launcherY: 0
    property int launcherWidth: Theme.window.launcherWidth
    property int launcherHeight: Theme.window.launcherHeight
    property bool historyDeletePending: false
    property string historyDeleteCharacterId: ""
    readonly property var authModel: controller ? controller.auth : null
    readonly property var settingsModel: controller ? controller.settings : null
    readonly property var runtimeStatusModel: controller ? controller.runtimeStatus : null
    readonly property bool signedIn: authModel !== null && (authModel.state === "signed_in"
                                                            || authModel.state === "cached_offline")
    readonly property var activeCharacter: {
        const items = controller && controller.characters && controller.characters.items
                      ? controller.characters.items : [];
        const id = controller ? controller.activeCharacter : "";
        for (let i = 0; i < items.length; ++i) {
            if (items[i].id === id)
                return items[i];
        }
        if (items.length > 0)
            return items[0];
        return { id: "kessa", name: "Kessa" };
    }

    // The overlay's hit regions, in window coordinates: outside them the overlay lets input through.
    readonly property bool characterHittable: overlayMode && !overlayCharacterHidden
    readonly property rect characterHitRect: characterHittable ? launcherLayer.characterHitRect
                                                               : Qt.rect(0, 0, 0, 0)
    readonly property var characterHitItem: characterHittable ? launcherLayer.characterHitItem : null
    readonly property var controlHitRects: overlayLayer.item ? overlayLayer.item.hitRects : []
    // Everything the overlay shows but the character ({x, y, width, height, radius} each), which the shell
    // shapes the window to where no compositor blends its transparent pixels.
    readonly property var overlayShownShapes: overlayMode
                                              ? (overlayLayer.item ? overlayLayer.item.shownShapes : []).concat(
                                                    launcherLayer.overlayNoteShapes)
                                              : []

    // Frame timing of the mode switches.
    property string pendingRenderTransition: ""
    property double pendingRenderTransitionStartedAt: 0
    property double pendingRenderTransitionGeneration: 0
    property bool renderTransitionReady: false
    property bool firstLive2DFrameLogged: false

    // An error the toast could not show because the overlay or the onboarding covered it.
    property string pendingErrorMessage: ""
    readonly property bool toastCovered: overlayMode || layoutOnboardingVisible

    // Placement and scale of the overlay.
    readonly property int overlayBaseWidth: 744
    readonly property int overlayBaseHeight: 768
    readonly property real minimumOverlayScale: 0.7
    readonly property real maximumOverlayScale: 2.0
    property real overlayScale: 1
    property real overlayScalePreview: 1
    property bool overlayScalePreviewActive: false
    readonly property real effectiveOverlayScale: overlayScalePreviewActive ? overlayScalePreview : overlayScale
    property bool placementReady: false
    property bool applyingPlacement: false
    property bool overlayCharacterHidden: false
    property bool hiddenOverlayPositionStored: false
    property int hiddenOverlayX: 0
    property int hiddenOverlayY: 0
    property bool hiddenToastVisible: false
    // The screens the placement works with and the window's own; tests put screens of their own here.
    property var screenList: Application.screens
    property var currentScreen: window.screen

    // Start-up flow.
    readonly property var appUpdateModel: controller && controller.appUpdate ? controller.appUpdate : null
    readonly property string appUpdateState: appUpdateModel ? appUpdateModel.state : "current"
    // The update check has had its say: the program is current, the check could not be made, or the update
    // waits for later. The required files and the runtime go on from here.
    readonly property bool appUpdateSettled: ["current", "unavailable", "deferred"].indexOf(appUpdateState) >= 0
    readonly property bool appUpdateFlowVisible: !overlayMode && ["available", "downloading", "ready",
                                                                  "installing", "error"].indexOf(
                                                     appUpdateState) >= 0
    readonly property var contentModel: controller && controller.content ? controller.content : null
    readonly property string contentState: contentModel ? contentModel.state : "ready"
    readonly property bool contentFlowVisible: !overlayMode && !appUpdateFlowVisible && appUpdateState
                                               !== "checking" && ["checking", "required", "downloading",
                                                                  "error"].indexOf(contentState) >= 0
    readonly property bool layoutOnboardingVisible: signedIn && !overlayMode && !appUpdateFlowVisible
                                                    && !contentFlowVisible && settingsModel !== null
                                                    && settingsModel.revision > 0
                                                    && settingsModel.onboardingLayoutComplete === false

    // Runtime state and its start policy.
    readonly property string runtimeState: runtimeStatusModel && runtimeStatusModel.state
                                           ? runtimeStatusModel.state : "not_running"
    readonly property bool runtimeSessionActive: runtimeStatusModel ? runtimeStatusModel.sessionActive === true
                                                                    : false
    readonly property bool runtimeStarting: runtimeState === "starting"
                                            || (controller !== null && controller.runtimeBusy === true
                                                && controller.status === "Starting Nuvel")
    readonly property bool runtimeStopping: runtimeState === "stopping"
                                            || (controller !== null && controller.runtimeBusy === true
                                                && controller.status === "Stopping Nuvel")
    readonly property bool runtimeBusy: runtimeStarting || runtimeStopping
    property string previousRuntimeState: "not_running"
    property bool contentCheckStarted: false
    property bool startRuntimeAttempted: false
    property bool enterOverlayAfterRuntimeStart: false

    // Home layout of this run and the settings saves waiting for the settings domain.
    property string sessionLayoutMode: "companion_focus"
    property bool sessionLayoutInitialized: false
    property bool settingsSavePending: false
    property real splitRatioPending: NaN

    // Wallpaper chosen in the shop, shown once the inventory confirms it.
    property int selectedBackgroundId: 0
    property var activeBackground: null
    readonly property var shopModel: controller ? controller.shop : null
    readonly property var wallpaperCatalogState: ({
            available: shopModel ? shopModel.available : false,
            items: shopModel ? shopModel.items : [],
            owned: shopModel ? shopModel.owned : [],
            warning: shopModel ? shopModel.warning : ""
        })
    // Only the catalog's own origin is ever fetched, whatever the model holds, and only through the shop's
    // capped fetch: the picture through the image provider, the video into the file the ShopVideo holds.
    readonly property string activeBackgroundImageUrl: activeBackground && activeBackground.imageUrl
                                                       ? ShopMediaUrls.image(activeBackground.imageUrl) : ""
    readonly property string activeBackgroundVideoUrl: activeBackgroundClip.file.toString()

    width: Theme.window.launcherWidth
    height: Theme.window.launcherHeight
    visible: true
    minimumWidth: overlayMode ? Theme.window.overlayMinimumWidth : Theme.window.launcherMinimumWidth
    minimumHeight: overlayMode ? Theme.window.overlayMinimumHeight : Theme.window.launcherMinimumHeight
    title: overlayMode ? qsTr("Nuvel Character") : qsTr("Nuvel Launcher")
    color: overlayMode ? "transparent" : Theme.canvas
    flags: overlayMode ? (Qt.Tool | Qt.FramelessWindowHint | Qt.WindowStaysOnTopHint
                          | Qt.WindowDoesNotAcceptFocus) : Qt.Window
    font.family: Theme.fontFamily
    font.pixelSize: Theme.fontSizeBody
    palette.window: Theme.canvas
    palette.windowText: Theme.ink
    palette.base: Theme.surfaceSolid
    palette.text: Theme.ink
    palette.button: Theme.surfaceRaised
    palette.buttonText: Theme.ink
    palette.highlight: Theme.accent
    palette.highlightedText: Theme.textOnAccent

    Binding {
        target: Theme
        property: "appearanceMode"
        value: window.settingsModel && window.settingsModel.appearance ? window.settingsModel.appearance : "dark"
    }
    Binding {
        target: Theme
        property: "companionId"
        value: window.controller ? window.controller.activeCharacter : ""
    }

    // ---- Mode switch -------------------------------------------------------------------------------------

    function showOverlay(whileRuntimeStarts) {
        if (!signedIn)
            return;
        if (runtimeState !== "running" && whileRuntimeStarts !== true)
            return;
        if (overlayMode) {
            show();
            raise();
            return;
        }
        const launcherScreen = placement.screenForGeometry(x, y, width, height);
        const screenName = launcherScreen ? launcherScreen.name : "";
        overlayVoiceInputMode = settingsModel && settingsModel.micMode === "open_mic" ? "open_mic" : "push_to_talk";
        beginRenderTransition("launcher_to_overlay");
        launcherX = x;
        launcherY = y;
        launcherWidth = width;
        launcherHeight = height;
        routeIndex = 0;
        overlayMode = true;
        Qt.callLater(finishOverlayEntry, screenName);
    }

    function finishOverlayEntry(screenName) {
        if (!signedIn || !overlayMode)
            return;
        placement.restoreOverlayPlacement(screenName);
        show();
        raise();
        renderTransitionReady = true;
    }

    function showLauncher() {
        if (!overlayMode) {
            activateFromSecondInstance();
            return;
        }
        runPolicy.endOverlaySession();
        beginRenderTransition("overlay_to_launcher");
        closeOverlayMenu();
        hiddenToastVisible = false;
        hiddenToastTimer.stop();
        placementSave.stop();
        placement.persistOverlayPlacement();
        applyingPlacement = true;
        overlayMode = false;
        Qt.callLater(finishLauncherEntry);
    }

    function finishLauncherEntry() {
        showNormal();
        x = launcherX;
        y = launcherY;
        width = launcherWidth;
        height = launcherHeight;
        applyingPlacement = false;
        show();
        raise();
        requestActivate();
        renderTransitionReady = true;
    }

    function activateFromSecondInstance() {
        if (overlayMode) {
            showLauncher();
            return;
        }
        show();
        if (visibility === Window.Minimized)
            showNormal();
        raise();
        requestActivate();
    }

    function focusOverlay() {
        if (runtimeSessionActive)
            showOverlay();
    }

    function unlockOverlayInteraction() {
        overlayPositionLocked = false;
        focusOverlay();
    }

    function stopOverlay() {
        if (overlayMode)
            showLauncher();
        else
            runPolicy.endOverlaySession();
    }

    function openSettingsFromMenu() {
        routeIndex = 3;
        showLauncher();
    }

    function openLauncherControls() {
        launcherLayer.openCharacterControls();
    }

    function launcherControlsPosition() {
        return launcherLayer.characterControlsPosition();
    }

    function openOverlayMenuAt(localX, localY) {
        overlayLayer.page().openMenuAt(localX, localY);
    }

    function closeOverlayMenu() {
        if (overlayLayer.item)
            overlayLayer.item.closeMenu();
    }

    // ---- Quitting -----------------------------------------------------------------------------------------

    function requestQuit() {
        if (quitRequested)
            return;
        quitRequested = true;
        // The controller always reports its shutdown, but a shutdown that could not even start never does:
        // quitting must end the program either way, a little after the runtime's own stop limit.
        quitWatchdog.start();
        controller.shutdown();
    }

    function quitNow() {
        quitWatchdog.stop();
        Qt.quit();
    }

    onClosing: function (close) {
        if (quitRequested)
            return;
        close.accepted = false;
        if (overlayMode)
            stopOverlay();
        else
            requestQuit();
    }

    Timer {
        id: quitWatchdog
        objectName: "quitWatchdogTimer"
        interval: 11000
        onTriggered: window.quitNow()
    }


    // ---- Toasts and the controller's events -------------------------------------------------------------

    readonly property AppWindowEvents controllerEvents: AppWindowEvents {
        window: window
    }
    readonly property alias launcherLayerItem: launcherLayer

    onToastCoveredChanged: Qt.callLater(controllerEvents.showPendingError)

    // ---- Timers and activation ----------------------------------------------------------------------------

    Timer {
        objectName: "ttsPresentationTimer"
        interval: 33
        repeat: true
        running: window.controller !== null && window.controller.ttsStatus !== null
                 && (window.controller.ttsStatus.state === "loading"
                     || window.controller.ttsStatus.state === "playing")
        onTriggered: window.controller.refreshTts()
    }

    Timer {
        id: accountResourcesRefresh
        objectName: "accountResourcesRefreshTimer"
        interval: 120000
        repeat: true
        running: window.active && !window.overlayMode && window.authModel !== null
                 && window.authModel.state === "signed_in"
        onTriggered: window.controller.refreshAccountResources()
    }

    // While the launcher shows, it looks whether the backend is there every 30 seconds, and every 5 seconds
    // while it is out of reach, so that "Online" goes soon after the backend does and comes back soon after
    // it; the account resources' refresh is that look.
    Timer {
        objectName: "backendRecheckTimer"
        interval: window.authModel !== null && window.authModel.backendReachable === false ? 5000 : 30000
        repeat: true
        running: window.signedIn && !window.overlayMode && window.visible && window.authModel !== null
        onTriggered: window.controller.refreshAccountResources()
    }

    onActiveChanged: {
        if (!active)
            return;
        controller.refreshCharacterNames();
        if (!overlayMode && authModel && authModel.state === "signed_in")
            controller.refreshAccountResources();
    }

    // ---- Frame timing -------------------------------------------------------------------------------------

    function beginRenderTransition(label) {
        pendingRenderTransition = label;
        pendingRenderTransitionStartedAt = Date.now();
        pendingRenderTransitionGeneration = launcherLayer.renderedFrameGeneration;
        renderTransitionReady = false;
    }

    function checkPresentedFrame() {
        const generation = launcherLayer.renderedFrameGeneration;
        if (!firstLive2DFrameLogged && generation > 0) {
            firstLive2DFrameLogged = true;
            console.info("perf_live2d_first_presented_frame generation=" + generation);
        }
        if (renderTransitionReady && pendingRenderTransition !== ""
                && generation > pendingRenderTransitionGeneration) {
            const elapsed = Math.max(0, Date.now() - pendingRenderTransitionStartedAt);
            console.info("perf_live2d_transition label=" + pendingRenderTransition + " elapsedMs=" + elapsed
                         + " generation=" + generation);
            pendingRenderTransition = "";
            renderTransitionReady = false;
        }
    }

    onFrameSwapped: checkPresentedFrame()

    // ---- Overlay placement --------------------------------------------------------------------------------

    readonly property OverlayPlacement placement: OverlayPlacement {
        window: window
    }
    readonly property alias placementSaveTimer: placementSave
    readonly property alias hiddenToastTimeout: hiddenToastTimer

    onXChanged: placement.schedulePlacementSave()
    onYChanged: placement.schedulePlacementSave()
    onWidthChanged: placement.schedulePlacementSave()
    onHeightChanged: placement.schedulePlacementSave()

    Timer {
        id: placementSave
        objectName: "placementSaveTimer"
        interval: 250
        onTriggered: window.placement.persistOverlayPlacement()
    }

    Timer {
        id: hiddenToastTimer
        objectName: "hiddenToastTimer"
        interval: 5000
        onTriggered: window.hiddenToastVisible = false
    }

    // ---- Start-up flow and runtime policy -----------------------------------------------------------------

    readonly property AppRunPolicy runPolicy: AppRunPolicy {
        window: window
    }

    onSelectedBackgroundIdChanged: runPolicy.refreshSelectedBackground()
    onWallpaperCatalogStateChanged: Qt.callLater(runPolicy.refreshSelectedBackground)
    onSignedInChanged: {
        if (!signedIn) {
            selectedBackgroundId = 0;
            runPolicy.refreshSelectedBackground();
        }
    }

    Connections {
        target: window.authModel

        function onStateChanged() {
            const state = window.authModel.state;
            if (!window.signedIn) {
                window.routeIndex = 0;
                window.startRuntimeAttempted = false;
                window.enterOverlayAfterRuntimeStart = false;
                window.controllerEvents.clearHistoryDelete();
                if (window.overlayMode)
                    window.showLauncher();
                if (state === "verification_required")
                    window.controller.stopRuntime();
            }
            if (state === "signed_in")
                window.controller.refreshAccountResources();
            window.runPolicy.maybeStartRuntime();
        }
    }

    Connections {
        target: window.settingsModel

        function onRevisionChanged() {
            window.runPolicy.syncSessionLayout(false);
            window.runPolicy.maybeStartRuntime();
        }
    }

    Connections {
        target: window.appUpdateModel
        ignoreUnknownSignals: true

        function onStateChanged() {
            if (window.appUpdateSettled)
                window.runPolicy.startContentCheck();
            window.runPolicy.maybeStartRuntime();
        }
    }

    Connections {
        target: window.contentModel
        ignoreUnknownSignals: true

        function onStateChanged() {
            window.runPolicy.maybeStartRuntime();
        }
    }

    Connections {
        target: window.runtimeStatusModel

        function onStateChanged() {
            const wasRunning = window.previousRuntimeState === "running";
            const next = window.runtimeStatusModel.state ? window.runtimeStatusModel.state : "not_running";
            window.previousRuntimeState = next;
            if (!wasRunning && next === "running")
                Qt.callLater(window.runPolicy.enterOverlayOnceRunning);
        }

        // The runtime ended unexpectedly and was started again: what it was doing (a prompt, a reply) is
        // gone, so the user hears of it wherever they are.
        function onRestartCountChanged() {
            const message = qsTr("Nuvel stopped unexpectedly and was restarted.");
            if (window.overlayMode)
                overlayLayer.page().showNotice(message);
            else
                launcherLayer.showToast(message, "info");
        }

        function onSessionActiveChanged() {
            if (window.runtimeSessionActive && window.runtimeState === "running"
                    && window.enterOverlayAfterRuntimeStart) {
                window.showOverlay();
                window.enterOverlayAfterRuntimeStart = false;
            }
        }
    }

    // ---- Layers -------------------------------------------------------------------------------------------

    // The active background's video, fetched into a file of its own for the home page to play.
    ShopVideo {
        id: activeBackgroundClip
        objectName: "activeBackgroundVideoFile"
        address: window.activeBackground && window.activeBackground.videoUrl
                 ? ShopMediaUrls.trusted(window.activeBackground.videoUrl) : ""
    }

    LauncherLayer {
        id: launcherLayer
        objectName: "launcherLayer"
        anchors.fill: parent
        app: window
    }

    // Made when the overlay first shows, and kept: in launcher mode it shows nothing and takes nothing.
    LazyItem {
        id: overlayLayer
        anchors.fill: parent
        z: 20
        shown: window.overlayMode
        visible: true
        sourceComponent: Component {
            OverlayLayer {
                objectName: "overlayLayer"
                app: window
            }
        }
    }

    Component.onCompleted: {
        previousRuntimeState = runtimeState;
        controller.refresh();
        controller.refreshCharacterNames();
        controller.checkAppUpdate();
        if (appUpdateSettled)
            runPolicy.startContentCheck();
        runPolicy.syncSessionLayout(false);
        runPolicy.maybeStartRuntime();
    }
}
