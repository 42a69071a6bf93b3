import QtQuick
import QtQuick.Layouts
import Nuvel.Desktop

// The launcher's stack, from the bottom: the backdrop, the route backdrop, the sign-in page, the signed-in
// shell (the four pages, the lobby chrome, the toast, the layout onboarding), the required-files screen and
// the application-update screen. The sign-in page, the layout onboarding, the pages other than home and the
// two blocking screens are made when first shown (LazyItem); the blocking screens are let go again when they
// hide. In overlay mode only the signed-in shell shows, and in it only the home page, which then draws just
// the character; the window reads the home stage's hit members from here.
Item {
    // Not "layer": inside the pages made later (their own components) that name is each page's own layer.
    id: root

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
        const ratio = root.controller && root.controller.settings ? root.controller.settings.splitRatio : 0;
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
            layoutOnboarding.page().forceActiveFocus();
        else if (!app.signedIn)
            signInPage.page().focusEntryField();
    }

    function showShop(wardrobe, group) {
        // The shop page resets its group when the mode changes, so the mode goes first.
        const shop = shopPage.page();
        shop.wardrobeMode = wardrobe;
        if (group)
            shop.selectedGroup = group;
        else if (!wardrobe)
            shop.selectedGroup = "Featured";
        app.routeIndex = 2;
    }

    function openSettings(category) {
        settingsPage.page().selectCategory(category);
        app.routeIndex = 3;
    }

    // The settings page asks before it drops unsaved edits; a page never made has none.
    function closeSettings() {
        if (settingsPage.item)
            settingsPage.item.requestClose();
        else
            app.routeIndex = 0;
    }

    LazyItem {
        id: appUpdateShell
        objectName: "appUpdateShell"
        anchors.fill: parent
        z: 1100
        shown: root.app.appUpdateFlowVisible
        keptWhenHidden: false
        focus: shown
        sourceComponent: Component {
            BlockingDownloadShell {
                model: root.app.appUpdateModel
                state: root.app.appUpdateState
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
                onDeferRequested: root.controller.deferAppUpdate()
                onPrimaryRequested: {
                    if (state === "error")
                        root.controller.retryAppUpdate();
                    else
                        root.controller.downloadAppUpdate();
                }
            }
        }
    }

    LazyItem {
        id: contentDownloadShell
        objectName: "contentDownloadShell"
        anchors.fill: parent
        z: 1000
        shown: root.app.contentFlowVisible
        keptWhenHidden: false
        focus: shown
        sourceComponent: Component {
            BlockingDownloadShell {
                model: root.app.contentModel
                state: root.app.contentState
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
                onDeferRequested: root.controller.deferContent()
                onPrimaryRequested: {
                    if (state === "error")
                        root.controller.retryContent();
                    else
                        root.controller.downloadContent();
                }
            }
        }
    }

    Rectangle {
        objectName: "launcherBackdrop"
        anchors.fill: parent
        // Not drawn under a home page that covers the window: the window is drawn again for each frame of
        // the character, and on a software rasteriser a hidden full-window fill still costs its pixels.
        visible: !root.app.overlayMode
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
        visible: !root.app.overlayMode && root.app.routeIndex !== 0
        // Loaded only while it shows: the home page draws its own backdrop, and a picture decoded for a
        // hidden item stays in memory all the same.
        source: visible ? "qrc:/artwork/home-background.png" : ""
        fillMode: Image.PreserveAspectCrop
        asynchronous: true

        Rectangle {
            anchors.fill: parent
            color: Theme.collectionWash
        }
    }

    LazyItem {
        id: signInPage
        anchors.fill: parent
        shown: !root.app.signedIn && !root.app.overlayMode
        sourceComponent: Component {
            SignInPage {
                controller: root.controller
            }
        }
    }

    Item {
        id: signedShell
        objectName: "signedShell"
        anchors.fill: parent
        visible: root.app.signedIn

        StackLayout {
            id: pages
            objectName: "launcherPages"
            anchors.fill: parent
            anchors.topMargin: root.app.routeIndex === 3 && !root.app.overlayMode ? 72 : 0
            currentIndex: root.app.routeIndex

            HomePage {
                id: homePage
                controller: root.controller
                overlayMode: root.app.overlayMode
                overlayScale: root.app.overlayScale
                characterVisible: !root.app.overlayCharacterHidden
                backgroundImageUrl: root.app.activeBackgroundImageUrl
                backgroundVideoUrl: root.app.activeBackgroundVideoUrl
                layoutMode: root.app.sessionLayoutMode
                historyDeletePending: root.app.historyDeletePending
                splitRatio: root.settingsSplitRatio()
                nativeCharacterWanted: root.focusHome && !root.blockingFlowVisible && !layoutOnboarding.visible
                characterObstacles: globalToast.showing ? [globalToast] : []
                characterGuests: lobbyChrome.characterGuests
                opacity: root.app.routeIndex === 0 ? 1 : 0
                Behavior on opacity {
                    NumberAnimation { duration: Theme.durationPage; easing.type: Theme.easingStandard }
                }
                onSplitRatioCommitted: function (ratio) {
                    root.app.runPolicy.commitSplitRatio(ratio);
                }
                onMessageRequested: root.openChat()
                onCloseChatRequested: root.app.sessionLayoutMode = "companion_focus"
                onCallRequested: root.app.runPolicy.launchOrFocus()
                onCompanionsRequested: root.app.routeIndex = 1
                onWardrobeRequested: root.showShop(true)
                onShopRequested: root.showShop(false)
            }

            // The other pages are made when first shown; what sets one up before it shows (showShop,
            // openSettings) makes it first.
            LazyPage {
                id: charactersPage
                pageIndex: 1
                routeIndex: root.app.routeIndex
                sourceComponent: Component {
                    CharactersPage {
                        controller: root.controller
                        onMessageRequested: {
                            root.app.routeIndex = 0;
                            homePage.messageRequested();
                            homePage.focusComposer();
                        }
                        onWardrobeRequested: root.showShop(true)
                    }
                }
            }

            LazyPage {
                id: shopPage
                pageIndex: 2
                routeIndex: root.app.routeIndex
                sourceComponent: Component {
                    ShopPage {
                        controller: root.controller
                        onBackgroundSelected: function (itemId) {
                            root.app.selectedBackgroundId = itemId;
                            root.app.routeIndex = 0;
                            root.app.sessionLayoutMode = "companion_focus";
                        }
                    }
                }
            }

            LazyPage {
                id: settingsPage
                pageIndex: 3
                routeIndex: root.app.routeIndex
                sourceComponent: Component {
                    SettingsPage {
                        controller: root.controller
                        onLayoutApplied: function (layoutMode) {
                            root.app.sessionLayoutMode = layoutMode;
                            root.app.sessionLayoutInitialized = true;
                        }
                        onCloseRequested: {
                            root.app.routeIndex = 0;
                            root.app.sessionLayoutMode = "companion_focus";
                        }
                        onAccountDeleted: signInPage.page().accountDeleted()
                    }
                }
            }
        }

        LobbyChrome {
            id: lobbyChrome
            anchors.fill: parent
            launcher: root
            app: root.app
            homePage: homePage
        }

        NuvelToast {
            id: globalToast
            objectName: "globalToast"
            z: 10
            visible: !root.app.overlayMode
            anchors.horizontalCenter: parent.horizontalCenter
            anchors.bottom: parent.bottom
            anchors.bottomMargin: Theme.spaceXxl
        }

        LazyItem {
            id: layoutOnboarding
            anchors.fill: parent
            z: 1200
            shown: root.app.layoutOnboardingVisible
            sourceComponent: Component {
                LayoutOnboardingPage {
                    enabled: visible
                    controller: root.controller
                    onCompleteRequested: function (layoutMode) {
                        root.app.runPolicy.completeLayoutOnboarding(layoutMode);
                    }
                    onSkipRequested: root.app.runPolicy.completeLayoutOnboarding("companion_focus")
                }
            }
        }
    }
}
