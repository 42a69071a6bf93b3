import QtQuick
import QtTest
import Nuvel.Desktop
import Nuvel.Testing

// The companions page with the fake controller and stand-in character items: the selection and the texts
// and controls of each state, the preview stage, the roster's cards and the layout's numbers.
TestCase {
    id: testCase
    name: "CharactersPage"
    when: windowShown
    width: 1400
    height: 900
    visible: true

    Component {
        id: controllerComponent
        FakeAppController {}
    }
    Component {
        id: pageComponent
        CharactersPage {
            width: 1280
            height: 820
            characterItemComponent: Component {
                FakeCharacterItem {}
            }
        }
    }
    SignalSpy {
        id: messageSpy
        signalName: "messageRequested"
    }
    SignalSpy {
        id: wardrobeSpy
        signalName: "wardrobeRequested"
    }

    readonly property var roster: [
        { id: "lorin", name: "Lorin", status: "active" },
        { id: "ozhena", name: "Ozhena", status: "installed" },
        { id: "corvel", name: "Corvel", status: "owned" },
        { id: "tamsel", name: "Tamsel", status: "installed" }
    ]
    readonly property var assets: [
        { characterId: "lorin", modelFilePath: "/content/lorin/Lorin.model3.json" },
        { characterId: "ozhena", modelFilePath: "/content/ozhena/Ozhena.model3.json" },
        { characterId: "tamsel" }
    ]

    property var fake: null
    property var page: null

    function makePage(items, active, properties) {
        fake = createTemporaryObject(controllerComponent, testCase);
        fake.characters.items = items;
        fake.characters.assets = assets;
        fake.activeCharacter = active;
        const initial = properties ? properties : {};
        initial.controller = fake;
        page = createTemporaryObject(pageComponent, testCase, initial);
        messageSpy.target = page;
        wardrobeSpy.target = page;
        messageSpy.clear();
        wardrobeSpy.clear();
        waitForRendering(page);
        return page;
    }

    function item(name) {
        const found = findChild(page, name);
        verify(found !== null, name);
        return found;
    }

    function preview() {
        return findChild(page, "collectionCharacterPreview");
    }

    // A surface that goes is deleted on a later turn of the event loop.
    function verifyNoPreview(message) {
        tryVerify(function () { return preview() === null; }, 5000, message);
    }

    function test_an_empty_list() {
        makePage([], "lorin");
        compare(page.selectedCharacter.name, "No companions installed");
        compare(item("companionName").text, "No companions installed");
        compare(item("companionEyebrow").text, "COMPANION");
        compare(item("companionStatusLine").text, "This companion is not available yet.");
        compare(item("companionClosingParagraph").text,
                "More companions are on their way. Check back for their arrival.");
        verify(item("chooseCompanionButton").visible);
        verify(!item("chooseCompanionButton").enabled);
        verify(!item("companionMessageButton").visible);
        verify(item("collectionComingSoon").visible);
        verifyNoPreview("no preview surface exists");
        compare(item("characterGrid").count, 0);
    }

    function test_an_unknown_active_id_shows_the_first_character_unselected() {
        makePage(roster, "nobody");
        compare(page.selectedCharacter.id, "lorin");
        compare(item("companionName").text, "Lorin");
        compare(item("companionEyebrow").text, "COMPANION", "not the current companion");
        for (let i = 0; i < roster.length; ++i)
            verify(!item("companionCard" + roster[i].id).selected, roster[i].id);
    }

    function test_the_current_companion() {
        makePage(roster, "lorin");
        compare(item("companionEyebrow").text, "WITH YOU");
        compare(item("companionStatusLine").text, "Your current companion");
        verify(!item("chooseCompanionButton").visible);
        verify(item("companionMessageButton").visible);
        verify(item("companionWardrobeButton").visible);
        compare(item("companionClosingParagraph").text,
                "Bring Lorin to Home, start a conversation, or keep them beside you on your desktop.");
        verify(item("companionCardlorin").selected);
        verify(item("companionCardMarklorin").visible);
        compare(item("companionCardMarklorin").kind, "check");
        compare(item("companionCardlorin").Accessible.name, "Lorin, current companion");
        mouseClick(item("companionMessageButton"));
        mouseClick(item("companionWardrobeButton"));
        compare(messageSpy.count, 1);
        compare(wardrobeSpy.count, 1);
        const surface = preview();
        verify(surface !== null);
        compare(surface.renderGroup, "collection-preview");
        compare(surface.viewScale, 0.98);
        compare(surface.characterState, { physicsQuality: "balanced" });
    }

    function test_an_owned_card_cannot_be_chosen() {
        makePage(roster, "lorin");
        mouseClick(item("companionCardcorvel"));
        compare(page.selectedId, "corvel");
        verify(item("companionCardcorvel").selected);
        verify(!item("companionCardlorin").selected, "one card at a time");
        verify(item("collectionComingSoon").visible);
        verifyNoPreview("no preview of a character that cannot be used");
        verify(item("chooseCompanionButton").visible);
        verify(!item("chooseCompanionButton").enabled);
        compare(item("companionStatusLine").text, "This companion is not available yet.");
        verify(item("companionPortraitcorvel").dimmed);
        verify(!item("companionPortraitlorin").dimmed);
        compare(item("companionCardMarkcorvel").kind, "lock");
        compare(item("companionCardcorvel").Accessible.name, "Corvel, coming soon");
    }

    function test_choosing_a_companion() {
        makePage(roster, "lorin");
        mouseClick(item("companionCardozhena"));
        compare(item("companionEyebrow").text, "COMPANION");
        compare(item("companionStatusLine").text, "Choose this companion to bring them to Home.");
        compare(item("companionCardozhena").Accessible.name, "Ozhena, available");
        compare(preview().characterId, "ozhena");
        compare(preview().viewScale, 0.90, "Ozhena is previewed smaller");
        const choose = item("chooseCompanionButton");
        verify(choose.enabled);
        fake.settingsBusy = true;
        verify(!choose.enabled);
        verify(choose.loading);
        mouseClick(choose);
        compare(fake.countOf("selectCharacter"), 0, "ignored while busy");
        fake.settingsBusy = false;
        mouseClick(choose);
        compare(fake.callsOf("selectCharacter").length, 1);
        compare(fake.callsOf("selectCharacter")[0].args, ["ozhena"]);
        // The controller's side: the active character changes.
        fake.activeCharacter = "ozhena";
        compare(item("companionEyebrow").text, "WITH YOU");
        verify(!choose.visible);
        verify(item("companionMessageButton").visible);
        verify(item("companionCardMarkozhena").visible);
        // A change made elsewhere moves the selection too.
        mouseClick(item("companionCardtamsel"));
        fake.activeCharacter = "lorin";
        compare(page.selectedId, "lorin");
    }

    function test_a_usable_character_without_a_model_file() {
        makePage(roster, "lorin");
        const surface = preview();
        surface.frontItem.load();
        verify(surface.visible);
        mouseClick(item("companionCardtamsel"));
        compare(item("companionName").text, "Tamsel", "the panel already shows the new selection");
        verify(!preview().visible, "the previous character is not left on the stage");
        verify(item("collectionPreviewUnavailable").visible);
        compare(item("collectionPreviewUnavailable").text, "Character preview unavailable");
        verify(!item("collectionComingSoon").visible);
        verify(!item("collectionCharacterDownload").visible, "a character of its own has nothing to download");
        mouseClick(item("companionCardozhena"));
        verify(preview().visible);
        verify(!item("collectionPreviewUnavailable").visible);
    }

    // After "Not now" on the download screen the characters of the required files are not installed: the
    // download is offered where the missing one is shown, and starts the download screen's own flow.
    function test_a_character_of_the_required_files_not_downloaded_offers_the_download() {
        const items = [{ id: "lorin", name: "Lorin", status: "active" },
                       { id: "tamsel", name: "Tamsel", status: "installed", source: "content" }];
        makePage(items, "lorin");
        fake.content.state = "deferred";
        mouseClick(item("companionCardtamsel"));
        const offer = item("collectionCharacterDownload");
        verify(offer.visible);
        verify(!item("collectionPreviewUnavailable").visible);
        compare(findChild(offer, "characterDownloadTitle").text, "Tamsel is not downloaded yet");
        const download = findChild(offer, "characterDownloadButton");
        compare(download.text, "Download");
        mouseClick(download);
        compare(fake.countOf("downloadContent"), 1);
        fake.content.state = "error";
        compare(download.text, "Try again");
        mouseClick(download);
        compare(fake.countOf("retryContent"), 1);
        fake.content.state = "downloading";
        verify(!download.visible, "the download screen shows the download itself");
        fake.content.state = "ready";
        fake.characters.assets = [assets[0], assets[1],
                                  { characterId: "tamsel", modelFilePath: "/content/tamsel/Tamsel.model3.json" }];
        verify(!offer.visible, "once installed, the character is drawn");
    }

    function test_the_preview_exists_only_while_visible() {
        makePage(roster, "lorin");
        verify(preview() !== null);
        page.visible = false;
        verifyNoPreview("no preview while hidden");
        page.visible = true;
        verify(preview() !== null);
    }

    function test_card_widths_data() {
        return [
            { tag: "a list of 600 raises the width to 132", pageWidth: 664, card: 132 },
            { tag: "a list of 1000 shares it by five", pageWidth: 1064, card: 190.4 },
            { tag: "a list of 1300 cuts it to 216", pageWidth: 1364, card: 216 }
        ];
    }

    function test_card_widths(data) {
        makePage(roster, "lorin", { width: data.pageWidth });
        compare(item("characterGrid").width, data.pageWidth - 64);
        fuzzyCompare(item("companionCardlorin").width, data.card, 0.001);
        compare(item("companionCardlorin").height, 150);
    }

    function test_layout_numbers_data() {
        return [
            { tag: "1099 x 640", width: 1099, height: 640, rosterTop: 422, stage: 318, nameSize: 36 },
            { tag: "1100 x 820", width: 1100, height: 820, rosterTop: 602, stage: 498, nameSize: 48 },
            { tag: "the stage keeps its minimum", width: 1280, height: 500, rosterTop: 282, stage: 220, nameSize: 48 }
        ];
    }

    function test_layout_numbers(data) {
        makePage(roster, "lorin", { width: data.width, height: data.height });
        compare(page.rosterTop, data.rosterTop);
        compare(item("companionRoster").y, data.rosterTop);
        compare(item("collectionStage").height, data.stage);
        compare(item("collectionStage").width, 0.62 * data.width);
        compare(item("companionName").font.pixelSize, data.nameSize);
        const panel = item("companionDetailPanel");
        compare(panel.x, 0.68 * data.width);
        compare(panel.height, Math.max(0, data.rosterTop - 112 - 24));
    }

    // At the launcher's smallest size the choice is in view without scrolling, and a name longer than the
    // panel is made smaller rather than broken in the middle of the word.
    function test_the_choice_is_in_view_at_980_by_640() {
        const longNames = [{ id: "lorin", name: "Lorin", status: "active" },
                      { id: "ozhena", name: "Ozhenavelanthrimoria", status: "installed" }];
        makePage(longNames, "lorin", { width: 980, height: 640 });
        page.selectedId = "ozhena";
        waitForRendering(page);
        const panel = item("companionDetailPanel");
        compare(panel.contentY, 0);
        const button = item("chooseCompanionButton");
        verify(button.visible);
        const bottom = button.mapToItem(panel, 0, button.height).y;
        verify(bottom <= panel.height, "Choose companion ends at " + bottom + " in a panel " + panel.height + " high");
        const name = item("companionName");
        compare(name.lineCount, 1, "one word on one line");
        verify(name.contentWidth <= name.width + 0.5, name.contentWidth + " wide in " + name.width);
    }
}
