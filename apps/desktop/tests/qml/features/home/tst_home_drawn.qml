import QtQuick
import QtTest
import Nuvel.Desktop
import Nuvel.Testing

// The home page as drawn in a real window at the launcher's size, saved as screenshots to look at: the
// companion-focus layout on the default art, the split layout with a conversation, and the overlay with
// its badge, task pill and prompt. The stand-in character marks its square (magenta frame) and its model
// canvas (cyan), so the screenshots show where the stage puts the character.
Item {
    id: root
    width: 1280
    height: 820

    FakeAppController {
        id: fake
        activeCharacter: "kessa"
    }

    Component {
        id: markedItem
        FakeCharacterItem {
            Rectangle {
                anchors.fill: parent
                color: "transparent"
                border.color: "#ff00ff"
                border.width: 3
            }
            Rectangle {
                x: parent.contentRect.x
                y: parent.contentRect.y
                width: parent.contentRect.width
                height: parent.contentRect.height
                color: "#6000e0ff"
            }
        }
    }

    Component {
        id: pageComponent
        HomePage {
            width: root.width
            height: root.height
            controller: fake
            overlayMode: false
            overlayScale: 1
            characterVisible: true
        }
    }

    property var page: null

    TestCase {
        name: "HomeDrawn"
        when: windowShown

        function init() {
            fake.characters.items = [{ id: "kessa", name: "Kessa" }];
            fake.characters.assets = [];
            fake.runtimeStatus.state = "running";
            fake.runtimeStatus.phase = "idle";
            page = createTemporaryObject(pageComponent, root);
            const stage = findChild(page, "homeCharacterSurface");
            stage.characterItemComponent = markedItem;
            fake.characters.assets = [{ characterId: "kessa", modelFilePath: "C:/models/kessa.model3.json" }];
            stage.surface.slotAItem.load();
        }

        function cleanup() {
            fake.characters.assets = [];
            fake.chat.history = {};
            fake.runtimeStatus.caption = "";
            fake.runtimeStatus.computerTaskPhase = "";
        }

        // waitForRendering would wait out its whole time-out on a scene that has stopped changing.
        function save(name) {
            wait(150);
            const image = grabImage(page);
            if (TestEnvironment.screenshotFolder !== "")
                image.save(TestEnvironment.screenshotFolder + "/" + name + ".png");
            return image;
        }

        function isMarker(colour) {
            return colour.r > 0.8 && colour.g < 0.3 && colour.b > 0.8;
        }

        function test_companion_focus() {
            const stage = findChild(page, "homeCharacterSurface");
            const image = save("home-focus");
            // The stage is centred at 0.73 of the width; its character square is centred in it.
            const square = stage.frontItem;
            const topLeft = square.mapToItem(page, 0, 0);
            const left = Math.round(topLeft.x) + 1;
            const middleY = Math.round(topLeft.y + square.height / 2);
            // The square's left edge, looked for down its whole height: the lobby's controls lie over part of it.
            const markedAt = function (picture) {
                for (let y = Math.max(0, Math.round(topLeft.y)); y < page.height; y += 4)
                    if (isMarker(picture.pixel(left, y)))
                        return true;
                return false;
            };
            if (left >= 0 && left < page.width && middleY < page.height)
                verify(markedAt(image), "the character's square is where the stage puts it");
            compare(stage.x, 474);
            verify(!Qt.colorEqual(image.pixel(20, 20), Theme.canvas), "the default art fills the page");
        }

        function test_split_chat() {
            page.layoutMode = "split_chat_right";
            fake.chat.history = {
                user: [{ text: "Can you open my notes?", createdAt: "2026-01-01T10:00:00Z" }],
                companion: [{ text: "Opened them. Anything to add?", createdAt: "2026-01-01T10:00:05Z" },
                            { text: "I could not finish the task.", createdAt: "2026-01-01T10:01:00Z",
                              goalStatus: "blocked" }]
            };
            const draft = findChild(page, "messageDraft");
            draft.text = "Add milk";
            const image = save("home-split-chat");
            const divider = findChild(page, "homeSplitDivider");
            compare(divider.x, 654);
            const grip = findChild(page, "homeSplitDividerGrip");
            const gripCentre = grip.mapToItem(page, grip.width / 2, 2);
            verify(!Qt.colorEqual(image.pixel(gripCentre.x, gripCentre.y), image.pixel(gripCentre.x - 30, gripCentre.y)),
                   "the grip is drawn");
        }

        function test_overlay() {
            root.Window.window.color = "#202830";
            page.overlayMode = true;
            page.width = 744;
            page.height = 768;
            fake.runtimeStatus.phase = "speaking";
            fake.runtimeStatus.caption = "The meeting moved to three o'clock, and I added it to your calendar.";
            fake.runtimeStatus.computerTaskPhase = "acting";
            tryCompare(findChild(page, "overlayPrompt"), "opacity", 1);
            const image = save("home-overlay");
            const badge = findChild(page, "overlayStatusPill");
            verify(badge.visible);
            verify(Qt.colorEqual(image.pixel(2, 2), image.pixel(740, 2)), "nothing is painted in the corners");
        }
    }
}
