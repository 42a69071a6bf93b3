import QtQuick
import Nuvel.Desktop

// The sign-in and settings pages in a real window over the controller and models as the root document
// joins them, for the account flows against the test backend. The sign-in page reads the harness's clock,
// which the test moves.
Window {
    id: root

    property alias controller: appController
    property double now: 1.7e12
    readonly property bool signedIn: authModel.state === "signed_in" || authModel.state === "cached_offline"

    width: 1280
    height: 820
    visible: true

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

    SignInPage {
        anchors.fill: parent
        visible: !root.signedIn
        controller: appController
        clock: function () { return root.now; }
    }

    SettingsPage {
        anchors.fill: parent
        visible: root.signedIn
        controller: appController
    }
}
