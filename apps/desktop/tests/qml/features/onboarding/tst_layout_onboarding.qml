import QtQuick
import QtTest
import Nuvel.Desktop
import Nuvel.Testing

// The layout onboarding page alone over the fake controller (what it reports, which card it marks, which
// character its previews show, its heading and margins by width), and in the real window (what the window
// stores for Continue and Skip).
Item {
    id: root
    width: 1280
    height: 820

    Component {
        id: controllerComponent
        FakeAppController {}
    }
    Component {
        id: pageComponent
        LayoutOnboardingPage {}
    }
    Component {
        id: windowComponent
        AppWindow {}
    }

    SignalSpy {
        id: completed
        signalName: "completeRequested"
    }
    SignalSpy {
        id: skipped
        signalName: "skipRequested"
    }

    TestCase {
        id: testCase
        name: "LayoutOnboardingPage"
        when: windowShown

        property var fake: null
        property var page: null

        function make(width) {
            fake = createTemporaryObject(controllerComponent, testCase);
            fake.characters.items = [{ id: "lorin", name: "Lorin" }, { id: "tamsel", name: "Tamsel" }];
            fake.activeCharacter = "tamsel";
            page = createTemporaryObject(pageComponent, root, { controller: fake, width: width || 1280,
                                                                height: 820 });
            completed.clear();
            skipped.clear();
            completed.target = page;
            skipped.target = page;
            waitForRendering(page);
            return page;
        }

        function item(name) {
            const found = findChild(page, name);
            verify(found !== null, name);
            return found;
        }

        function checkedCards() {
            return ["onboardingCompanionFocus", "onboardingSplitRight", "onboardingSplitLeft"].filter(
                function (name) { return item(name).selected; });
        }

        function test_continue_without_a_choice_reports_companion_focus() {
            make();
            verify(page.activeFocus);
            mouseClick(item("onboardingContinueLayout"));
            compare(completed.count, 1);
            compare(completed.signalArguments[0][0], "companion_focus");
            compare(skipped.count, 0);
        }

        function test_a_chosen_layout_is_reported_and_skip_reports_none() {
            make();
            mouseClick(item("onboardingSplitLeft"));
            compare(checkedCards(), ["onboardingSplitLeft"]);
            mouseClick(item("onboardingSplitLeft"));
            compare(checkedCards(), ["onboardingSplitLeft"]);
            mouseClick(item("onboardingContinueLayout"));
            compare(completed.signalArguments[0][0], "split_chat_left");
            mouseClick(item("onboardingSkipLayout"));
            compare(skipped.count, 1);
            compare(skipped.signalArguments[0].length, 0);
            compare(completed.count, 1);
        }

        function test_the_cards() {
            make();
            compare(checkedCards(), ["onboardingCompanionFocus"]);
            verify(item("onboardingCompanionFocus").recommended);
            verify(!item("onboardingSplitRight").recommended);
            verify(!item("onboardingSplitLeft").recommended);
            compare(item("onboardingSplitRight").layoutMode, "split_chat_right");
            compare(item("onboardingSplitRight").title, "Side panel right");
            compare(item("onboardingSplitLeft").description,
                    "Put the conversation on the left and your companion on the right.");
            const first = item("onboardingCompanionFocus");
            const second = item("onboardingSplitRight");
            const third = item("onboardingSplitLeft");
            fuzzyCompare(first.width, second.width, 1);
            fuzzyCompare(second.width, third.width, 1);
            compare(item("onboardingContinueLayout").width, 178);
        }

        function test_the_previews_character_data() {
            return [
                { tag: "the active character", items: [{ id: "lorin", name: "Lorin" }, { id: "tamsel", name: "Tamsel" }],
                  active: "tamsel", id: "tamsel", name: "Tamsel" },
                { tag: "an unknown active id shows the first", items: [{ id: "lorin", name: "Lorin" }],
                  active: "mira", id: "lorin", name: "Lorin" },
                { tag: "no characters shows Kessa", items: [], active: "mira", id: "kessa", name: "Kessa" }
            ];
        }
        function test_the_previews_character(data) {
            make();
            fake.characters.items = data.items;
            fake.activeCharacter = data.active;
            compare(item("onboardingSplitRight").characterId, data.id);
            compare(item("onboardingSplitRight").characterName, data.name);
        }

        function test_the_heading_size_by_width_data() {
            return [{ tag: "800", width: 800, size: 32 }, { tag: "1000", width: 1000, size: 35 },
                    { tag: "1258", width: 1258, size: 44 }, { tag: "1600", width: 1600, size: 44 }];
        }
        function test_the_heading_size_by_width(data) {
            make(data.width);
            fuzzyCompare(item("onboardingHeading").font.pixelSize, data.size, 0.5);
        }

        function test_the_side_margins_data() {
            return [{ tag: "card 600", width: 648, margin: 48 }, { tag: "card 1200", width: 1248, margin: 78 }];
        }
        function test_the_side_margins(data) {
            make(data.width);
            compare(item("onboardingCard").width, data.width - 48);
            fuzzyCompare(item("onboardingColumn").anchors.leftMargin, data.margin, 0.01);
            fuzzyCompare(item("onboardingColumn").anchors.rightMargin, data.margin, 0.01);
        }

        function makeWindow() {
            fake = createTemporaryObject(controllerComponent, testCase);
            fake.appUpdate.state = "current";
            fake.content.state = "ready";
            fake.characters.items = [{ id: "lorin", name: "Lorin" }];
            fake.activeCharacter = "lorin";
            fake.settings.revision = 1;
            fake.auth.state = "signed_in";
            const win = createTemporaryObject(windowComponent, testCase, { controller: fake });
            win.screenList = [{ name: "MAIN", virtualX: 0, virtualY: 0, width: 1920, height: 1080,
                                devicePixelRatio: 1 }];
            win.currentScreen = null;
            waitForRendering(win.contentItem);
            page = findChild(win, "layoutOnboardingPage");
            verify(page.visible);
            return win;
        }

        function test_the_window_stores_the_chosen_layout_for_the_character() {
            const win = makeWindow();
            mouseClick(item("onboardingSplitLeft"));
            mouseClick(item("onboardingContinueLayout"));
            compare(fake.settings.screenLayout, "split_chat_left");
            compare(JSON.parse(fake.settings.layoutByCharacterJson), { lorin: "split_chat_left" });
            verify(fake.settings.onboardingLayoutComplete);
            compare(fake.countOf("saveSettings"), 1);
            compare(win.sessionLayoutMode, "split_chat_left");
            verify(!page.visible);
        }

        function test_the_window_stores_companion_focus_for_skip() {
            const win = makeWindow();
            mouseClick(item("onboardingSplitRight"));
            mouseClick(item("onboardingSkipLayout"));
            compare(fake.settings.screenLayout, "companion_focus");
            compare(JSON.parse(fake.settings.layoutByCharacterJson), { lorin: "companion_focus" });
            verify(fake.settings.onboardingLayoutComplete);
            compare(win.sessionLayoutMode, "companion_focus");
        }
    }
}
