import QtQuick
import QtQuick.Layouts
import Nuvel.Desktop

// The launcher's stack: the signed-in pages behind the sign-in page, the layout onboarding and the two
// blocking download screens, with the one global toast. In overlay mode only the home page's character
// shows. The window reads the home stage's hit members and frame generation through this layer.
Item {
    id: layer

    required property var app
    readonly property var controller: app.controller

    readonly property rect characterHitRect: homePage.characterHitRect
    readonly property var characterHitItem: homePage.characterHitItem
    readonly property real renderedFrameGeneration: homePage.renderedFrameGeneration
    readonly property bool characterControlsOpen: false

    function showToast(message, tone) {
        toast.show(message, tone ? tone : "error");
    }

    function loadMessages() {
        homePage.loadMessages();
    }

    function openCharacterControls() {
    }

    function closeCharacterControls() {
    }

    function characterControlsPosition() {
        return Qt.point(0, 0);
    }

    StackLayout {
        id: pages
        objectName: "launcherPages"
        anchors.fill: parent
        visible: layer.app.overlayMode || layer.app.signedIn
        currentIndex: layer.app.overlayMode ? 0 : layer.app.routeIndex

        HomePage {
            id: homePage
            controller: layer.controller
            overlayMode: layer.app.overlayMode
            overlayScale: layer.app.overlayScale
            characterVisible: !layer.app.overlayCharacterHidden
            layoutMode: layer.app.sessionLayoutMode
            historyDeletePending: layer.app.historyDeletePending
            backgroundImageUrl: layer.app.activeBackgroundImageUrl
            backgroundVideoUrl: layer.app.activeBackgroundVideoUrl
            onCallRequested: layer.app.launchOrFocus()
        }
        CharactersPage {
            controller: layer.controller
        }
        ShopPage {
            controller: layer.controller
            onBackgroundSelected: function (itemId) {
                layer.app.selectedBackgroundId = itemId;
            }
        }
        SettingsPage {
            controller: layer.controller
            onCloseRequested: layer.app.routeIndex = 0
        }
    }

    Loader {
        objectName: "signInLoader"
        anchors.fill: parent
        active: !layer.app.signedIn && !layer.app.overlayMode
        sourceComponent: SignInPage {
            controller: layer.controller
        }
    }

    Loader {
        objectName: "layoutOnboardingLoader"
        anchors.fill: parent
        active: layer.app.layoutOnboardingVisible
        sourceComponent: LayoutOnboardingPage {
            controller: layer.controller
            onCompleteRequested: function (layoutMode) {
                layer.app.completeLayoutOnboarding(layoutMode);
            }
            onSkipRequested: layer.app.completeLayoutOnboarding("companion_focus")
        }
    }

    BlockingDownloadShell {
        objectName: "appUpdateFlow"
        anchors.fill: parent
        visible: layer.app.appUpdateFlowVisible
        model: layer.app.appUpdateModel
        offerState: "available"
        onPrimaryRequested: layer.app.appUpdateState === "error" ? layer.controller.retryAppUpdate()
                                                                 : layer.controller.downloadAppUpdate()
        onDeferRequested: layer.controller.deferAppUpdate()
    }

    BlockingDownloadShell {
        objectName: "contentFlow"
        anchors.fill: parent
        visible: layer.app.contentFlowVisible
        model: layer.app.contentModel
        offerState: "required"
        onPrimaryRequested: layer.app.contentState === "error" ? layer.controller.retryContent()
                                                               : layer.controller.downloadContent()
        onDeferRequested: layer.controller.deferContent()
    }

    NuvelToast {
        id: toast
        objectName: "globalToast"
        visible: !layer.app.overlayMode
    }
}
