import QtQuick
import QtTest
import Nuvel.Desktop
import Nuvel.Testing

Item {
    id: root
    width: 900
    height: 400

    FakeAppController {
        id: fakeController
    }

    Component {
        id: cardComponent
        LayoutPreviewCard {
            controller: fakeController
            title: "Companion focus"
            description: "Your companion in the middle."
        }
    }

    SignalSpy {
        id: clicks
        signalName: "clicked"
    }

    TestCase {
        name: "LayoutPreviewCard"
        when: windowShown

        function init() {
            fakeController.activeCharacter = "";
            clicks.clear();
        }

        function make(mode, extra) {
            const properties = extra || {};
            properties.layoutMode = mode;
            return createTemporaryObject(cardComponent, root, properties);
        }

        function centreX(item, card) {
            const preview = findChild(card, "preview");
            return item.mapToItem(preview, item.width / 2, 0).x;
        }

        function test_miniature_height() {
            const card = make("companion_focus");
            compare(card.width, 244);
            compare(card.height, 278);
            const preview = findChild(card, "preview");
            fuzzyCompare(preview.height, 150.12, 0.001);
            compare(preview.width, card.availableWidth);
            card.height = 210;
            compare(preview.height, 116);
        }

        function test_halo_and_panel_by_mode_data() {
            return [
                { tag: "companion focus", mode: "companion_focus", d: 88, centre: 0.7, top: 17, panel: false, panelX: 0 },
                { tag: "chat on the right", mode: "split_chat_right", d: 74, centre: 0.265, top: 26, panel: true, panelX: 0.53 },
                { tag: "chat on the left", mode: "split_chat_left", d: 74, centre: 0.765, top: 26, panel: true, panelX: 0 },
                { tag: "unknown mode", mode: "grid", d: 74, centre: 0.5, top: 26, panel: true, panelX: 0.53 }
            ];
        }
        function test_halo_and_panel_by_mode(data) {
            const card = make(data.mode);
            const preview = findChild(card, "preview");
            const halo = findChild(card, "avatarHalo");
            const w = preview.width;
            compare(halo.width, data.d);
            fuzzyCompare(centreX(halo, card), data.centre * w, 0.001);
            compare(halo.y, data.top);
            const portrait = findChild(card, "previewPortrait");
            compare(portrait.width, data.d - 12);
            const panel = findChild(card, "conversationPanel");
            compare(panel.visible, data.panel);
            compare(findChild(card, "speechChips").visible, !data.panel);
            compare(findChild(card, "messageBar").visible, !data.panel);
            if (data.panel) {
                fuzzyCompare(panel.x, data.panelX * w, 0.001);
                fuzzyCompare(panel.width, 0.47 * w, 0.001);
                const rows = findChild(card, "messageRows");
                fuzzyCompare(rows.x, data.mode === "split_chat_left" ? 12 : 0.57 * w, 0.001);
                compare(rows.y, 18);
                compare(rows.children[1].y, 21, "rows start at 18, 39 and 60");
                compare(rows.children[2].y, 42);
            } else {
                const bar = findChild(card, "messageBar");
                compare(bar.x, 20);
                compare(bar.width, w - 40);
                compare(preview.height - (bar.y + bar.height), 14);
                const chips = findChild(card, "speechChips");
                compare(chips.x, 16);
                compare(chips.y + chips.children[1].y, 49, "chip 2's top");
            }
        }

        // The speech chips never cross the companion's face, at the card's own size and at the onboarding's.
        function test_the_chips_keep_clear_of_the_portrait_data() {
            return [{ tag: "244 wide", width: 244 }, { tag: "330 wide", width: 330 }, { tag: "180 wide", width: 180 }];
        }
        function test_the_chips_keep_clear_of_the_portrait(data) {
            const card = make("companion_focus", { width: data.width });
            const preview = findChild(card, "preview");
            const halo = findChild(card, "avatarHalo");
            const haloLeft = halo.mapToItem(preview, 0, 0).x;
            const chips = findChild(card, "speechChips");
            for (let i = 0; i < 2; ++i) {
                const chip = chips.children[i];
                const right = chip.mapToItem(preview, chip.width, 0).x;
                verify(right <= haloLeft, "chip " + (i + 1) + " ends at " + right + ", the halo starts at " + haloLeft);
                verify(chip.width > 20, "and is still a chip");
            }
        }

        function test_character_and_accessibility() {
            const card = make("split_chat_left", { description: "" });
            compare(card.characterId, "kessa");
            compare(findChild(card, "previewPortrait").characterId, "kessa");
            compare(card.Accessible.name, "Companion focus. ");
            compare(card.Accessible.description, "");
            fakeController.activeCharacter = "lorin";
            compare(findChild(card, "previewPortrait").characterId, "lorin");
            const recommended = make("companion_focus", { recommended: true });
            compare(recommended.Accessible.description, "Recommended layout");
            verify(findChild(recommended, "recommendedChip").visible);
            verify(!findChild(card, "recommendedChip").visible);
        }

        function test_selection_and_focus_borders() {
            const card = make("companion_focus", { x: 10, y: 10 });
            const background = findChild(card, "layoutCardBackground");
            compare(background.border.width, 1);
            verify(!findChild(card, "checkBadge").visible);
            card.selected = true;
            compare(background.border.width, 2);
            compare(background.border.color, Theme.accent);
            verify(findChild(card, "checkBadge").visible);
            tryVerify(function () { return Qt.colorEqual(background.color, Theme.surfaceSolid); });
            card.forceActiveFocus(Qt.TabFocusReason);
            compare(background.border.width, Theme.focusRingWidth);
            compare(background.border.color, Theme.focusRing);
            clicks.target = card;
            keyClick(Qt.Key_Space);
            compare(clicks.count, 1);
            compare(card.selected, true, "the card leaves selection to its user");
            mouseClick(card);
            compare(clicks.count, 2);
        }

        function test_a_long_description_ends_in_an_ellipsis_on_its_second_line() {
            let text = "";
            for (let i = 0; i < 30; ++i)
                text += "layout" + i + " ";
            const card = make("split_chat_right", { description: text });
            const description = findChild(card, "layoutDescription");
            compare(description.lineCount, 2);
            verify(description.truncated);
        }
    }
}
