import QtQuick
import Nuvel.Desktop

// The models and the one controller, created and joined as the root document does, without its window.
Item {
    id: root

    property alias controller: appController
    property alias authModel: authModel

    AuthModel { id: authModel }
    SettingsModel { id: settingsModel }
    CharactersModel { id: charactersModel }
    ShopModel { id: shopModel }
    RewardsModel { id: rewardsModel }
    ContentModel { id: contentModel }
    AppUpdateModel { id: appUpdateModel }
    RuntimeStatusModel { id: runtimeStatusModel }
    TtsStatusModel { id: ttsStatusModel }
    ChatModel { id: chatModel }
    DiagnosticsModel { id: diagnosticsModel }
    CharacterStateModel { id: characterStateModel }
    OverlayPlacementModel { id: overlayPlacementModel }

    AppController {
        id: appController
        auth: authModel
        settings: settingsModel
        characters: charactersModel
        shop: shopModel
        rewards: rewardsModel
        content: contentModel
        appUpdate: appUpdateModel
        runtimeStatus: runtimeStatusModel
        ttsStatus: ttsStatusModel
        chat: chatModel
        diagnostics: diagnosticsModel
        characterState: characterStateModel
        overlayPlacement: overlayPlacementModel
    }

    // The page's calls, as QML makes them.
    function signIn(email, password) { appController.signIn(email, password); }
    function cancelSignIn() { appController.cancelAuthOperation(); }
}
