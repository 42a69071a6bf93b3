import QtQml
import Nuvel.Desktop

// The models and the one controller that fills them, joined: what the root document holds beside its
// window, and what the tests that drive the real controller build the same way.
QtObject {
    readonly property AppController controller: appController

    property list<QtObject> parts: [
        AuthModel { id: authModel },
        SettingsModel { id: settingsModel },
        CharactersModel { id: charactersModel },
        ShopModel { id: shopModel },
        RewardsModel { id: rewardsModel },
        ContentModel { id: contentModel },
        AppUpdateModel { id: appUpdateModel },
        RuntimeStatusModel { id: runtimeStatusModel },
        TtsStatusModel { id: ttsStatusModel },
        ChatModel { id: chatModel },
        DiagnosticsModel { id: diagnosticsModel },
        CharacterStateModel { id: characterStateModel },
        OverlayPlacementModel { id: overlayPlacementModel },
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
    ]
}
