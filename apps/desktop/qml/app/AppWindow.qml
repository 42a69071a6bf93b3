import QtQuick
import QtQuick.Controls.Basic
import Nuvel.Desktop
import "../features/shop/ShopRules.js" as ShopRules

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
    property int launcherWidth: 1280
    property int launcherHeight: 820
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
    readonly property var controlHitRects: overlayLayer.hitRects
    // Everything the overlay shows but the character ({x, y, width, height, radius} each), which the shell
    // shapes the window to where no compositor blends its transparent pixels.
    readonly property var overlayShownShapes: overlayMode ? overlayLayer.shownShapes.concat(
                                                                launcherLayer.overlayNoteShapes) : []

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

    width: 1280
    height: 820
    visible: true
    minimumWidth: overlayMode ? 260 : 980
    minimumHeight: overlayMode ? 360 : 640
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
        const launcherScreen = screenForGeometry(x, y, width, height);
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
        restoreOverlayPlacement(screenName);
        show();
        raise();
        renderTransitionReady = true;
    }

    function showLauncher() {
        if (!overlayMode) {
            activateFromSecondInstance();
            return;
        }
        endOverlaySession();
        beginRenderTransition("overlay_to_launcher");
        overlayLayer.closeMenu();
        hiddenToastVisible = false;
        hiddenToastTimer.stop();
        placementSave.stop();
        persistOverlayPlacement();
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
            endOverlaySession();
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
        overlayLayer.openMenuAt(localX, localY);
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

    // ---- Toasts -------------------------------------------------------------------------------------------

    function reportError(message) {
        if (toastCovered) {
            pendingErrorMessage = message;
            return;
        }
        launcherLayer.showToast(message, "error");
    }

    function showPendingError() {
        if (toastCovered || pendingErrorMessage === "")
            return;
        const message = pendingErrorMessage;
        pendingErrorMessage = "";
        launcherLayer.showToast(message, "error");
    }

    onToastCoveredChanged: Qt.callLater(showPendingError)

    function clearHistoryDelete() {
        historyDeletePending = false;
        historyDeleteCharacterId = "";
    }

    // A deletion that the controller dropped (another chat command held the domain, or it was cancelled)
    // reports nothing; once the chat domain is idle without the outcome, the mark goes.
    function settleHistoryDelete() {
        if (historyDeletePending && controller && controller.chatBusy !== true)
            clearHistoryDelete();
    }

    Connections {
        target: window.controller

        function onShutdownReady() {
            window.quitNow();
        }

        function onActiveCharacterChanged() {
            launcherLayer.closeCharacterControls();
            if (window.settingsModel && window.settingsModel.rememberLayoutPerCharacter === true)
                window.syncSessionLayout(true);
        }

        function onStatusChanged() {
            if (!window.historyDeletePending || window.controller.status !== "History deleted")
                return;
            window.historyDeletePending = false;
            const items = window.controller.characters && window.controller.characters.items
                          ? window.controller.characters.items : [];
            let name = window.activeCharacter.name;
            for (let i = 0; i < items.length; ++i) {
                if (items[i].id === window.historyDeleteCharacterId) {
                    name = items[i].name;
                    break;
                }
            }
            launcherLayer.showToast(qsTr("History deleted for %1.").arg(name), "success");
            if (window.controller.activeCharacter !== window.historyDeleteCharacterId)
                launcherLayer.loadMessages();
            window.historyDeleteCharacterId = "";
        }

        function onChatFailed(message) {
            if (!window.historyDeletePending)
                return;
            window.clearHistoryDelete();
            launcherLayer.showToast(message, "error");
        }

        function onChatBusyChanged() {
            if (window.historyDeletePending && window.controller.chatBusy !== true)
                Qt.callLater(window.settleHistoryDelete);
        }

        function onSettingsBusyChanged() {
            if (window.controller.settingsBusy !== true)
                Qt.callLater(window.runPendingSettingsSave);
        }

        function onErrorMessageChanged() {
            const message = window.controller.errorMessage;
            if (message === "")
                return;
            const domain = window.controller.errorDomain;
            if (domain === "chat") {
                // A deletion that could not even start fails here without chatFailed.
                if (window.historyDeletePending && window.controller.chatBusy !== true)
                    window.clearHistoryDelete();
                return;
            }
            // Said once: the open wish dialog shows its own failure where the user looks.
            if (domain === "rewards" && launcherLayer.homePageItem.rewardsErrorShownInPlace)
                return;
            // A start that failed after the overlay opened leaves an overlay without a character: back to
            // the launcher, where the error shows.
            const failedStart = domain === "runtime" && window.controller.status === "Error"
                              && window.overlayMode && window.runtimeState !== "running";
            window.reportError(message);
            if (failedStart)
                window.showLauncher();
        }
    }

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

    function screenForName(name) {
        const screens = screenList || [];
        for (let i = 0; i < screens.length; ++i) {
            if (screens[i].name === name)
                return screens[i];
        }
        return fallbackScreen();
    }

    function fallbackScreen() {
        if (currentScreen)
            return currentScreen;
        const screens = screenList || [];
        return screens.length > 0 ? screens[0] : null;
    }

    function screenForGeometry(windowX, windowY, windowWidth, windowHeight) {
        const cx = windowX + windowWidth / 2;
        const cy = windowY + windowHeight / 2;
        const screens = screenList || [];
        for (let i = 0; i < screens.length; ++i) {
            const s = screens[i];
            if (s.virtualX <= cx && cx < s.virtualX + s.width && s.virtualY <= cy && cy < s.virtualY + s.height)
                return s;
        }
        return fallbackScreen();
    }

    function clampToScreen(targetScreen) {
        if (!targetScreen)
            return;
        width = Math.max(minimumWidth, Math.min(width, targetScreen.width));
        height = Math.max(minimumHeight, Math.min(height, targetScreen.height));
        x = Math.max(targetScreen.virtualX, Math.min(x, targetScreen.virtualX + targetScreen.width - width));
        y = Math.max(targetScreen.virtualY, Math.min(y, targetScreen.virtualY + targetScreen.height - height));
    }

    // Only a screen of the platform can hold the window; the screens of a test are places, not outputs.
    function moveToScreen(target) {
        const screens = Application.screens;
        for (let i = 0; i < screens.length; ++i) {
            if (screens[i] === target) {
                window.screen = target;
                return;
            }
        }
    }

    function placeAtDefaultSpot(target) {
        x = target.virtualX + target.width - width - 32;
        y = target.virtualY + Math.round((target.height - height) / 2);
    }

    function restoreOverlayPlacement(targetScreenName) {
        applyingPlacement = true;
        const stored = controller ? controller.overlayPlacement : null;
        if (stored && stored.schemaVersion === 1) {
            overlayScale = boundedOverlayScale(stored.characterScale ? stored.characterScale : 1);
            overlayScalePreview = overlayScale;
            const target = screenForName(targetScreenName);
            if (target)
                moveToScreen(target);
            width = Math.round(overlayBaseWidth * overlayScale);
            height = Math.round(overlayBaseHeight * overlayScale);
            if (target && stored.screenName !== target.name) {
                placeAtDefaultSpot(target);
            } else {
                const cx = stored.x + stored.width / 2;
                const cy = stored.y + stored.height / 2;
                x = Math.round(cx - width / 2);
                y = Math.round(cy - height / 2);
            }
            clampToScreen(target);
        } else {
            overlayScale = 1;
            overlayScalePreview = 1;
            const target = screenForName(targetScreenName);
            width = overlayBaseWidth;
            height = overlayBaseHeight;
            if (target) {
                placeAtDefaultSpot(target);
                clampToScreen(target);
            }
        }
        applyingPlacement = false;
        placementReady = true;
    }

    function persistOverlayPlacement() {
        if (!placementReady)
            return;
        const px = hiddenOverlayPositionStored ? hiddenOverlayX : x;
        const py = hiddenOverlayPositionStored ? hiddenOverlayY : y;
        const target = screenForGeometry(px, py, width, height);
        const ratio = target && target.devicePixelRatio > 0 ? target.devicePixelRatio : 1.0;
        controller.saveOverlayPlacement(Math.round(px), Math.round(py), Math.round(width), Math.round(height),
                                        overlayScale, target ? target.name : "", ratio);
    }

    function schedulePlacementSave() {
        if (overlayMode && placementReady && !applyingPlacement)
            placementSave.restart();
    }

    onXChanged: schedulePlacementSave()
    onYChanged: schedulePlacementSave()
    onWidthChanged: schedulePlacementSave()
    onHeightChanged: schedulePlacementSave()

    function boundedOverlayScale(scale) {
        return Math.round(Math.min(maximumOverlayScale, Math.max(minimumOverlayScale, scale)) * 100) / 100;
    }

    function previewOverlayScale(scale) {
        if (!overlayMode)
            return;
        overlayScalePreviewActive = true;
        overlayScalePreview = boundedOverlayScale(scale);
    }

    function beginOverlayScalePreview() {
        overlayScalePreview = overlayScale;
        overlayScalePreviewActive = true;
    }

    function commitOverlayScalePreview() {
        if (!overlayScalePreviewActive)
            return;
        const next = overlayScalePreview;
        overlayScalePreviewActive = false;
        applyOverlayScale(next);
    }

    function applyOverlayScale(scale) {
        if (!overlayMode)
            return;
        const next = boundedOverlayScale(scale);
        const target = screenForGeometry(x, y, width, height);
        const cx = x + width / 2;
        const cy = y + height / 2;
        overlayScale = next;
        overlayScalePreview = next;
        overlayScalePreviewActive = false;
        width = Math.round(overlayBaseWidth * next);
        height = Math.round(overlayBaseHeight * next);
        x = Math.round(cx - width / 2);
        y = Math.round(cy - height / 2);
        clampToScreen(target);
        schedulePlacementSave();
    }

    function setOverlayScale(scale) {
        applyOverlayScale(scale);
    }

    function resizeOverlay(scale) {
        setOverlayScale(overlayScale * scale);
    }

    function hideOverlayCharacter() {
        overlayLayer.closeMenu();
        placementSave.stop();
        persistOverlayPlacement();
        hiddenOverlayX = x;
        hiddenOverlayY = y;
        hiddenOverlayPositionStored = true;
        overlayCharacterHidden = true;
        hiddenToastVisible = true;
        hiddenToastTimer.restart();
        const target = screenForGeometry(x, y, width, height);
        if (target) {
            applyingPlacement = true;
            x = target.virtualX + target.width - width;
            y = target.virtualY + Math.round((target.height - height) / 2);
            applyingPlacement = false;
        }
    }

    function restoreOverlayCharacter() {
        if (hiddenOverlayPositionStored) {
            applyingPlacement = true;
            x = hiddenOverlayX;
            y = hiddenOverlayY;
            applyingPlacement = false;
            hiddenOverlayPositionStored = false;
        }
        overlayCharacterHidden = false;
        hiddenToastVisible = false;
        hiddenToastTimer.stop();
    }

    Timer {
        id: placementSave
        objectName: "placementSaveTimer"
        interval: 250
        onTriggered: window.persistOverlayPlacement()
    }

    Timer {
        id: hiddenToastTimer
        objectName: "hiddenToastTimer"
        interval: 5000
        onTriggered: window.hiddenToastVisible = false
    }

    // ---- Start-up flow and runtime policy -----------------------------------------------------------------

    function startContentCheck() {
        if (contentCheckStarted)
            return;
        contentCheckStarted = true;
        controller.checkContent();
    }

    function maybeStartRuntime() {
        if (startRuntimeAttempted || !signedIn || !settingsModel || settingsModel.revision === 0)
            return;
        if (settingsModel.onboardingLayoutComplete === false)
            return;
        if (!appUpdateSettled)
            return;
        if (contentState !== "ready" && contentState !== "deferred")
            return;
        startRuntimeAttempted = true;
        if (settingsModel.startOverlayOnOpen === true) {
            enterOverlayAfterRuntimeStart = true;
            controller.launchRuntime();
        } else {
            controller.prepareRuntime();
        }
    }

    function enterOverlayOnceRunning() {
        if (enterOverlayAfterRuntimeStart && runtimeState === "running")
            showOverlay();
        enterOverlayAfterRuntimeStart = false;
    }

    function launchOrFocus() {
        if (runtimeSessionActive) {
            focusOverlay();
            return;
        }
        // Any runtime operation in flight counts, whatever the controller's status text says by now (another
        // domain's command may have replaced it): the controller would drop the launch, and the overlay would
        // stand there without a session.
        if (runtimeBusy || controller.runtimeBusy === true)
            return;
        enterOverlayAfterRuntimeStart = true;
        showOverlay(true);
        controller.launchRuntime();
    }

    function endOverlaySession() {
        const entryPending = enterOverlayAfterRuntimeStart;
        enterOverlayAfterRuntimeStart = false;
        if ((overlayMode || runtimeSessionActive || runtimeStarting || entryPending) && !runtimeStopping)
            controller.stopRuntime();
    }

    function setGlobalPushToTalkActive(active) {
        if (overlayVoiceInputMode === "push_to_talk")
            controller.setGlobalPushToTalkActive(active);
    }

    function parseLayoutMap(value) {
        try {
            const parsed = JSON.parse(value === undefined || value === null || value === "" ? "{}" : value);
            if (parsed !== null && typeof parsed === "object" && !Array.isArray(parsed))
                return parsed;
        } catch (error) {
        }
        return {};
    }

    function effectivePersistedLayout() {
        const global = settingsModel && settingsModel.screenLayout ? settingsModel.screenLayout : "companion_focus";
        if (!settingsModel || settingsModel.rememberLayoutPerCharacter === false)
            return global;
        const entry = parseLayoutMap(settingsModel.layoutByCharacterJson)[controller.activeCharacter];
        return entry ? entry : global;
    }

    function syncSessionLayout(forceSelection) {
        if (!settingsModel || settingsModel.revision === 0)
            return;
        if (!sessionLayoutInitialized) {
            sessionLayoutMode = settingsModel.openWithSelectedLayout === false ? "companion_focus"
                                                                              : effectivePersistedLayout();
            sessionLayoutInitialized = true;
        } else if (forceSelection === true) {
            sessionLayoutMode = effectivePersistedLayout();
        }
    }

    function completeLayoutOnboarding(layoutMode) {
        const selected = layoutMode ? layoutMode : "companion_focus";
        const map = parseLayoutMap(settingsModel.layoutByCharacterJson);
        if (controller.activeCharacter !== "")
            map[controller.activeCharacter] = selected;
        settingsModel.screenLayout = selected;
        settingsModel.layoutByCharacterJson = JSON.stringify(map);
        settingsModel.rememberLayoutPerCharacter = true;
        settingsModel.openWithSelectedLayout = true;
        settingsModel.showCharacterControls = true;
        settingsModel.onboardingLayoutComplete = true;
        sessionLayoutMode = selected;
        sessionLayoutInitialized = true;
        requestSettingsSave();
    }

    function commitSplitRatio(ratio) {
        const bounded = Math.min(0.72, Math.max(0.28, ratio));
        settingsModel.splitRatio = bounded;
        if (controller.settingsBusy === true) {
            splitRatioPending = bounded;
            return;
        }
        controller.persistSplitRatio(bounded);
    }

    // The controller drops a settings command while another runs; these saves wait for it instead.
    function requestSettingsSave() {
        if (controller.settingsBusy === true) {
            settingsSavePending = true;
            return;
        }
        controller.saveSettings();
    }

    function runPendingSettingsSave() {
        if (!controller || controller.settingsBusy === true)
            return;
        if (settingsSavePending) {
            settingsSavePending = false;
            controller.saveSettings();
        } else if (!isNaN(splitRatioPending)) {
            const ratio = splitRatioPending;
            splitRatioPending = NaN;
            controller.persistSplitRatio(ratio);
        }
    }

    function refreshSelectedBackground() {
        if (!signedIn || selectedBackgroundId === 0) {
            activeBackground = null;
            return;
        }
        const shop = shopModel;
        if (!shop || !shop.available || (shop.warning && shop.warning !== "")) {
            if (!activeBackground || Number(activeBackground.id) !== selectedBackgroundId)
                activeBackground = null;
            return;
        }
        const found = ShopRules.ownedBackground(selectedBackgroundId, shop.items, shop.owned);
        activeBackground = found;
    }

    onSelectedBackgroundIdChanged: refreshSelectedBackground()
    onWallpaperCatalogStateChanged: Qt.callLater(refreshSelectedBackground)
    onSignedInChanged: {
        if (!signedIn) {
            selectedBackgroundId = 0;
            refreshSelectedBackground();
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
                window.clearHistoryDelete();
                if (window.overlayMode)
                    window.showLauncher();
                if (state === "verification_required")
                    window.controller.stopRuntime();
            }
            if (state === "signed_in")
                window.controller.refreshAccountResources();
            window.maybeStartRuntime();
        }
    }

    Connections {
        target: window.settingsModel

        function onRevisionChanged() {
            window.syncSessionLayout(false);
            window.maybeStartRuntime();
        }
    }

    Connections {
        target: window.appUpdateModel
        ignoreUnknownSignals: true

        function onStateChanged() {
            if (window.appUpdateSettled)
                window.startContentCheck();
            window.maybeStartRuntime();
        }
    }

    Connections {
        target: window.contentModel
        ignoreUnknownSignals: true

        function onStateChanged() {
            window.maybeStartRuntime();
        }
    }

    Connections {
        target: window.runtimeStatusModel

        function onStateChanged() {
            const wasRunning = window.previousRuntimeState === "running";
            const next = window.runtimeStatusModel.state ? window.runtimeStatusModel.state : "not_running";
            window.previousRuntimeState = next;
            if (!wasRunning && next === "running")
                Qt.callLater(window.enterOverlayOnceRunning);
        }

        // The runtime ended unexpectedly and was started again: what it was doing (a prompt, a reply) is
        // gone, so the user hears of it wherever they are.
        function onRestartCountChanged() {
            const message = qsTr("Nuvel stopped unexpectedly and was restarted.");
            if (window.overlayMode)
                overlayLayer.showNotice(message);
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

    OverlayLayer {
        id: overlayLayer
        objectName: "overlayLayer"
        anchors.fill: parent
        z: 20
        app: window
    }

    Component.onCompleted: {
        previousRuntimeState = runtimeState;
        controller.refresh();
        controller.refreshCharacterNames();
        controller.checkAppUpdate();
        if (appUpdateSettled)
            startContentCheck();
        syncSessionLayout(false);
        maybeStartRuntime();
    }
}
