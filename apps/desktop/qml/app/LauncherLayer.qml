import QtQuick
import QtQuick.Layouts
import Nuvel.Desktop

// The launcher's stack, from the bottom: the backdrop, the route backdrop, the sign-in page, the signed-in
// shell (the four pages, the lobby chrome, the toast, the layout onboarding), the required-files screen and
// the application-update screen. In overlay mode only the signed-in shell shows, and in it only the home
// page, which then draws just the character; the window reads the home stage's hit members from here.
Item {
    id: layer

    required property var app
    readonly property var controller: app.controller

    readonly property alias homePageItem: homePage
    readonly property real renderedFrameGeneration: homePage.renderedFrameGeneration
    readonly property rect characterHitRect: homePage.characterHitRect
    readonly property var characterHitItem: homePage.characterHitItem
    readonly property var overlayNoteShapes: homePage.overlayNoteShapes
    readonly property bool focusHome: app.routeIndex === 0 && !homePage.splitLayout
    readonly property real homeControlScale: homePage.lobbyControlScale

    function showToast(message, tone) {
        globalToast.show(message, tone ? tone : "error");
    }

    function loadMessages() {
        homePage.conversation.loadMessages();
    }

    function openCharacterControls() {
        lobbyChrome.openCharacterControls();
    }

    function closeCharacterControls() {
        lobbyChrome.closeCharacterControls();
    }

    function characterControlsPosition() {
        return lobbyChrome.characterControlsPosition();
    }

    function settingsSplitRatio() {
        const ratio = layer.controller && layer.controller.settings ? layer.controller.settings.splitRatio : 0;
        return ratio && !isNaN(ratio) ? ratio : 0.52;
    }

    // The chat opens on the side the user last chose; only "split_chat_left" puts it on the left.
    function openChat() {
        app.sessionLayoutMode = app.runPolicy.effectivePersistedLayout() === "split_chat_left" ? "split_chat_left"
                                                                                      : "split_chat_right";
    }

    // A blocking screen holds the keyboard while it shows and swallows every key, and keeps it once it has
    // gone: the page it uncovers (the sign-in page, the layout onboarding) takes the keyboard back, or no
    // key would reach anything until the user clicked.
    readonly property bool blockingFlowVisible: app.appUpdateFlowVisible || app.contentFlowVisible
    onBlockingFlowVisibleChanged: {
        if (!blockingFlowVisible)
            Qt.callLater(focusUncoveredPage);
    }

    function focusUncoveredPage() {
        if (blockingFlowVisible || app.overlayMode)
            return;
        if (app.layoutOnboardingVisible)
            layoutOnboarding.forceActiveFocus();
        else if (!app.signedIn)
            signInPage.focusEntryField();
    }

    function showShop(wardrobe) {
        // The shop page resets its group when the mode changes, so the mode goes first.
        shopPage.wardrobeMode = wardrobe;
        if (!wardrobe)
            shopPage.selectedGroup = "Featured";
        app.routeIndex = 2;
    }

    BlockingDownloadShell {
        id: appUpdateShell
        objectName: "appUpdateShell"
        anchors.fill: parent
        z: 1100
        visible: layer.app.appUpdateFlowVisible
        model: layer.app.appUpdateModel
        state: layer.app.appUpdateState
        offerState: "available"
        promptObjectName: "appUpdatePromptCard"
        progressObjectName: "appUpdateProgressView"
        primaryObjectName: "appUpdatePrimaryButton"
        deferObjectName: "appUpdateDeferButton"
        progressBarObjectName: "appUpdateProgressBar"
        sizeObjectName: "appUpdateDownloadSize"
        progressAccessibleName: qsTr("Application update download progress")
        spinnerVisible: state === "installing" || state === "ready"
        showSize: true
        promptTitle: state === "error" ? qsTr("Update interrupted")
                                       : spinnerVisible ? qsTr("Installing Nuvel update")
                                                        : qsTr("Nuvel update available")
        promptMessage: spinnerVisible
                       ? qsTr("Nuvel will restart automatically when the update is installed.")
                       : qsTr("Version %1 is ready. Update now to get the latest fixes and features.").arg(
                             model ? model.availableVersion : "")
        progressTitle: qsTr("Downloading Nuvel update")
        primaryText: qsTr("Download and update")
        errorFallback: qsTr("The update could not be completed.")
        onDeferRequested: layer.controller.deferAppUpdate()
        onPrimaryRequested: {
            if (state === "error")
                layer.controller.retryAppUpdate();
            else
                layer.controller.downloadAppUpdate();
        }
    }

    BlockingDownloadShell {
        id: contentDownloadShell
        objectName: "contentDownloadShell"
        anchors.fill: parent
        z: 1000
        visible: layer.app.contentFlowVisible
        model: layer.app.contentModel
        state: layer.app.contentState
        offerState: "required"
        promptObjectName: "contentPromptCard"
        progressObjectName: "contentProgressView"
        primaryObjectName: "contentPrimaryButton"
        deferObjectName: "contentDeferButton"
        progressBarObjectName: "contentProgressBar"
        sizeObjectName: "contentDownloadSize"
        progressAccessibleName: qsTr("Required files download progress")
        spinnerVisible: state === "checking"
        showSize: true
        readonly property string statusText: model && model.statusMessage ? model.statusMessage : ""
        promptTitle: state === "checking" ? qsTr("Checking required files")
                                          : state === "error" ? qsTr("Download interrupted")
                                                              : qsTr("Download required files")
        promptMessage: state === "checking"
                       ? (statusText !== "" ? statusText : qsTr("Making sure Nuvel is ready for first use."))
                       : qsTr("Nuvel needs to download its speech model and character assets before first use.")
        progressTitle: statusText !== "" ? statusText : qsTr("Downloading required files")
        primaryText: qsTr("Download")
        errorFallback: qsTr("The required files could not be downloaded.")
        onDeferRequested: layer.controller.deferContent()
        onPrimaryRequested: {
            if (state === "error")
                layer.controller.retryContent();
            else
                layer.controller.downloadContent();
        }
    }

    Rectangle {
        objectName: "launcherBackdrop"
        anchors.fill: parent
        // Not drawn under a home page that covers the window: the window is drawn again for each frame of
        // the character, and on a software rasteriser a hidden full-window fill still costs its pixels.
        visible: !layer.app.overlayMode
                 && !(homePage.coversWindow && homePage.visible && homePage.opacity === 1)
        gradient: Gradient {
            GradientStop { position: 0; color: Theme.canvasTop }
            GradientStop { position: 0.5; color: Theme.canvasMid }
            GradientStop { position: 1; color: Theme.canvasBottom }
        }
    }

    Image {
        objectName: "routeBackdrop"
        anchors.fill: parent
        visible: !layer.app.overlayMode && layer.app.routeIndex !== 0
        source: "qrc:/artwork/home-background.png"
        fillMode: Image.PreserveAspectCrop
        asynchronous: true

        Rectangle {
            anchors.fill: parent
            color: Theme.collectionWash
        }
    }

    SignInPage {
        id: signInPage
        anchors.fill: parent
        visible: !layer.app.signedIn && !layer.app.overlayMode
        controller: layer.controller
    }

    Item {
        id: signedShell
        objectName: "signedShell"
        anchors.fill: parent
        visible: layer.app.signedIn

        StackLayout {
            id: pages
            objectName: "launcherPages"
            anchors.fill: parent
            anchors.topMargin: layer.app.routeIndex === 3 && !layer.app.overlayMode ? 72 : 0
            currentIndex: layer.app.routeIndex

            HomePage {
                id: homePage
                controller: layer.controller
                overlayMode: layer.app.overlayMode
                overlayScale: layer.app.overlayScale
                characterVisible: !layer.app.overlayCharacterHidden
                backgroundImageUrl: layer.app.activeBackgroundImageUrl
                backgroundVideoUrl: layer.app.activeBackgroundVideoUrl
                layoutMode: layer.app.sessionLayoutMode
                historyDeletePending: layer.app.historyDeletePending
                splitRatio: layer.settingsSplitRatio()
                opacity: layer.app.routeIndex === 0 ? 1 : 0
                Behavior on opacity {
                    NumberAnimation { duration: Theme.durationPage; easing.type: Theme.easingStandard }
                }
                onSplitRatioCommitted: function (ratio) {
                    layer.app.runPolicy.commitSplitRatio(ratio);
                }
                onMessageRequested: layer.openChat()
                onCloseChatRequested: layer.app.sessionLayoutMode = "companion_focus"
                onCallRequested: layer.app.runPolicy.launchOrFocus()
                onCompanionsRequested: layer.app.routeIndex = 1
                onWardrobeRequested: layer.showShop(true)
                onShopRequested: layer.showShop(false)
            }

            CharactersPage {
                id: charactersPage
                controller: layer.controller
                opacity: layer.app.routeIndex === 1 ? 1 : 0
                Behavior on opacity {
                    NumberAnimation { duration: Theme.durationPage; easing.type: Theme.easingStandard }
                }
                onMessageRequested: {
                    layer.app.routeIndex = 0;
                    homePage.messageRequested();
                    homePage.focusComposer();
                }
                onWardrobeRequested: layer.showShop(true)
            }

            ShopPage {
                id: shopPage
                objectName: "shopPage"
                controller: layer.controller
                opacity: layer.app.routeIndex === 2 ? 1 : 0
                Behavior on opacity {
                    NumberAnimation { duration: Theme.durationPage; easing.type: Theme.easingStandard }
                }
                onBackgroundSelected: function (itemId) {
                    layer.app.selectedBackgroundId = itemId;
                    layer.app.routeIndex = 0;
                    layer.app.sessionLayoutMode = "companion_focus";
                }
            }

            SettingsPage {
                id: settingsPage
                objectName: "settingsPage"
                controller: layer.controller
                opacity: layer.app.routeIndex === 3 ? 1 : 0
                Behavior on opacity {
                    NumberAnimation { duration: Theme.durationPage; easing.type: Theme.easingStandard }
                }
                onLayoutApplied: function (layoutMode) {
                    layer.app.sessionLayoutMode = layoutMode;
                    layer.app.sessionLayoutInitialized = true;
                }
                onCloseRequested: {
                    layer.app.routeIndex = 0;
                    layer.app.sessionLayoutMode = "companion_focus";
                }
                onAccountDeleted: signInPage.accountDeleted()
            }
        }

        LobbyChrome {
            id: lobbyChrome
            anchors.fill: parent
            launcher: layer
            app: layer.app
            homePage: homePage
            settingsPage: settingsPage
            shopPage: shopPage
        }

        NuvelToast {
            id: globalToast
            objectName: "globalToast"
            z: 10
            visible: !layer.app.overlayMode
            anchors.horizontalCenter: parent.horizontalCenter
            anchors.bottom: parent.bottom
            anchors.bottomMargin: Theme.spaceXxl
        }

        LayoutOnboardingPage {
            id: layoutOnboarding
            objectName: "layoutOnboardingPage"
            anchors.fill: parent
            z: 1200
            visible: layer.app.layoutOnboardingVisible
            enabled: visible
            controller: layer.controller
            onCompleteRequested: function (layoutMode) {
                layer.app.runPolicy.completeLayoutOnboarding(layoutMode);
            }
            onSkipRequested: layer.app.runPolicy.completeLayoutOnboarding("companion_focus")
        }
    }
}
