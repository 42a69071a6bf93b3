import QtQuick
import QtTest
import Nuvel.Desktop
import Nuvel.Native
import Nuvel.Testing

// The home page's geometry and what it draws, with the fake controller and stand-in character items: the
// three layouts at the sizes worked out by hand, the overlay's stage and its badge, task pill and prompt,
// the zoom and the head-keeping offset, the hit rectangle, the backdrop's elements, and the split divider
// with its drag, rubber band, spring and keys.
TestCase {
    id: testCase
    name: "HomeLayout"
    when: windowShown
    width: 1400
    height: 1200
    visible: true

    Component {
        id: controllerComponent
        FakeAppController {}
    }
    Component {
        id: pageComponent
        HomePage {
            overlayMode: false
            overlayScale: 1
            characterVisible: true
        }
    }
    Component {
        id: fakeItemComponent
        FakeCharacterItem {}
    }

    property var fake: null
    property var page: null
    property var stage: null
    property var passedKeys: []

    Keys.onPressed: function (event) {
        passedKeys = passedKeys.concat([event.key]);
    }

    SignalSpy {
        id: commitSpy
        signalName: "splitRatioCommitted"
    }

    function makePage(props, prepare) {
        fake = createTemporaryObject(controllerComponent, testCase);
        fake.characters.items = [{ id: "kessa", name: "Kessa" }, { id: "lorin", name: "Lorin" },
                                 { id: "ozhena", name: "Ozhena" }];
        fake.activeCharacter = "kessa";
        if (prepare)
            prepare(fake);
        page = createTemporaryObject(pageComponent, testCase,
                                     Object.assign({ controller: fake, width: 1280, height: 820 }, props || {}));
        verify(page !== null);
        stage = findChild(page, "homeCharacterSurface");
        commitSpy.clear();
        commitSpy.target = page;
        passedKeys = [];
        return page;
    }

    // Stand-in items in the stage's slots, with the active character's model loaded in front.
    function loadCharacter() {
        stage.characterItemComponent = fakeItemComponent;
        fake.characters.assets = [{ characterId: fake.activeCharacter, modelFilePath: "C:/models/k.model3.json" }];
        stage.surface.slotAItem.load();
        verify(stage.frontItem.loaded);
    }

    function item(name) {
        const found = findChild(page, name);
        verify(found !== null, name);
        return found;
    }

    function near(actual, expected, tolerance, message) {
        verify(Math.abs(actual - expected) <= (tolerance === undefined ? 0.01 : tolerance),
               (message ? message + ": " : "") + actual + " is not " + expected);
    }

    function settleRatio(expected) {
        tryVerify(function () { return Math.abs(page.workingSplitRatio - expected) < 1e-6; }, 5000,
                  "the working ratio settles on " + expected);
    }

    function test_focus_layout_at_1280_by_820_data() {
        return [
            { tag: "kessa", character: "kessa", stageY: 225.10 },
            { tag: "lorin gets 45 lobby units more", character: "lorin", stageY: 259.55 },
            { tag: "ozhena gets 32 pixels more", character: "ozhena", stageY: 257.10 }
        ];
    }

    function test_focus_layout_at_1280_by_820(data) {
        makePage({}, function (c) { c.activeCharacter = data.character; });
        verify(!page.splitLayout);
        compare(page.layoutTop, 92);
        near(page.lobbyUnit, 0.76555, 0.00001);
        near(page.lobbyStageHeight, 720.38);
        near(page.lobbyStageY, data.stageY);
        near(stage.width, 921.6);
        near(stage.height, 720.38);
        compare(stage.x, 474);
        near(stage.y, data.stageY);
        near(page.characterViewportCompensation, 680 / 640, 1e-9);
        near(stage.viewScale, 680 / 640 * 1.49, 1e-9);
        near(page.lobbyControlScale, Math.max(0.6, Math.min(1280 / 1586, 820 / 954)), 1e-9);
    }

    function test_split_layouts_at_1280_by_820_data() {
        return [
            { tag: "chat right", layout: "split_chat_right", characterX: 24, chatX: 664.64, dividerX: 654 },
            { tag: "chat left", layout: "split_chat_left", characterX: 615.36, chatX: 24, dividerX: 604 },
            { tag: "an unknown layout is split with the chat right", layout: "side_by_side", characterX: 24,
              chatX: 664.64, dividerX: 654 }
        ];
    }

    function test_split_layouts_at_1280_by_820(data) {
        makePage({ layoutMode: data.layout });
        verify(page.splitLayout);
        compare(page.layoutTop, 24);
        compare(page.splitAvailableWidth, 1232);
        near(page.characterPaneWidth, 640.64);
        near(page.chatPaneWidth, 591.36);
        near(page.characterPaneX, data.characterX);
        near(page.chatPaneX, data.chatX);
        near(stage.x, data.characterX);
        near(stage.width, 640.64);
        compare(stage.height, 764);
        near(stage.y, 203.29);
        near(page.characterViewportCompensation, 1.19475, 0.00001);
        near(stage.viewScale, 1.19475 * 1.49, 0.0001);
        const divider = item("homeSplitDivider");
        verify(divider.visible);
        compare(divider.x, data.dividerX);
        compare(divider.y, 24);
        compare(divider.width, 22);
        compare(divider.height, 780);
        const dock = item("homeChatDock");
        verify(dock.visible);
        near(dock.x, data.chatX + Theme.spaceMd);
        compare(dock.y, 24);
        near(dock.width, 591.36 - Theme.spaceXl);
        compare(dock.height, 820 - 24 - Theme.spaceLg);
    }

    function test_ratio_limits_by_width_data() {
        return [
            { tag: "1280", width: 1280, minimum: 0.28, maximum: 0.72 },
            { tag: "980", width: 980, minimum: 280 / 932, maximum: 1 - 320 / 932 },
            { tag: "668", width: 668, minimum: 280 / 620, maximum: 1 - 320 / 620 },
            { tag: "500 keeps the 620 minimum", width: 500, minimum: 280 / 620, maximum: 1 - 320 / 620 }
        ];
    }

    function test_ratio_limits_by_width(data) {
        makePage({ width: data.width, layoutMode: "split_chat_right" });
        near(page.layoutSteps.clampedSplitRatio(0), data.minimum, 1e-9);
        near(page.layoutSteps.clampedSplitRatio(1), data.maximum, 1e-9);
        compare(page.layoutSteps.clampedSplitRatio(0.5), Math.max(data.minimum, Math.min(data.maximum, 0.5)));
        if (data.width === 980) {
            near(data.minimum, 0.3004, 0.0001);
            near(data.maximum, 0.6567, 0.0001);
        }
        if (data.width <= 668) {
            near(data.minimum, 0.4516, 0.0001);
            near(data.maximum, 0.4839, 0.0001);
            near(page.characterPaneWidth + page.chatPaneWidth, 620, 1e-9, "the panes reach past the edge");
        }
    }

    function test_resize_moves_the_panes_without_touching_the_ratio() {
        makePage({ layoutMode: "split_chat_right", splitRatio: 0.70 });
        near(page.characterPaneWidth, 0.70 * 1232, 1e-6);
        page.width = 980;
        near(page.characterPaneWidth, (1 - 320 / 932) * 932, 1e-6);
        compare(page.workingSplitRatio, 0.70);
        compare(commitSpy.count, 0);
    }

    function test_overlay_stage_data() {
        return [
            { tag: "scale 1", scale: 1, width: 744, height: 768, stage: [32, 34, 680, 700] },
            { tag: "scale 1.5", scale: 1.5, width: 1116, height: 1152, stage: [48, 51, 1020, 1050] },
            { tag: "a window smaller than the stage", scale: 1, width: 500, height: 600, stage: [0, 0, 500, 600] }
        ];
    }

    function test_overlay_stage(data) {
        makePage({ overlayMode: true, overlayScale: data.scale, width: data.width, height: data.height,
                   layoutMode: "split_chat_left" });
        verify(!page.splitLayout, "the layout is ignored in the overlay");
        verify(!item("homeSplitDivider").visible);
        verify(!item("homeChatDock").visible);
        compare([stage.x, stage.y, stage.width, stage.height], data.stage);
        page.layoutSteps.setStageZoom(1.3);
        // 680 / extent in place of the launcher factors: the character's size does not follow the window.
        near(stage.viewScale, 1.3 * data.scale * 680 / Math.min(data.stage[2], data.stage[3]), 1e-9);
        if (data.width >= 744)
            near(stage.viewScale, 1.3, 1e-9);
        stage.persistentTranslation = Qt.vector2d(40, 30);
        compare([stage.x, stage.y], [data.stage[0], data.stage[1]], "no drag offset in the overlay");
        page.layoutMode = "companion_focus";
        page.overlayMode = false;
        compare(stage.x, Math.round(0.73 * data.width - stage.width / 2) + 40, "the offset survives the overlay");
    }

    function test_zoom_data() {
        return [
            { tag: "set 2.5", start: 1, set: 2.5, expected: 2 },
            { tag: "set 0.654", start: 1, set: 0.654, expected: 0.7 },
            { tag: "set 1.234", start: 1, set: 1.234, expected: 1.23 },
            { tag: "adjust +0.1 at 1.95", start: 1.95, adjust: 0.1, expected: 2 },
            { tag: "adjust -0.1 at 0.75", start: 0.75, adjust: -0.1, expected: 0.7 },
            { tag: "adjust +0.05 at 1.1", start: 1.1, adjust: 0.05, expected: 1.15 }
        ];
    }

    function test_zoom(data) {
        makePage();
        page.layoutSteps.setStageZoom(data.start);
        if (data.set !== undefined)
            page.layoutSteps.setStageZoom(data.set);
        else
            page.layoutSteps.adjustStageZoom(data.adjust);
        compare(page.stageZoom, data.expected);
    }

    function test_reset_stage_view() {
        makePage();
        page.layoutSteps.setStageZoom(1.6);
        stage.persistentTranslation = Qt.vector2d(12, -7);
        page.layoutSteps.resetStageView();
        compare(page.stageZoom, 1);
        compare(stage.persistentTranslation, Qt.vector2d(0, 0));
    }

    function test_zoom_keeps_the_head_in_place_data() {
        return [
            { tag: "focus", layout: "companion_focus" },
            { tag: "split", layout: "split_chat_right" }
        ];
    }

    function test_zoom_keeps_the_head_in_place(data) {
        makePage({ layoutMode: data.layout });
        compare(page.stageZoomHeadOffset, 0, "no offset before the character has loaded");
        loadCharacter();
        compare(page.stageZoomHeadOffset, 0, "none at zoom 1");
        const y1 = stage.y;
        const top1 = stage.y + stage.characterHitRect.y;
        const above = stage.height / 2 - stage.characterHitRect.y;
        verify(above > 0);
        page.layoutSteps.setStageZoom(2);
        near(stage.height / 2 - stage.characterHitRect.y, 2 * above, 0.01, "the top is twice as far above");
        near(stage.y - y1, above, 0.01, "the stage moves down by the top's distance at zoom 1");
        near(stage.y + stage.characterHitRect.y, top1, 0.01, "the head stays at its height");
        page.overlayMode = true;
        compare(page.stageZoomHeadOffset, 0, "none in the overlay");
    }

    function test_hit_rect_is_the_mapped_interaction_rectangle() {
        makePage();
        function check(label) {
            const r = stage.interactionHitRect;
            const hit = page.characterHitRect;
            near(hit.x, stage.x + r.x, 1e-6, label);
            near(hit.y, stage.y + r.y, 1e-6, label);
            near(hit.width, r.width, 1e-6, label);
            near(hit.height, r.height, 1e-6, label);
            verify(hit.width > 0 && hit.height > 0, label);
        }
        check("the loading panel's middle");
        loadCharacter();
        check("the loaded character's middle");
        stage.persistentTranslation = Qt.vector2d(-30, 25);
        check("with a drag offset");
        page.overlayMode = true;
        page.width = 744;
        page.height = 768;
        check("in the overlay");
        page.overlayScale = NaN;
        compare(page.characterHitRect, Qt.rect(0, 0, 0, 0), "not finite gives the empty rectangle");
    }

    function test_companion_state_data() {
        return [
            { tag: "speaking", state: "running", phase: "speaking", expected: "speaking" },
            { tag: "thinking", state: "running", phase: "thinking", expected: "thinking" },
            { tag: "listening", state: "running", phase: "listening", expected: "listening" },
            { tag: "starting", state: "starting", phase: "starting", expected: "connecting" },
            { tag: "reconnecting while running", state: "running", phase: "reconnecting", expected: "connecting" },
            { tag: "crashed but still speaking", state: "crashed", phase: "speaking", expected: "speaking" },
            { tag: "crashed while idle", state: "crashed", phase: "idle", expected: "error" },
            { tag: "failed phase", state: "running", phase: "failed", expected: "error" },
            { tag: "running and idle", state: "running", phase: "idle", expected: "connected" },
            { tag: "stopping", state: "stopping", phase: "stopping", expected: "disconnected" },
            { tag: "empty values", state: "", phase: "", expected: "disconnected" }
        ];
    }

    function test_companion_state(data) {
        makePage();
        fake.runtimeStatus.state = data.state;
        fake.runtimeStatus.phase = data.phase;
        compare(page.companionState, data.expected);
        compare(page.runtimeState, data.state === "" ? "not_running" : data.state);
        compare(page.runtimePhase, data.phase === "" ? "stopped" : data.phase);
    }

    function test_computer_task_label_data() {
        return [
            { tag: "planning", phase: "planning", label: "Planning" },
            { tag: "launching", phase: "launching", label: "Launching" },
            { tag: "waiting_for_window", phase: "waiting_for_window", label: "Waiting for app" },
            { tag: "focusing", phase: "focusing", label: "Focusing app" },
            { tag: "observing", phase: "observing", label: "Checking screen" },
            { tag: "acting", phase: "acting", label: "Using computer" },
            { tag: "completed has none", phase: "completed", label: "" },
            { tag: "empty has none", phase: "", label: "" }
        ];
    }

    function test_computer_task_label(data) {
        makePage({ overlayMode: true, width: 744, height: 768 });
        const badge = item("overlayStatusPill");
        const badgeX = badge.x;
        fake.runtimeStatus.computerTaskPhase = data.phase;
        compare(page.computerTaskPhaseLabel, data.label);
        const pill = item("computerTaskStatus");
        compare(pill.visible, data.label !== "");
        compare(badge.x, badgeX, "the badge stays where it is");
        if (data.label !== "") {
            compare(pill.text, data.label);
            compare(pill.x, badge.x);
            compare(pill.y, badge.y + badge.height + Theme.spaceXs);
        }
    }

    function test_overlay_prompt_text_data() {
        return [
            { tag: "caption", caption: "  Hello there ", phase: "speaking", transcript: "x", expected: "Hello there" },
            { tag: "spaces while thinking show the transcript", caption: "   ", phase: "thinking",
              transcript: "  what time is it  ", expected: "what time is it" },
            { tag: "spaces while speaking show nothing", caption: "   ", phase: "speaking",
              transcript: "what time is it", expected: "" },
            { tag: "nothing", caption: "", phase: "idle", transcript: "", expected: "" },
            { tag: "no speech model, none offered",
              caption: "Local speech model is not installed. Open Settings > Voice in the launcher to add it.",
              phase: "error", transcript: "", offered: false,
              expected: "Voice needs the English speech model, which Nuvel does not offer for download yet. Typed chat works without it." },
            { tag: "no speech model, one offered",
              caption: "Local speech model is not installed. Open Settings > Voice in the launcher to add it.",
              phase: "error", transcript: "", offered: true,
              expected: "Voice needs the speech model. Download it in Settings > Voice; typed chat works without it." }
        ];
    }

    function test_overlay_prompt_text(data) {
        makePage({ overlayMode: true, width: 744, height: 768 });
        fake.content.speechModelOffered = data.offered === true;
        fake.runtimeStatus.caption = data.caption;
        fake.runtimeStatus.transcript = data.transcript;
        fake.runtimeStatus.phase = data.phase;
        compare(page.overlayPromptText, data.expected);
        const prompt = item("overlayPrompt");
        tryCompare(prompt, "opacity", data.expected === "" ? 0 : 1);
        compare(prompt.visible, data.expected !== "");
    }

    function test_prompt_size() {
        makePage({ overlayMode: true, width: 744, height: 768 });
        const prompt = item("overlayPrompt");
        fake.runtimeStatus.caption = "Hi";
        tryCompare(prompt, "opacity", 1);
        compare(prompt.width, 180, "a short text gives the narrowest pill");
        compare(prompt.radius, prompt.height / 2);
        let longText = "";
        while (longText.length < 400)
            longText += "The weather today is mild with a light breeze from the west. ";
        fake.runtimeStatus.caption = longText;
        compare(prompt.width, 360);
        compare(prompt.promptText.lineCount, 3);
        verify(prompt.promptText.truncated, "the third line is elided");
        near(prompt.height, prompt.promptText.implicitHeight + 22, 1e-9);
        const hit = page.characterHitRect;
        near(prompt.x, hit.x + (hit.width - prompt.width) / 2, 1e-6, "centred on the interaction rectangle");
        near(prompt.y, hit.y + 0.76 * hit.height, 1e-6);
    }

    function test_badge_and_prompt_stay_inside_the_window() {
        makePage({ overlayMode: true, width: 400, height: 500 });
        loadCharacter();
        fake.runtimeStatus.caption = "Still here";
        // A large zoom in a small window puts the interaction rectangle past the edges.
        page.layoutSteps.setStageZoom(2);
        const hit = page.characterHitRect;
        const badge = item("overlayStatusPill");
        const prompt = item("overlayPrompt");
        tryCompare(prompt, "opacity", 1);
        verify(hit.x + hit.width + Theme.spaceSm > 400 - badge.width - Theme.spaceSm, "the clamp is needed");
        compare(badge.x, 400 - badge.width - Theme.spaceSm, "8 px inside the right edge");
        verify(hit.y + 0.76 * hit.height > 500 - prompt.height - Theme.spaceSm, "the clamp is needed");
        compare(prompt.y, 500 - prompt.height - Theme.spaceSm, "8 px above the bottom edge");
        verify(hit.y + 0.02 * hit.height < Theme.spaceSm, "the clamp is needed");
        compare(badge.y, Theme.spaceSm, "8 px below the top edge");
    }

    function test_what_is_drawn_data() {
        // A wallpaper that exists, so that the page is drawn as with the user's own.
        const picture = "qrc:/artwork/home-background.png";
        const all = ["mobileHomeBackground", "homeBackgroundBacking", "homeBackgroundImage", "homeVideoBackground",
                     "homeUtilityScrim", "homeSplitScrim", "homeRewardsPanel", "homeCharacterSurface",
                     "overlayStatusPill", "homeSplitDivider", "homeLobby", "homeChatDock"];
        return [
            { tag: "focus, default art", props: {}, shown: ["mobileHomeBackground", "homeRewardsPanel",
                                                             "homeCharacterSurface", "homeLobby"], all: all },
            { tag: "focus, image and video", props: { backgroundImageUrl: picture,
                                                       backgroundVideoUrl: "file:///x.mp4" },
              shown: ["homeBackgroundBacking", "homeBackgroundImage", "homeVideoBackground", "homeUtilityScrim",
                      "homeRewardsPanel", "homeCharacterSurface", "homeLobby"], all: all },
            { tag: "focus, video alone", props: { backgroundVideoUrl: "file:///x.mp4" },
              shown: ["homeVideoBackground", "homeUtilityScrim", "homeRewardsPanel", "homeCharacterSurface",
                      "homeLobby"], all: all },
            { tag: "focus, wallpaper, UI hidden", props: { backgroundImageUrl: picture, lobbyUiHidden: true },
              shown: ["homeBackgroundBacking", "homeBackgroundImage", "homeRewardsPanel", "homeCharacterSurface"],
              all: all },
            { tag: "split, wallpaper", props: { backgroundImageUrl: picture, layoutMode: "split_chat_left" },
              shown: ["homeBackgroundBacking", "homeBackgroundImage", "homeSplitScrim", "homeCharacterSurface",
                      "homeSplitDivider", "homeChatDock"], all: all },
            { tag: "overlay, wallpaper", props: { overlayMode: true, backgroundImageUrl: picture,
                                                  backgroundVideoUrl: "file:///x.mp4" },
              shown: ["homeCharacterSurface", "overlayStatusPill"], all: all },
            { tag: "overlay, character hidden", props: { overlayMode: true, characterVisible: false },
              shown: [], all: all }
        ];
    }

    function test_what_is_drawn(data) {
        makePage(data.props);
        for (let i = 0; i < data.all.length; ++i) {
            const name = data.all[i];
            compare(item(name).visible, data.shown.indexOf(name) >= 0, name);
        }
        // A hidden wallpaper holds no source.
        compare(item("homeBackgroundImage").source.toString(),
                item("homeBackgroundImage").visible ? data.props.backgroundImageUrl : "");
        compare(item("homeVideoBackground").source.toString(),
                item("homeVideoBackground").visible ? data.props.backgroundVideoUrl : "");
    }

    // The backdrop as the page had it: an Image of the picture at the item's device pixels, cropped.
    Component {
        id: referencePictureComponent
        Image {
            source: "qrc:/artwork/home-background.png"
            fillMode: Image.PreserveAspectCrop
            horizontalAlignment: Image.AlignHCenter
            verticalAlignment: Image.AlignVCenter
            sourceSize: Qt.size(Math.ceil(width * Screen.devicePixelRatio), Math.ceil(height * Screen.devicePixelRatio))
            smooth: false
            cache: false
        }
    }
    Component {
        id: texturePictureComponent
        TexturePicture {
            source: "qrc:/artwork/home-background.png"
            smooth: false
        }
    }

    function test_the_backdrops_picture_draws_what_an_image_draws_data() {
        return [
            { tag: "the launcher's page, wider than the picture", width: 1280, height: 820 },
            { tag: "taller than the picture", width: 700, height: 1100 },
            { tag: "odd sizes", width: 333, height: 777 },
            { tag: "nearly the picture's aspect", width: 801, height: 479 }
        ];
    }

    function test_the_backdrops_picture_draws_what_an_image_draws(data) {
        function grabbed(component) {
            const shown = createTemporaryObject(component, testCase, { width: data.width, height: data.height });
            verify(shown !== null);
            waitForRendering(shown);
            const image = grabImage(shown);
            shown.destroy();
            wait(0);
            return image;
        }
        const reference = grabbed(referencePictureComponent);
        const picture = grabbed(texturePictureComponent);
        compare(picture.width, reference.width);
        compare(picture.height, reference.height);
        verify(picture.equals(reference), "the same pixels");
    }

    Component {
        id: hiddenPictureComponent
        Item {
            property alias picture: picture
            TexturePicture {
                id: picture
                anchors.fill: parent
                source: "qrc:/artwork/home-background.png"
                smooth: false
            }
        }
    }

    function test_a_picture_hidden_and_shown_again_draws_it_again_data() {
        return [
            { tag: "itself hidden", hideParent: false },
            { tag: "its parent hidden", hideParent: true }
        ];
    }

    function test_a_picture_hidden_and_shown_again_draws_it_again(data) {
        const size = { width: 640, height: 410 };
        const reference = createTemporaryObject(referencePictureComponent, testCase, size);
        waitForRendering(reference);
        const expected = grabImage(reference);
        reference.destroy();
        const holder = createTemporaryObject(hiddenPictureComponent, testCase, size);
        waitForRendering(holder);
        verify(grabImage(holder).equals(expected), "drawn at first");
        const hidden = data.hideParent ? holder : holder.picture;
        // While hidden it lets its texture go: shown again it must be made again, whole.
        hidden.visible = false;
        waitForRendering(testCase);
        hidden.visible = true;
        waitForRendering(holder);
        compare(holder.picture.errorString, "");
        verify(grabImage(holder).equals(expected), "drawn again");
    }

    function test_a_picture_that_is_not_a_resource_draws_nothing_and_says_why() {
        const window = testCase.Window.window;
        const colour = window.color;
        window.color = "#123456";
        const picture = createTemporaryObject(texturePictureComponent, testCase,
                                              { width: 200, height: 100, source: "file:///etc/hostname" });
        waitForRendering(picture);
        const image = grabImage(picture);
        window.color = colour;
        verify(picture.errorString.indexOf("not one of the program's resources") >= 0, picture.errorString);
        verify(Qt.colorEqual(image.pixel(100, 50), "#123456"), "nothing drawn");
        picture.source = "qrc:/artwork/home-background.png";
        waitForRendering(picture);
        compare(picture.errorString, "");
        verify(!Qt.colorEqual(grabImage(picture).pixel(100, 50), "#123456"), "the picture drawn");
    }

    function test_drawing_order() {
        makePage({ layoutMode: "split_chat_right" });
        verify(item("homeSplitDivider").z > item("homeChatDock").z);
        verify(item("homeRewardsPanel").z > item("homeLobby").z);
        verify(item("homeLobby").z > stage.z);
        compare(item("homeChatDock").z, 2);
    }

    function test_wallpaper_video_pauses_on_another_page() {
        makePage({ backgroundVideoUrl: "file:///x.mp4" });
        const video = item("homeVideoBackground");
        verify(video.playing);
        page.visible = false;
        verify(!video.playing);
        page.visible = true;
        verify(video.playing);
        page.overlayMode = true;
        verify(!video.playing);
        compare(video.source.toString(), "");
    }

    // The page draws nothing of its own over the window's colour, which is transparent in the overlay.
    function test_hidden_overlay_character_paints_nothing() {
        const window = testCase.Window.window;
        const colour = window.color;
        window.color = "#123456";
        makePage({ overlayMode: true, width: 744, height: 768, characterVisible: false });
        fake.runtimeStatus.caption = "Hidden";
        fake.runtimeStatus.computerTaskPhase = "acting";
        fake.runtimeStatus.state = "running";
        waitForRendering(page);
        function paintedPixels() {
            const image = grabImage(page);
            let painted = 0;
            for (let y = 0; y < 768; y += 4) {
                for (let x = 0; x < 744; x += 4) {
                    if (!Qt.colorEqual(image.pixel(x, y), "#123456"))
                        painted += 1;
                }
            }
            return painted;
        }
        const hidden = paintedPixels();
        // The same page with the character shown paints its badge, pill and prompt, so the grab sees paint.
        page.characterVisible = true;
        tryCompare(item("overlayPrompt"), "opacity", 1);
        waitForRendering(page);
        const shown = paintedPixels();
        window.color = colour;
        compare(hidden, 0, "pixels painted over the window colour");
        verify(shown > 0, "the shown companions paint");
    }

    function test_lobby_signals_are_forwarded() {
        makePage();
        const lobby = item("homeLobby");
        const names = [["messageRequested", "messageRequested"], ["overlayRequested", "callRequested"],
                       ["companionsRequested", "companionsRequested"], ["wardrobeRequested", "wardrobeRequested"],
                       ["shopRequested", "shopRequested"]];
        for (let i = 0; i < names.length; ++i) {
            let fired = 0;
            const handler = function () { fired += 1; };
            page[names[i][1]].connect(handler);
            lobby[names[i][0]]();
            page[names[i][1]].disconnect(handler);
            compare(fired, 1, names[i][0]);
        }
        compare(lobby.character.id, "kessa");
        compare(lobby.rewards, item("homeRewardsPanel"));
    }

    function test_rubber_band_data() {
        return [
            { tag: "inside", offset: 0, raw: 0.5, expected: 0.5 },
            { tag: "0.1 above", offset: 0.1, side: 1, expected: 0.72 + 0.24 * 0.1 / 1.8 },
            { tag: "1 above", offset: 1, side: 1, expected: 0.72 + 0.24 / 9 },
            { tag: "0.1 below", offset: 0.1, side: -1, expected: 0.28 - 0.24 * 0.1 / 1.8 }
        ];
    }

    function test_rubber_band(data) {
        makePage({ layoutMode: "split_chat_right" });
        const raw = data.raw !== undefined ? data.raw : (data.side > 0 ? 0.72 + data.offset : 0.28 - data.offset);
        near(page.layoutSteps.rubberbandSplitRatio(raw), data.expected, 1e-9);
        if (data.offset === 1)
            near(page.layoutSteps.rubberbandSplitRatio(raw) - 0.72, 0.0267, 0.0001);
        if (data.offset === 0.1)
            near(Math.abs(page.layoutSteps.rubberbandSplitRatio(raw) - (data.side > 0 ? 0.72 : 0.28)), 0.0133, 0.0001);
    }

    // A left-button drag from the divider's middle, in page coordinates (the divider moves with the panes).
    function dragDivider(dx, whileDragging) {
        const divider = item("homeSplitDivider");
        const x0 = divider.x + 11;
        const y0 = divider.y + 200;
        mousePress(page, x0, y0);
        const steps = 12;
        for (let i = 1; i <= steps; ++i)
            mouseMove(page, x0 + dx * i / steps, y0, 0, Qt.LeftButton);
        verify(divider.dragging);
        if (whileDragging)
            whileDragging();
        mouseRelease(page, x0 + dx, y0, Qt.LeftButton);
        verify(!divider.dragging);
    }

    function test_drag_past_the_maximum() {
        makePage({ layoutMode: "split_chat_right" });
        const divider = item("homeSplitDivider");
        dragDivider(600, function () {
            verify(divider.activeFocus, "the divider takes focus");
            // 0.52 + 600 / 1232 lies 0.287 beyond the maximum.
            const overshoot = 0.52 + 600 / 1232 - 0.72;
            near(page.workingSplitRatio, 0.72 + 0.24 * overshoot / (1 + 8 * overshoot), 1e-6, "resisted overshoot");
            near(page.characterPaneWidth, 0.72 * 1232, 1e-6, "the panes stay at the maximum");
        });
        compare(commitSpy.count, 1);
        near(commitSpy.signalArguments[0][0], 0.72, 1e-9, "the maximum is committed");
        settleRatio(0.72);
    }

    function test_drag_direction_by_side_data() {
        return [
            { tag: "chat right: dragging right widens the character", layout: "split_chat_right", dx: 123,
              expected: 0.52 + 123 / 1232 },
            { tag: "chat left: dragging right narrows the character", layout: "split_chat_left", dx: 123,
              expected: 0.52 - 123 / 1232 }
        ];
    }

    function test_drag_direction_by_side(data) {
        makePage({ layoutMode: data.layout });
        dragDivider(data.dx);
        compare(commitSpy.count, 1);
        near(commitSpy.signalArguments[0][0], data.expected, 1e-6);
        settleRatio(commitSpy.signalArguments[0][0]);
    }

    function test_host_change_during_a_drag_is_not_applied() {
        makePage({ layoutMode: "split_chat_right" });
        const dragged = 0.52 + 62 / 1232;
        dragDivider(62, function () {
            page.splitRatio = 0.3;
            near(page.workingSplitRatio, dragged, 1e-6, "the drag keeps the ratio");
        });
        near(commitSpy.signalArguments[0][0], dragged, 1e-6, "the drag's commit overrides the host");
        settleRatio(dragged);
    }

    function test_host_changes_follow_with_the_spring() {
        makePage({ layoutMode: "split_chat_right" });
        page.splitRatio = 0.6;
        settleRatio(0.6);
        page.splitRatio = 0.9;
        settleRatio(0.72);
        compare(commitSpy.count, 0, "a host change is not committed back");
    }

    function test_divider_keys_data() {
        const a = 1232;
        return [
            { tag: "right layout, Right", layout: "split_chat_right", key: Qt.Key_Right, expected: 0.52 + 16 / a,
              dividerMove: 16 },
            { tag: "right layout, Left", layout: "split_chat_right", key: Qt.Key_Left, expected: 0.52 - 16 / a,
              dividerMove: -16 },
            { tag: "right layout, Home", layout: "split_chat_right", key: Qt.Key_Home, expected: 0.28 },
            { tag: "right layout, End", layout: "split_chat_right", key: Qt.Key_End, expected: 0.72 },
            { tag: "left layout, Left widens the character", layout: "split_chat_left", key: Qt.Key_Left,
              expected: 0.52 + 16 / a, dividerMove: -16 },
            { tag: "left layout, Right", layout: "split_chat_left", key: Qt.Key_Right, expected: 0.52 - 16 / a,
              dividerMove: 16 },
            { tag: "left layout, Home puts the divider right-most", layout: "split_chat_left", key: Qt.Key_Home,
              expected: 0.28 },
            { tag: "left layout, End puts it left-most", layout: "split_chat_left", key: Qt.Key_End, expected: 0.72 }
        ];
    }

    function test_divider_keys(data) {
        makePage({ layoutMode: data.layout });
        const divider = item("homeSplitDivider");
        const before = page.dividerX;
        divider.forceActiveFocus();
        keyClick(data.key);
        compare(commitSpy.count, 1);
        near(commitSpy.signalArguments[0][0], data.expected, 1e-9);
        settleRatio(data.expected);
        if (data.dividerMove !== undefined)
            near(page.dividerX - before, data.dividerMove, 1e-6, "the divider moves with the arrow");
        if (data.key === Qt.Key_Home && data.layout === "split_chat_left")
            near(page.dividerX, 24 + 0.72 * 1232, 1e-6);
        compare(passedKeys.length, 0);
    }

    function test_keys_at_a_limit_still_commit() {
        makePage({ layoutMode: "split_chat_right", splitRatio: 0.72 });
        const divider = item("homeSplitDivider");
        divider.forceActiveFocus();
        keyClick(Qt.Key_Right);
        keyClick(Qt.Key_End);
        compare(commitSpy.count, 2);
        compare(commitSpy.signalArguments[0][0], 0.72);
        compare(commitSpy.signalArguments[1][0], 0.72);
    }

    function test_other_keys_pass_through_the_divider() {
        makePage({ layoutMode: "split_chat_right" });
        item("homeSplitDivider").forceActiveFocus();
        keyClick(Qt.Key_A);
        keyClick(Qt.Key_Up);
        compare(passedKeys, [Qt.Key_A, Qt.Key_Up]);
        compare(commitSpy.count, 0);
    }

    // A focused divider that the layout hides keeps its place in the tab chain for when the split comes back,
    // without asking the window for anything it refuses while the divider holds the focus.
    function test_a_focused_divider_hidden_by_the_layout_comes_back_in_the_tab_chain() {
        makePage({ layoutMode: "split_chat_right" });
        const divider = item("homeSplitDivider");
        divider.forceActiveFocus();
        verify(divider.activeFocus);
        page.layoutMode = "companion_focus";
        verify(!divider.visible);
        page.layoutMode = "split_chat_left";
        verify(divider.visible);
        verify(divider.activeFocusOnTab);
    }
}
