import QtQuick
import QtQuick.Controls.Basic
import QtTest
import Nuvel.Desktop
import Nuvel.Testing

// The components as drawn in a real window, saved as screenshots to look at: the download screen's four
// views, the three layout cards, the controls and feedback components, and masked portraits. The probes
// check what the eye would: the masks cut the corners, the views show their parts.
Item {
    id: root
    width: 1100
    height: 720

    FakeAppController {
        id: fakeController
        activeCharacter: "tamsel"
    }

    AppUpdateModel {
        id: updateModel
        state: "available"
        // Unsigned 64-bit properties take no literal in a declaration.
        Component.onCompleted: {
            totalBytes = 104857600;
            downloadedBytes = 39845888;
            bytesPerSecond = 2621440;
            etaSeconds = 25;
        }
    }

    Loader {
        id: stage
        width: root.width
        height: root.height
    }

    Component {
        id: downloadScreen
        BlockingDownloadShell {
            model: updateModel
            state: updateModel.state
            offerState: "available"
            promptTitle: state === "checking" ? "Checking for updates" : "Update available"
            promptMessage: state === "checking" ? "This takes a moment." : "Nuvel 2.4 brings a calmer overlay and faster replies."
            progressTitle: "Downloading update"
            primaryText: "Update now"
            errorFallback: "The update could not be downloaded. Check your connection and try again."
            promptObjectName: "updatePrompt"
            progressObjectName: "updateProgress"
            showSize: true
            spinnerVisible: state === "checking"
        }
    }

    Component {
        id: layoutCards
        Rectangle {
            color: Theme.canvas
            Row {
                x: 32
                y: 32
                spacing: 24
                LayoutPreviewCard {
                    objectName: "focusCard"
                    controller: fakeController
                    layoutMode: "companion_focus"
                    title: "Companion focus"
                    description: "Your companion front and centre, with chat bubbles and a message bar."
                    recommended: true
                    selected: true
                }
                LayoutPreviewCard {
                    objectName: "rightCard"
                    controller: fakeController
                    layoutMode: "split_chat_right"
                    title: "Chat on the right"
                    description: "The companion on the left, the conversation beside it."
                }
                LayoutPreviewCard {
                    objectName: "leftCard"
                    controller: fakeController
                    layoutMode: "split_chat_left"
                    title: "Chat on the left"
                    description: "The conversation first, the companion on the right."
                }
            }
        }
    }

    Component {
        id: controlsSheet
        Rectangle {
            color: Theme.canvas
            Column {
                x: 32
                y: 32
                spacing: 20
                Row {
                    spacing: 16
                    NuvelButton { text: "Primary" }
                    NuvelButton { text: "Send"; iconName: "send"; kind: "light" }
                    NuvelButton { text: "Secondary"; kind: "secondary" }
                    NuvelButton { text: "Ghost"; kind: "ghost" }
                    NuvelButton { text: "Delete"; kind: "danger"; iconName: "trash" }
                    NuvelButton { text: "Loading"; loading: true; kind: "secondary" }
                    NuvelButton { text: "Disabled"; enabled: false }
                }
                Row {
                    spacing: 16
                    NuvelIconButton { iconName: "gear-filled"; tooltip: "Settings" }
                    NuvelIconButton { iconName: "close"; filled: false; tooltip: "Close" }
                    NuvelSpinner { anchors.verticalCenter: parent.verticalCenter }
                    NuvelTextField { width: 260; placeholderText: "E-mail address"; iconName: "mail" }
                    NuvelTextField { width: 220; text: "not-an-address"; error: true }
                    NuvelComboBox {
                        options: [{ value: "a", label: "Speakers (built-in)" }, { value: "b", label: "Headset" }]
                    }
                }
                Row {
                    spacing: 24
                    NuvelSwitch { text: "Start with the system"; checked: true; anchors.verticalCenter: parent.verticalCenter }
                    NuvelSwitch { text: "Push to talk"; anchors.verticalCenter: parent.verticalCenter }
                    NuvelSlider { width: 220; value: 0.6; anchors.verticalCenter: parent.verticalCenter }
                    StatusPill { text: "Connected"; tone: "success"; anchors.verticalCenter: parent.verticalCenter }
                    StatusPill { text: "Slow network"; tone: "warning"; anchors.verticalCenter: parent.verticalCenter }
                    StatusPill { text: "Offline"; tone: "danger"; anchors.verticalCenter: parent.verticalCenter }
                    StatusPill { text: "Idle"; anchors.verticalCenter: parent.verticalCenter }
                }
                Row {
                    spacing: 16
                    StateBadge { stateName: "listening" }
                    StateBadge { stateName: "thinking" }
                    StateBadge { stateName: "speaking" }
                    StateBadge { stateName: "error"; compact: true }
                    StateBadge { stateName: "disconnected"; compact: true }
                    StateBadge { stateName: "connected"; showLabel: false }
                }
                Row {
                    spacing: 16
                    CharacterPortrait { objectName: "roundPortrait"; controller: fakeController; characterId: "kessa"; width: 64; height: 64 }
                    CharacterPortrait { controller: fakeController; characterId: "tamsel"; width: 64; height: 64; ring: true }
                    CharacterPortrait { controller: fakeController; characterId: "lorin"; width: 44; height: 44; circular: false; cornerRadius: Theme.radiusSmall }
                    CharacterPortrait { controller: fakeController; characterId: "ozhena"; variant: "card"; width: 96; height: 96; circular: false; dimmed: true }
                    CharacterPortrait { controller: fakeController; characterId: "vexa"; characterName: "Vexa"; width: 64; height: 64 }
                    CharacterPortrait { controller: fakeController; characterId: "corvel"; width: 30; height: 30 }
                }
                Item {
                    width: 1000
                    height: 120
                    NuvelToast { objectName: "errorToast"; timeoutMs: 60000; x: 0; y: 0 }
                    NuvelToast { objectName: "successToast"; timeoutMs: 60000; x: 380; y: 0 }
                    NuvelToast { objectName: "infoToast"; timeoutMs: 60000; x: 0; y: 60 }
                }
            }
        }
    }

    TestCase {
        name: "ScreensDrawn"
        when: windowShown

        // waitForRendering would wait out its whole time-out on a scene that has stopped changing.
        function save(item, name) {
            wait(100);
            const image = grabImage(item);
            if (TestEnvironment.screenshotFolder !== "")
                image.save(TestEnvironment.screenshotFolder + "/" + name + ".png");
            return image;
        }

        function cleanup() {
            stage.sourceComponent = undefined;
            Theme.appearanceMode = "dark";
            Theme.companionId = "kessa";
        }

        function test_download_screen_views_data() {
            return [
                { tag: "offer", state: "available", prompt: true },
                { tag: "downloading", state: "downloading", prompt: false },
                { tag: "error", state: "error", prompt: true },
                { tag: "waiting", state: "checking", prompt: true }
            ];
        }
        function test_download_screen_views(data) {
            Theme.companionId = "tamsel";
            updateModel.state = data.state;
            stage.sourceComponent = downloadScreen;
            const shell = stage.item;
            tryCompare(shell.children[0], "status", Image.Ready, 5000, "the backdrop loads");
            wait(300);
            const image = save(stage, "download-" + data.tag);
            const prompt = findChild(shell, "updatePrompt");
            compare(prompt.visible, data.prompt);
            // The card's fill shows at its centre-left, the backdrop around it.
            if (data.prompt) {
                const p = prompt.mapToItem(root, 20, prompt.height / 2);
                const fill = image.pixel(p.x, p.y);
                verify(fill.r < 0.2 && fill.g < 0.2 && fill.b < 0.2, "the raised surface " + fill);
            } else {
                const panel = findChild(shell, "updateProgress");
                const p = panel.mapToItem(root, 20, 20);
                const fill = image.pixel(p.x, p.y);
                verify(fill.r < 0.2, "the progress panel " + fill);
            }
        }

        function test_three_layout_cards() {
            Theme.companionId = "tamsel";
            stage.sourceComponent = layoutCards;
            const sheet = stage.item;
            const focus = findChild(sheet, "focusCard");
            compare(focus.height, 278);
            fuzzyCompare(findChild(focus, "preview").height, 150.12, 0.001);
            wait(300);
            const image = save(stage, "layout-cards");
            // The halo of the right-hand split sits at 0.265 of the miniature, its portrait drawn inside.
            const right = findChild(sheet, "rightCard");
            const halo = findChild(right, "avatarHalo");
            const centre = halo.mapToItem(root, halo.width / 2, halo.height / 2);
            const preview = findChild(right, "preview");
            fuzzyCompare(halo.mapToItem(preview, halo.width / 2, 0).x, 0.265 * preview.width, 0.001);
            const px = image.pixel(centre.x, centre.y);
            verify(px.r + px.g + px.b > 0.3, "the portrait shows in the halo: " + px);
        }

        function test_controls_and_portraits_data() {
            return [{ tag: "dark", mode: "dark" }, { tag: "light", mode: "light" }];
        }
        function test_controls_and_portraits(data) {
            Theme.appearanceMode = data.mode;
            stage.sourceComponent = controlsSheet;
            const portrait = findChild(stage.item, "roundPortrait");
            tryCompare(portrait, "imageReady", true);
            findChild(stage.item, "errorToast").show("Could not reach the Nuvel service.");
            findChild(stage.item, "successToast").show("Settings saved", "success");
            findChild(stage.item, "infoToast").show("A new character is available in the shop.", "info");
            tryCompare(findChild(findChild(stage.item, "infoToast"), "toastCard"), "opacity", 1);
            wait(400);
            const image = save(stage, "controls-" + data.tag);
            // The round mask leaves the frame's surface in the corner and the picture at the centre.
            const corner = portrait.mapToItem(root, 4, 4);
            const middle = portrait.mapToItem(root, 32, 40);
            const c = image.pixel(corner.x, corner.y);
            const m = image.pixel(middle.x, middle.y);
            verify(!Qt.colorEqual(c, m), "corner " + c + " centre " + m);
            const skin = Qt.rgba(0xf2 / 255, 0xd6 / 255, 0xc4 / 255, 1);
            verify(Math.abs(m.r - skin.r) < 0.1 && Math.abs(m.g - skin.g) < 0.1, "the face at the centre: " + m);
        }
    }
}
