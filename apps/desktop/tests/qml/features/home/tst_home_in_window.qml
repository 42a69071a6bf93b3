import QtQuick
import QtTest
import Nuvel.Desktop
import Nuvel.Testing

// The home page inside the real application window with the fake controller: the divider dragged with the
// mouse commits its ratio through the window to the settings and the controller, also when the drag's moves
// come as one or the settings domain is busy at that moment, and the stored value comes back into the page;
// the lobby's message action opens the chat with the composer focused; the window hands the page's hit
// members to the overlay.
TestCase {
    id: testCase
    name: "HomeInWindow"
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
    property var home: null

    function makeWindow(prepare) {
        fake = createTemporaryObject(controllerComponent, testCase);
        fake.appUpdate.state = "current";
        fake.content.state = "ready";
        fake.settings.onboardingLayoutComplete = true;
        fake.characters.items = [{ id: "lorin", name: "Lorin" }];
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
        home = findChild(win, "homePage");
        verify(home !== null);
        return win;
    }

    function dragDivider(dx) {
        const divider = findChild(home, "homeSplitDivider");
        verify(divider.visible);
        const start = divider.mapToItem(win.contentItem, 11, 200);
        mousePress(win.contentItem, start.x, start.y);
        for (let i = 1; i <= 10; ++i)
            mouseMove(win.contentItem, start.x + dx * i / 10, start.y, 0, Qt.LeftButton);
        mouseRelease(win.contentItem, start.x + dx, start.y, Qt.LeftButton);
        verify(!divider.dragging);
    }

    function test_a_dragged_divider_is_stored_and_comes_back() {
        makeWindow(function (c) { c.settings.splitRatio = 0.52; });
        win.sessionLayoutMode = "split_chat_right";
        compare(win.width, 1280);
        const available = home.splitAvailableWidth;
        dragDivider(-123);
        const expected = 0.52 - 123 / available;
        compare(fake.countOf("persistSplitRatio"), 1);
        verify(Math.abs(fake.callsOf("persistSplitRatio")[0].args[0] - expected) < 1e-9);
        verify(Math.abs(fake.settings.splitRatio - expected) < 1e-9, "written into the settings");
        verify(Math.abs(home.splitRatio - expected) < 1e-9, "and back into the page");
        tryVerify(function () { return Math.abs(home.workingSplitRatio - expected) < 1e-6; });
    }

    // A busy program reads a quick drag's moves in one batch, which Qt folds into one: the press, a move the
    // whole way and the release. The drag that move starts is the whole drag.
    function test_a_drag_read_as_one_move_is_kept() {
        makeWindow(function (c) { c.settings.splitRatio = 0.52; });
        win.sessionLayoutMode = "split_chat_right";
        const available = home.splitAvailableWidth;
        const divider = findChild(home, "homeSplitDivider");
        const start = divider.mapToItem(win.contentItem, 11, 200);
        mousePress(win.contentItem, start.x, start.y);
        mouseMove(win.contentItem, start.x - 100, start.y, 0, Qt.LeftButton);
        mouseRelease(win.contentItem, start.x - 100, start.y, Qt.LeftButton);
        compare(fake.countOf("persistSplitRatio"), 1);
        const committed = fake.callsOf("persistSplitRatio")[0].args[0];
        verify(Math.abs(committed - (0.52 - 100 / available)) < 1e-6, "committed " + committed);
    }

    function test_a_ratio_committed_while_settings_are_busy_is_stored_once_free() {
        makeWindow();
        win.sessionLayoutMode = "split_chat_left";
        fake.settingsBusy = true;
        dragDivider(-200);
        compare(fake.countOf("persistSplitRatio"), 0, "the controller would drop it now");
        const expected = fake.settings.splitRatio;
        verify(expected > 0.52, "dragging left widens the character with the chat on the left");
        fake.settingsBusy = false;
        tryVerify(function () { return fake.countOf("persistSplitRatio") === 1; });
        compare(fake.callsOf("persistSplitRatio")[0].args[0], expected);
    }

    function test_the_lobby_message_opens_the_chat_with_the_composer_focused() {
        makeWindow();
        compare(win.sessionLayoutMode, "companion_focus");
        findChild(home, "homeLobby").messageRequested();
        compare(win.sessionLayoutMode, "split_chat_right");
        verify(findChild(home, "homeChatDock").visible);
        verify(findChild(home, "messageDraft").activeFocus);
        findChild(home, "closeChatButton").clicked();
        compare(win.sessionLayoutMode, "companion_focus");
    }

    function test_the_overlay_gets_the_page_hit_members() {
        makeWindow();
        fake.runtimeStatus.state = "running";
        win.showOverlay();
        tryVerify(function () { return win.placementReady && !win.applyingPlacement; });
        compare(win.characterHitRect, home.characterHitRect);
        verify(home.characterHitRect.width > 0);
        win.overlayCharacterHidden = true;
        compare(win.characterHitRect, Qt.rect(0, 0, 0, 0));
        verify(!findChild(home, "homeCharacterSurface").visible);
    }

    // "Not now" on the download screen leaves the active character of the required files uninstalled: the
    // home page offers the download where the character would stand, and the download screen takes over.
    function test_a_character_not_downloaded_is_offered_for_download_on_home() {
        makeWindow(function (fake) {
            fake.characters.items = [{ id: "tamsel", name: "Tamsel", source: "content" }];
            fake.activeCharacter = "tamsel";
        });
        fake.content.state = "deferred";
        const offer = findChild(home, "homeCharacterDownload");
        verify(offer !== null);
        tryVerify(function () { return offer.visible; });
        compare(findChild(offer, "characterDownloadTitle").text, "Tamsel is not downloaded yet");
        verify(offer.x >= 0 && offer.x + offer.width <= win.width, "inside the window");
        mouseClick(findChild(offer, "characterDownloadButton"));
        compare(fake.countOf("downloadContent"), 1);
        fake.content.state = "downloading";
        verify(win.contentFlowVisible, "the download screen shows the download");
        fake.content.state = "ready";
        fake.characters.assets = [{ characterId: "tamsel", modelFilePath: "/content/tamsel/Tamsel.model3.json" }];
        verify(!offer.visible);
    }
}
