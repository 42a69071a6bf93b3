import QtQuick
import QtQuick.Controls.Basic
import Nuvel.Desktop

// What the window does on the controller's signals (the shutdown, a change of companion, the history's
// deletion and its outcome, a settings command ending, an error) and the error toasts it shows, held back
// while the overlay or the onboarding covers the toast. The window holds the state; these are its steps.
QtObject {
    required property ApplicationWindow window

    function reportError(message) {
        if (window.toastCovered) {
            window.pendingErrorMessage = message;
            return;
        }
        window.launcherLayerItem.showToast(message, "error");
    }

    function showPendingError() {
        if (window.toastCovered || window.pendingErrorMessage === "")
            return;
        const message = window.pendingErrorMessage;
        window.pendingErrorMessage = "";
        window.launcherLayerItem.showToast(message, "error");
    }

    function clearHistoryDelete() {
        window.historyDeletePending = false;
        window.historyDeleteCharacterId = "";
    }

    // A deletion that the controller dropped (another chat command held the domain, or it was cancelled)
    // reports nothing; once the chat domain is idle without the outcome, the mark goes.
    function settleHistoryDelete() {
        if (window.historyDeletePending && window.controller && window.controller.chatBusy !== true)
            clearHistoryDelete();
    }

    readonly property Connections controllerConnections: Connections {
        target: window.controller

        function onShutdownReady() {
            window.quitNow();
        }

        function onActiveCharacterChanged() {
            window.launcherLayerItem.closeCharacterControls();
            if (window.settingsModel && window.settingsModel.rememberLayoutPerCharacter === true)
                window.runPolicy.syncSessionLayout(true);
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
            window.launcherLayerItem.showToast(qsTr("History deleted for %1.").arg(name), "success");
            if (window.controller.activeCharacter !== window.historyDeleteCharacterId)
                window.launcherLayerItem.loadMessages();
            window.historyDeleteCharacterId = "";
        }

        function onChatFailed(message) {
            if (!window.historyDeletePending)
                return;
            clearHistoryDelete();
            window.launcherLayerItem.showToast(message, "error");
        }

        function onChatBusyChanged() {
            if (window.historyDeletePending && window.controller.chatBusy !== true)
                Qt.callLater(settleHistoryDelete);
        }

        function onSettingsBusyChanged() {
            if (window.controller.settingsBusy !== true)
                Qt.callLater(window.runPolicy.runPendingSettingsSave);
        }

        function onErrorMessageChanged() {
            const message = window.controller.errorMessage;
            if (message === "")
                return;
            const domain = window.controller.errorDomain;
            if (domain === "chat") {
                // A deletion that could not even start fails here without chatFailed.
                if (window.historyDeletePending && window.controller.chatBusy !== true)
                    clearHistoryDelete();
                return;
            }
            // Said once: the open wish dialog shows its own failure where the user looks.
            if (domain === "rewards" && window.launcherLayerItem.homePageItem.rewardsErrorShownInPlace)
                return;
            // A start that failed after the overlay opened leaves an overlay without a character: back to
            // the launcher, where the error shows.
            const failedStart = domain === "runtime" && window.controller.status === "Error"
                              && window.overlayMode && window.runtimeState !== "running";
            reportError(message);
            if (failedStart)
                window.showLauncher();
        }
    }
}
