import QtQuick
import QtTest
import Nuvel.Desktop
import Nuvel.Testing

// The launcher layer, its lobby chrome and the overlay layer in the real window with the fake controller:
// what each route and mode shows, where the page signals lead, the character controls and the history
// deletion, and the overlay's menu, size slider, restore tab and notice.
TestCase {
    id: testCase
    name: "Layers"
    when: windowShown

    Component {
        id: controllerComponent
        FakeAppController {}
    }
    Component {
        id: windowComponent
        AppWindow {}
    }

    property var fake: null
    property var win: null

    function makeWindow(prepare) {
        fake = createTemporaryObject(controllerComponent, testCase);
        fake.appUpdate.state = "current";
        fake.content.state = "ready";
        fake.settings.onboardingLayoutComplete = true;
        fake.characters.items = [{ id: "lorin", name: "Lorin" }, { id: "mira", name: "Mira" }];
        fake.activeCharacter = "lorin";
        if (prepare)
            prepare(fake);
        fake.settings.revision = 1;
        fake.auth.state = "signed_in";
        win = createTemporaryObject(windowComponent, testCase, { controller: fake });
        win.screenList = [{ name: "MAIN", virtualX: 0, virtualY: 0, width: 1920, height: 1080,
                            devicePixelRatio: 1 }];
        win.currentScreen = null;
        waitForRendering(win.contentItem);
        return win;
    }

    function item(name) {
        const found = findChild(win, name);
        verify(found !== null, name);
        return found;
    }

    // A page that is made when it first shows is not shown while it is not made.
    function isShown(name) {
        const found = findChild(win, name);
        return found !== null && found.visible;
    }

    function enterOverlay() {
        fake.runtimeStatus.state = "running";
        win.showOverlay();
        tryVerify(function () { return win.placementReady && !win.applyingPlacement; });
        waitForRendering(win.contentItem);
    }

    function test_what_each_state_shows() {
        makeWindow();
        // The home page's opaque backdrop covers the launcher's, which is then not drawn.
        verify(!item("launcherBackdrop").visible);
        verify(!item("routeBackdrop").visible);
        verify(item("lobbyUtilities").visible);
        verify(!item("lobbyHeader").visible);
        verify(item("homeSwitchCharacterButton").visible);
        win.routeIndex = 3;
        verify(item("launcherBackdrop").visible);
        verify(item("routeBackdrop").visible);
        verify(item("lobbyHeader").visible);
        verify(!item("lobbyUtilities").visible);
        compare(item("launcherPages").anchors.topMargin, 72);
        win.routeIndex = 1;
        compare(item("launcherPages").anchors.topMargin, 0);
        fake.auth.state = "signed_out";
        verify(item("signInPage").visible);
        verify(!item("signedShell").visible);
        verify(item("launcherBackdrop").visible);
    }

    function test_overlay_mode_shows_only_the_home_page() {
        makeWindow();
        win.routeIndex = 2;
        enterOverlay();
        compare(item("launcherPages").currentIndex, 0);
        verify(!item("launcherBackdrop").visible);
        verify(!item("routeBackdrop").visible);
        verify(!isShown("signInPage"));
        verify(!item("globalToast").visible);
        verify(!item("lobbyUtilities").visible);
        verify(!item("homeStageControls").visible);
        verify(item("homePage").visible);
    }

    function test_page_signals() {
        makeWindow(function (c) {
            c.settings.layoutByCharacterJson = "{\"lorin\":\"split_chat_left\"}";
        });
        const home = item("homePage");
        home.messageRequested();
        compare(win.sessionLayoutMode, "split_chat_left");
        home.closeChatRequested();
        compare(win.sessionLayoutMode, "companion_focus");
        home.wardrobeRequested();
        compare(win.routeIndex, 2);
        const shop = item("shopPage");
        verify(shop.wardrobeMode);
        shop.selectedGroup = "Backgrounds";
        shop.backgroundSelected(0);
        compare(win.routeIndex, 0);
        compare(win.sessionLayoutMode, "companion_focus");
        home.shopRequested();
        compare(win.routeIndex, 2);
        compare(item("shopPage"), shop, "the page made once is kept");
        verify(!shop.wardrobeMode);
        compare(shop.selectedGroup, "Featured");
        home.companionsRequested();
        compare(win.routeIndex, 1);
        win.routeIndex = 3;
        item("settingsPage").layoutApplied("split_chat_right");
        compare(win.sessionLayoutMode, "split_chat_right");
        item("returnHomeButton").clicked();
        compare(win.routeIndex, 0);
        compare(win.sessionLayoutMode, "companion_focus");
    }

    // The pages behind the lobby's buttons are not made at home, nor the sign-in page and the layout
    // onboarding of a user who is signed in with a layout: each is made when first opened, set up by what
    // opened it, works, and is kept with what the user left in it. What a page shows is asked for when it
    // first shows: the shop's catalog, the settings' devices.
    function test_pages_are_made_when_first_opened() {
        makeWindow(function (c) {
            c.characters.items = [{ id: "lorin", name: "Lorin", status: "active" },
                                  { id: "mira", name: "Mira", status: "installed" }];
        });
        for (const name of ["charactersPage", "shopPage", "settingsPage", "signInPage", "layoutOnboardingPage"])
            compare(findChild(win, name), null, name + " is not made at home");
        compare(fake.countOf("refreshShop"), 0, "nor is the shop's catalog fetched");
        compare(fake.countOf("loadSettingsExtras"), 0, "nor the settings' devices");

        item("lobbyAccountButton").clicked();
        compare(win.routeIndex, 3);
        const settings = item("settingsPage");
        verify(settings.visible);
        compare(settings.categoryIndex, 6, "on the section its button asked for");
        verify(fake.countOf("loadSettingsExtras") > 0, "it asks for what it shows");
        item("returnHomeButton").clicked();
        compare(win.routeIndex, 0);
        item("lobbySettingsButton").clicked();
        compare(item("settingsPage"), settings, "the page made once is kept");
        compare(settings.categoryIndex, 0);

        win.routeIndex = 0;
        item("homePage").companionsRequested();
        compare(win.routeIndex, 1);
        const companions = item("charactersPage");
        verify(companions.visible);
        tryVerify(function () { return findChild(companions, "companionCardmira") !== null; });
        findChild(companions, "companionCardmira").clicked();
        const choose = findChild(companions, "chooseCompanionButton");
        verify(choose.enabled);
        choose.clicked();
        compare(fake.callsOf("selectCharacter")[0].args, ["mira"]);

        win.routeIndex = 0;
        item("gemBalanceButton").clicked();
        compare(win.routeIndex, 2);
        const shop = item("shopPage");
        verify(shop.visible);
        compare(shop.selectedGroup, "Gems");
        verify(!shop.wardrobeMode);
        verify(fake.countOf("refreshShop") > 0, "the catalog is fetched when the shop first shows");

        fake.auth.state = "signed_out";
        const signIn = item("signInPage");
        verify(signIn.visible);
        compare(signIn.mode, "signin");
        fake.auth.state = "signed_in";
        verify(!signIn.visible);
        fake.settings.onboardingLayoutComplete = false;
        verify(item("layoutOnboardingPage").visible);
    }

    function test_gem_wallet() {
        makeWindow();
        const label = item("homeWalletLabel");
        compare(label.text, "\u2014");
        compare(item("gemBalanceButton").Accessible.name, "Open gem shop. \u2014 gems");
        fake.rewards.wish = { gems: 40 };
        compare(label.text, Number(40).toLocaleString(Qt.locale(), "f", 0));
        fake.auth.resources = { numGems: 1250, userEnergy: 3 };
        compare(label.text, Number(1250).toLocaleString(Qt.locale(), "f", 0));
        item("gemBalanceButton").clicked();
        compare(win.routeIndex, 2);
        compare(item("shopPage").selectedGroup, "Gems");
    }

    function test_hide_ui_and_escape() {
        makeWindow(function (c) { c.settings.showCharacterControls = false; });
        const home = item("homePage");
        verify(!item("homeStageControls").visible, "the character controls are off");
        home.lobbyUiHidden = true;
        verify(item("homeStageControls").visible, "the toggle alone shows while the UI is hidden");
        verify(!item("homeStageZoomInButton").visible);
        compare(item("homeStageToggleUiButton").label, "Show UI");
        verify(!item("lobbyUtilities").visible);
        keyClick(Qt.Key_Escape);
        verify(!home.lobbyUiHidden);
    }

    function test_character_controls_and_history_deletion() {
        makeWindow(function (c) { c.settings.screenLayout = "split_chat_right"; });
        win.sessionLayoutMode = "split_chat_right";
        verify(item("characterControlsButton").visible);
        const popup = item("launcherCharacterControls");
        // The button's tooltip is the program's dark one, and it stays away while the controls are open,
        // where it would lie over their note.
        const button = item("characterControlsButton");
        const tip = item("characterControlsToolTip");
        compare(tip.background.color, Theme.tooltipBackground);
        mouseMove(button, button.width / 2, button.height / 2);
        tryVerify(function () { return tip.opened; }, 3000);
        win.openLauncherControls();
        tryVerify(function () { return popup.opened; });
        tryVerify(function () { return !tip.visible; });
        const shell = item("signedShell");
        verify(popup.x + popup.width <= shell.width - Theme.spaceMd + 0.5, "kept inside the shell");
        verify(popup.y >= Theme.spaceSm);
        item("launcherCharacterLargerButton").clicked();
        item("launcherCharacterLargerButton").clicked();
        compare(item("homePage").stageZoom, 1.1);
        compare(item("launcherCharacterZoomText").text, "110%");
        compare(item("launcherCharacterControlsNote").text, "These controls apply to Lorin.");
        // A change of the active character closes the popup.
        fake.activeCharacter = "mira";
        tryVerify(function () { return !popup.visible; });
        win.openLauncherControls();
        tryVerify(function () { return popup.opened; });
        item("deleteHistoryButton").clicked();
        tryVerify(function () { return !popup.visible; });
        const dialog = item("deleteHistoryDialog");
        tryVerify(function () { return dialog.opened; });
        compare(dialog.title, "Delete all of Mira's history?");
        // The program's dialog frame, its acting answer the danger button.
        compare(dialog.background.color, Theme.surfaceSolid);
        compare(findChild(dialog.contentItem, "dialogAcceptButton").kind, "danger");
        compare(findChild(dialog.contentItem, "dialogAcceptButton").text, "Delete");
        compare(findChild(dialog.contentItem, "dialogRejectButton").kind, "secondary");
        verify(findChild(dialog.contentItem, "dialogDangerMark").visible);
        fake.auth.backendBaseUrl = "http://127.0.0.1:1";
        fake.auth.email = "me@example.com";
        dialog.accept();
        verify(win.historyDeletePending);
        compare(fake.callsOf("deleteHistory")[0].args, ["mira", "http://127.0.0.1:1", "me@example.com"]);
        verify(!item("lobbyAccountButton").enabled || win.routeIndex !== 0);
        dialog.accept();
        compare(fake.countOf("deleteHistory"), 1, "a second acceptance while pending does nothing");
        verify(!item("deleteHistoryButton").enabled);
    }

    function test_no_deletion_without_the_controllers_active_character() {
        makeWindow(function (c) { c.activeCharacter = ""; c.characters.items = []; });
        verify(!item("deleteHistoryButton").enabled);
        item("deleteHistoryDialog").accept();
        compare(fake.countOf("deleteHistory"), 0);
        verify(!win.historyDeletePending);
    }

    function test_overlay_menu_position_and_entries() {
        makeWindow();
        win.openOverlayMenuAt(10, 10);
        const menu = item("overlayMenu");
        verify(!menu.visible, "no menu in launcher mode");
        enterOverlay();
        win.overlayScalePreviewActive = true;
        win.overlayScalePreview = 1.5;
        win.openOverlayMenuAt(win.width - 5, win.height - 5);
        tryVerify(function () { return menu.opened; });
        verify(!win.overlayScalePreviewActive, "a stale preview is dropped");
        compare(menu.x, win.width - menu.width - Theme.spaceMd);
        verify(menu.y + menu.height <= win.height - Theme.spaceMd + 1 || menu.y === Theme.spaceMd);
        compare(win.controlHitRects, [Qt.rect(menu.x, menu.y, menu.width, menu.height)]);
        const lock = item("overlayLockButton");
        lock.clicked();
        verify(win.overlayPositionLocked);
        compare(lock.label, "Unlock position");
        verify(lock.active);
        verify(menu.opened, "the menu stays open");
        verify(!item("overlayDragHandler").enabled);
        compare(item("overlayScreenSharingButton").label, "Screen sharing");
        item("overlayScreenSharingButton").clicked();
        compare(fake.callsOf("setRuntimeVisionEnabled")[0].args, [true]);
        compare(item("overlayScreenSharingButton").label, "Screen sharing", "it follows the runtime's report");
        fake.runtimeStatus.visionSource = "camera";
        fake.runtimeStatus.visionEnabled = true;
        compare(item("overlayScreenSharingButton").label, "Camera sharing");
        item("overlayHideButton").clicked();
        verify(win.overlayCharacterHidden);
        tryVerify(function () { return !menu.visible; });
        win.openOverlayMenuAt(20, 20);
        verify(!menu.visible, "no menu while the character is hidden");
    }

    // Nothing of the captions or the desktop behind shows through the menu; the restore tab has room for the
    // whole name.
    function test_the_overlay_menu_is_opaque_and_the_restore_tab_shows_the_name() {
        makeWindow(function (c) {
            c.characters.items = [{ id: "ozhena", name: "Ozhena" }];
            c.activeCharacter = "ozhena";
        });
        enterOverlay();
        win.openOverlayMenuAt(20, 20);
        const menu = item("overlayMenu");
        tryVerify(function () { return menu.opened; });
        compare(menu.background.color.a, 1);
        item("overlayHideButton").clicked();
        const tab = item("overlayRestoreTab");
        tryVerify(function () { return tab.visible; });
        const name = item("overlayRestoreTabName");
        compare(name.text, "Ozhena");
        verify(!name.truncated, "the name is not cut");
        verify(tab.width >= 48);
    }

    function test_open_microphone_needs_consent() {
        makeWindow();
        enterOverlay();
        win.openOverlayMenuAt(20, 20);
        const mic = item("overlayMicModeButton");
        const consent = item("overlayOpenMicConsent");
        compare(mic.label, "Mic \u00b7 Push to talk");
        mic.clicked();
        tryVerify(function () { return consent.opened; });
        compare(fake.countOf("setRuntimeVoiceInputMode"), 0);
        verify(win.overlayMode, "the user is asked where they are, in the overlay");
        compare(win.routeIndex, 0);
        verify(win.controlHitRects.some(function (r) { return r.width === consent.width; }),
               "the question takes its clicks");
        item("overlayOpenMicKeepButton").clicked();
        tryVerify(function () { return !consent.visible; });
        compare(fake.countOf("setRuntimeVoiceInputMode"), 0);
        compare(fake.countOf("recordOpenMicConsent"), 0);
        compare(mic.label, "Mic \u00b7 Push to talk");

        win.openOverlayMenuAt(20, 20);
        mic.clicked();
        tryVerify(function () { return consent.opened; });
        item("overlayOpenMicAcceptButton").clicked();
        tryVerify(function () { return !consent.visible; });
        compare(fake.countOf("recordOpenMicConsent"), 1, "the consent is stored");
        compare(fake.callsOf("setRuntimeVoiceInputMode")[0].args, ["open_mic"]);
        compare(win.overlayVoiceInputMode, "open_mic");
        compare(mic.label, "Mic \u00b7 Open mic");
        verify(win.overlayMode);
        // The window passes the push-to-talk key on only in push-to-talk mode.
        win.runPolicy.setGlobalPushToTalkActive(true);
        compare(fake.countOf("setGlobalPushToTalkActive"), 0);

        // Once stored, the consent is not asked for again.
        fake.settings.openMicConsentAccepted = true;
        win.openOverlayMenuAt(20, 20);
        mic.clicked();
        compare(win.overlayVoiceInputMode, "push_to_talk");
        mic.clicked();
        compare(win.overlayVoiceInputMode, "open_mic");
        verify(!consent.opened);
    }

    function test_overlay_size_controls() {
        makeWindow();
        enterOverlay();
        win.openOverlayMenuAt(20, 20);
        const percent = item("overlaySizePercent");
        compare(percent.text, "100%");
        item("overlayLargerButton").clicked();
        compare(win.overlayScale, 1.05);
        compare(win.width, 781);
        const slider = item("overlaySizeSlider");
        slider.forceActiveFocus();
        keyClick(Qt.Key_Right);
        compare(win.overlayScale, 1.1, "a key move applies at once");
        compare(percent.text, "110%");
    }

    function test_restore_tab_undo_and_dismiss() {
        makeWindow();
        enterOverlay();
        win.placement.hideOverlayCharacter();
        const tab = item("overlayRestoreTab");
        const notice = item("overlayHiddenToast");
        verify(tab.visible);
        verify(notice.visible);
        compare(tab.Accessible.name, "Show Lorin");
        item("overlayHiddenDismissButton").clicked();
        verify(!notice.visible);
        verify(tab.visible);
        tab.clicked();
        verify(!win.overlayCharacterHidden);
        verify(!tab.visible);
        win.placement.hideOverlayCharacter();
        item("overlayHiddenUndoButton").clicked();
        verify(!win.overlayCharacterHidden);
        verify(!notice.visible);
    }

    // Without a compositor a pane's own window hides what the launcher draws under it: while the toast
    // shows, every part of the home page that can have a window of its own (the character's and the lobby's
    // over it) takes it for something drawn above it, and none while it is gone.
    function test_the_toast_is_drawn_above_every_window_of_the_home_page() {
        makeWindow();
        const toast = item("globalToast");
        const panes = ["homeCharacterPane", "homeActionsPane", "homeWishBannerPane", "homeDestinationDock"];
        for (let i = 0; i < panes.length; ++i)
            compare(item(panes[i]).obstacles.indexOf(toast), -1, panes[i] + " before the toast");
        fake.runtimeStatus.restartCount = 1;
        tryVerify(function () { return findChild(toast, "toastCard").visible; });
        for (let i = 0; i < panes.length; ++i)
            verify(item(panes[i]).obstacles.indexOf(toast) >= 0, panes[i] + " while the toast shows");
        toast.dismiss();
        for (let i = 0; i < panes.length; ++i)
            tryVerify(function () { return item(panes[i]).obstacles.indexOf(toast) === -1; }, 5000,
                      panes[i] + " after the toast");
    }

    function test_a_restarted_runtime_is_said_where_the_user_is() {
        makeWindow();
        const said = "Nuvel stopped unexpectedly and was restarted.";
        fake.runtimeStatus.restartCount = 1;
        const toast = findChild(item("globalToast"), "toastCard");
        tryVerify(function () { return toast.visible; });
        compare(toast.message, said);
        enterOverlay();
        compare(win.overlayShownShapes, item("overlayLayer").shownShapes.concat(
                    item("launcherLayer").overlayNoteShapes));
        const before = win.controlHitRects.length;
        fake.runtimeStatus.restartCount = 2;
        const notice = findChild(item("overlayNotice"), "toastCard");
        tryVerify(function () { return notice.visible; });
        compare(notice.message, said);
        compare(win.controlHitRects.length, before + 1, "the notice is shown and takes its clicks");
        const badge = item("overlayStatusPill");
        verify(win.overlayShownShapes.some(function (r) {
            return r.x === badge.x && r.y === badge.y && r.width === badge.width && r.radius === badge.height / 2;
        }), "the overlay's notes are shown too, with their round corners");
        const card = findChild(item("overlayNotice"), "toastCard");
        const noticeTop = item("overlayNotice").mapToItem(win.contentItem, 0, 0).y;
        verify(win.overlayShownShapes.some(function (r) {
            return r.width === card.width && r.height === card.height && r.y === noticeTop + card.y;
        }), "the notice is shaped as its card is drawn");
    }
}
