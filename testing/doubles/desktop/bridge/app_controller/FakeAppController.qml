import QtQml
import Nuvel.Desktop

// The application controller as the QML documents see it: the product's own models, the properties and
// signals the documents read, and commands that only record their call (name and arguments, in `calls`).
// A test plays the controller's side by writing the models and properties and emitting the signals.
// qml_types_test.cpp holds its properties, commands and signals to the real controller's.
QtObject {
    id: fake

    property string status: "Ready"
    property string errorMessage: ""
    property string errorDomain: ""
    property string activeCharacter: ""
    property bool authBusy: false
    property bool runtimeBusy: false
    property bool chatBusy: false
    property bool settingsBusy: false
    property bool diagnosticsBusy: false
    property bool shopBusy: false
    property bool rewardsBusy: false
    property real mouthOpen: 0
    property real mouthForm: 0

    property AuthModel auth: AuthModel {}
    property SettingsModel settings: SettingsModel {}
    property CharactersModel characters: CharactersModel {}
    property ShopModel shop: ShopModel {}
    property RewardsModel rewards: RewardsModel {}
    property ContentModel content: ContentModel {}
    property AppUpdateModel appUpdate: AppUpdateModel {}
    property RuntimeStatusModel runtimeStatus: RuntimeStatusModel {}
    property TtsStatusModel ttsStatus: TtsStatusModel {}
    property ChatModel chat: ChatModel {}
    property DiagnosticsModel diagnostics: DiagnosticsModel {}
    property CharacterStateModel characterState: CharacterStateModel {}
    property OverlayPlacementModel overlayPlacement: OverlayPlacementModel {}

    property var calls: []

    signal shutdownReady
    signal chatResponseReady
    signal chatFailed(string message)

    function record(name, args) {
        const next = calls.slice();
        next.push({ name: name, args: Array.prototype.slice.call(args) });
        calls = next;
    }
    function callsOf(name) {
        return calls.filter(function (call) { return call.name === name; });
    }
    function countOf(name) {
        return callsOf(name).length;
    }
    function clearCalls() {
        calls = [];
    }
    // A command failure as the controller reports it: the status, then the domain, then the text.
    function fail(domain, message) {
        status = "Error";
        errorDomain = domain;
        errorMessage = message;
    }

    function refresh() { record("refresh", arguments); }
    function refreshCharacterNames() { record("refreshCharacterNames", arguments); }
    function checkAppUpdate() { record("checkAppUpdate", arguments); }
    function downloadAppUpdate() { record("downloadAppUpdate", arguments); }
    function retryAppUpdate() { record("retryAppUpdate", arguments); }
    function deferAppUpdate() { record("deferAppUpdate", arguments); }
    function checkContent() { record("checkContent", arguments); }
    function downloadContent() { record("downloadContent", arguments); }
    function retryContent() { record("retryContent", arguments); }
    function deferContent() { record("deferContent", arguments); }
    function refreshTts() { record("refreshTts", arguments); }
    function refreshAccountResources() { record("refreshAccountResources", arguments); }
    function shutdown() { record("shutdown", arguments); }
    function launchRuntime() { record("launchRuntime", arguments); }
    function prepareRuntime() { record("prepareRuntime", arguments); }
    function stopRuntime() { record("stopRuntime", arguments); }
    function setGlobalPushToTalkActive(active) { record("setGlobalPushToTalkActive", arguments); }
    function setRuntimeVoiceInputMode(mode) { record("setRuntimeVoiceInputMode", arguments); return true; }
    function setRuntimeVisionEnabled(enabled) { record("setRuntimeVisionEnabled", arguments); return true; }
    function saveSettings() { record("saveSettings", arguments); }
    function persistSplitRatio(ratio) { record("persistSplitRatio", arguments); }
    function recordOpenMicConsent() { record("recordOpenMicConsent", arguments); }
    function saveOverlayPlacement(x, y, width, height, scale, screenName, ratio) {
        record("saveOverlayPlacement", arguments);
    }
    function loadHistory(character, backendBaseUrl, accountKey, limit) { record("loadHistory", arguments); }
    function deleteHistory(character, backendBaseUrl, accountKey) { record("deleteHistory", arguments); }
    function loadSettingsExtras() { record("loadSettingsExtras", arguments); }
    function selectCharacter(characterId) { record("selectCharacter", arguments); }
    function refreshShop() { record("refreshShop", arguments); }
    function buyShopItem(itemId, character) { record("buyShopItem", arguments); }
    function buyShopBundle(bundleId, character) { record("buyShopBundle", arguments); }
    function signIn(email, password) { record("signIn", arguments); }
    function createAccount(email, password, name, birthDate) { record("createAccount", arguments); }
    function requestEmailVerification(challengeId) { record("requestEmailVerification", arguments); }
    function confirmEmailVerification(challengeId, code) { record("confirmEmailVerification", arguments); }
    function signOut() { record("signOut", arguments); }
    function deleteAccount() { record("deleteAccount", arguments); }
    function removeSpeechModel() { record("removeSpeechModel", arguments); }
    function refreshDiagnostics() { record("refreshDiagnostics", arguments); }
    function exportDiagnostics() { record("exportDiagnostics", arguments); }
    function openLogsFolder() { record("openLogsFolder", arguments); }
    function refreshRewards() { record("refreshRewards", arguments); }
    function spinWish() { record("spinWish", arguments); }
    function claimDailyReward(day) { record("claimDailyReward", arguments); }
    function sendMessage(message, character, language, tts, backendBaseUrl, accountKey) {
        record("sendMessage", arguments);
    }
    function cancelAuthOperation() { record("cancelAuthOperation", arguments); }
    function cancelChatOperation() { record("cancelChatOperation", arguments); }
    function playTts(ttsUrl) { record("playTts", arguments); }
    function stopTts() { record("stopTts", arguments); }
    function setLauncherMicActive(active) { record("setLauncherMicActive", arguments); }
}
