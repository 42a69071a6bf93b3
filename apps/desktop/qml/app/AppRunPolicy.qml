import QtQuick
import QtQuick.Controls.Basic
import Nuvel.Desktop
import "../features/shop/ShopRules.js" as ShopRules

// The window's start-up flow and the runtime's start policy, the home layout of this run with the settings
// saves that wait for the settings domain, and the wallpaper the inventory confirms. The window holds the
// state; these are its steps.
QtObject {
    required property ApplicationWindow window

    function startContentCheck() {
        if (window.contentCheckStarted)
            return;
        window.contentCheckStarted = true;
        window.controller.checkContent();
    }

    function maybeStartRuntime() {
        if (window.startRuntimeAttempted || !window.signedIn || !window.settingsModel
                || window.settingsModel.revision === 0)
            return;
        if (window.settingsModel.onboardingLayoutComplete === false)
            return;
        if (!window.appUpdateSettled)
            return;
        if (window.contentState !== "ready" && window.contentState !== "deferred")
            return;
        window.startRuntimeAttempted = true;
        if (window.settingsModel.startOverlayOnOpen === true) {
            window.enterOverlayAfterRuntimeStart = true;
            window.controller.launchRuntime();
        } else {
            window.controller.prepareRuntime();
        }
    }

    function enterOverlayOnceRunning() {
        if (window.enterOverlayAfterRuntimeStart && window.runtimeState === "running")
            window.showOverlay();
        window.enterOverlayAfterRuntimeStart = false;
    }

    function launchOrFocus() {
        if (window.runtimeSessionActive) {
            window.focusOverlay();
            return;
        }
        // Any runtime operation in flight counts, whatever the controller's status text says by now (another
        // domain's command may have replaced it): the controller would drop the launch, and the overlay would
        // stand there without a session.
        if (window.runtimeBusy || window.controller.runtimeBusy === true)
            return;
        window.enterOverlayAfterRuntimeStart = true;
        window.showOverlay(true);
        window.controller.launchRuntime();
    }

    function endOverlaySession() {
        const entryPending = window.enterOverlayAfterRuntimeStart;
        window.enterOverlayAfterRuntimeStart = false;
        if ((window.overlayMode || window.runtimeSessionActive || window.runtimeStarting || entryPending)
                && !window.runtimeStopping)
            window.controller.stopRuntime();
    }

    function setGlobalPushToTalkActive(active) {
        if (window.overlayVoiceInputMode === "push_to_talk")
            window.controller.setGlobalPushToTalkActive(active);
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
        const settings = window.settingsModel;
        const global = settings && settings.screenLayout ? settings.screenLayout : "companion_focus";
        if (!window.settingsModel || window.settingsModel.rememberLayoutPerCharacter === false)
            return global;
        const entry = parseLayoutMap(window.settingsModel.layoutByCharacterJson)[window.controller.activeCharacter];
        return entry ? entry : global;
    }

    function syncSessionLayout(forceSelection) {
        if (!window.settingsModel || window.settingsModel.revision === 0)
            return;
        if (!window.sessionLayoutInitialized) {
            window.sessionLayoutMode = window.settingsModel.openWithSelectedLayout === false ? "companion_focus"
                                                                              : effectivePersistedLayout();
            window.sessionLayoutInitialized = true;
        } else if (forceSelection === true) {
            window.sessionLayoutMode = effectivePersistedLayout();
        }
    }

    function completeLayoutOnboarding(layoutMode) {
        const selected = layoutMode ? layoutMode : "companion_focus";
        const map = parseLayoutMap(window.settingsModel.layoutByCharacterJson);
        if (window.controller.activeCharacter !== "")
            map[window.controller.activeCharacter] = selected;
        window.settingsModel.screenLayout = selected;
        window.settingsModel.layoutByCharacterJson = JSON.stringify(map);
        window.settingsModel.rememberLayoutPerCharacter = true;
        window.settingsModel.openWithSelectedLayout = true;
        window.settingsModel.showCharacterControls = true;
        window.settingsModel.onboardingLayoutComplete = true;
        window.sessionLayoutMode = selected;
        window.sessionLayoutInitialized = true;
        requestSettingsSave();
    }

    function commitSplitRatio(ratio) {
        const bounded = Math.min(0.72, Math.max(0.28, ratio));
        window.settingsModel.splitRatio = bounded;
        if (window.controller.settingsBusy === true) {
            window.splitRatioPending = bounded;
            return;
        }
        window.controller.persistSplitRatio(bounded);
    }

    // The controller drops a settings command while another runs; these saves wait for it instead.
    function requestSettingsSave() {
        if (window.controller.settingsBusy === true) {
            window.settingsSavePending = true;
            return;
        }
        window.controller.saveSettings();
    }

    function runPendingSettingsSave() {
        if (!window.controller || window.controller.settingsBusy === true)
            return;
        if (window.settingsSavePending) {
            window.settingsSavePending = false;
            window.controller.saveSettings();
        } else if (!isNaN(window.splitRatioPending)) {
            const ratio = window.splitRatioPending;
            window.splitRatioPending = NaN;
            window.controller.persistSplitRatio(ratio);
        }
    }

    function refreshSelectedBackground() {
        if (!window.signedIn || window.selectedBackgroundId === 0) {
            window.activeBackground = null;
            return;
        }
        const shop = window.shopModel;
        if (!shop || !shop.available || (shop.warning && shop.warning !== "")) {
            if (!window.activeBackground || Number(window.activeBackground.id) !== window.selectedBackgroundId)
                window.activeBackground = null;
            return;
        }
        const found = ShopRules.ownedBackground(window.selectedBackgroundId, shop.items, shop.owned);
        window.activeBackground = found;
    }
}
