import QtQuick
import Nuvel.Desktop

// The application window as the root document builds it, over the controller and models joined as the root
// document joins them, for the first run against the test backend: sign-in, e-mail code, layout onboarding.
AppWindow {
    id: root

    controller: appController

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
}
