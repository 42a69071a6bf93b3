import QtQuick
import QtTest
import Nuvel.Desktop
import Nuvel.Testing

// The character surface and stage over stand-in character items: which slot loads the wanted character,
// when it comes to the front and fades in, which slots draw, the hit rectangles and the launcher drag.
TestCase {
    id: testCase
    name: "CharacterStage"
    when: windowShown
    width: 800
    height: 600
    // A test case is not shown by itself, and a surface that is not visible draws nothing.
    visible: true

    Component {
        id: stageComponent
        CharacterStage {
            width: 600
            height: 500
            characterItemComponent: Component {
                FakeCharacterItem {}
            }
        }
    }

    readonly property var assets: [
        { characterId: "xara", modelFilePath: "C:\\models\\xara.model3.json" },
        { characterId: "yune", modelFilePath: "C:\\models\\yune.model3.json" },
        { characterId: "zell", modelFilePath: "C:\\models\\zell.model3.json" },
        { characterId: "bare" }
    ]

    property var stage: null
    property var surface: null

    function makeStage(id) {
        stage = createTemporaryObject(stageComponent, testCase, { characterAssets: assets, characterId: id });
        surface = stage.surface;
        return stage;
    }

    function slotItem(slot) {
        return slot === 0 ? surface.slotAItem : surface.slotBItem;
    }

    function showFirst(id) {
        makeStage(id);
        compare(surface.slotACharacterId, id, "the first character goes to the front slot");
        verify(surface.slotAItem.active);
        surface.slotAItem.load();
        compare(surface.frontSlot, 0);
        compare(surface.slotAItem.opacity, 1, "the first character shows without a fade");
    }

    function test_first_character_and_cross_fade() {
        showFirst("xara");
        stage.characterId = "yune";
        compare(surface.slotBCharacterId, "yune");
        compare(surface.slotBModelPath, "C:\\models\\yune.model3.json");
        verify(surface.slotBItem.active, "the back slot loads while transparent");
        compare(surface.frontSlot, 0, "nothing changes before the first frame");
        compare(surface.slotBItem.opacity, 0);
        surface.slotBItem.load();
        compare(surface.frontSlot, 1);
        compare(surface.frontItem, surface.slotBItem);
        verify(!surface.slotAItem.active, "the old front stops drawing at once");
        tryCompare(surface.slotBItem, "opacity", 1, 1000);
        tryCompare(surface.slotAItem, "opacity", 0, 1000);
    }

    function test_fade_takes_the_slow_duration() {
        showFirst("xara");
        stage.characterId = "yune";
        surface.slotBItem.load();
        wait(Theme.durationSlow / 3);
        verify(surface.slotBItem.opacity > 0 && surface.slotBItem.opacity < 1, "mid-fade");
        tryVerify(function () { return surface.slotBItem.opacity === 1; }, 2000);
    }

    function test_x_to_y_to_z_before_the_first_frame() {
        showFirst("xara");
        stage.characterId = "yune";
        stage.characterId = "zell";
        compare(surface.slotBCharacterId, "zell", "the back slot is re-assigned");
        compare(surface.frontSlot, 0, "X stays in front");
        verify(surface.slotAItem.active);
        surface.slotBItem.load();
        compare(surface.frontSlot, 1);
        compare(surface.frontItem.characterId, "zell");
    }

    function test_back_to_x_while_y_loads() {
        showFirst("xara");
        stage.characterId = "yune";
        verify(surface.slotBItem.active);
        stage.characterId = "xara";
        compare(surface.frontSlot, 0);
        verify(!surface.slotBItem.active, "the slot holding Y turns inactive");
        compare(surface.slotBCharacterId, "yune", "and stays assigned");
        // A late frame of Y does not bring it forward.
        surface.slotBItem.load();
        compare(surface.frontSlot, 0);
        stage.characterId = "yune";
        compare(surface.frontSlot, 1, "a later switch finds Y loaded and promotes it");
    }

    function test_a_failing_slot_keeps_the_previous_character() {
        showFirst("xara");
        stage.characterId = "yune";
        surface.slotBItem.fail("LIVE2D_LOAD_FAILED: bad model");
        compare(surface.frontSlot, 0);
        compare(surface.targetError, "LIVE2D_LOAD_FAILED: bad model");
        compare(surface.Accessible.description, "LIVE2D_LOAD_FAILED: bad model");
        verify(!findChild(surface, "characterPreviewUnavailable").visible, "no label while something shows");
        compare(surface.slotAItem.opacity, 1);
    }

    function test_a_first_character_that_fails_shows_the_label() {
        makeStage("xara");
        surface.slotAItem.fail("LIVE2D_LOAD_FAILED: missing");
        verify(findChild(surface, "characterPreviewUnavailable").visible);
        const panel = findChild(surface, "characterLoadingPanel");
        compare(surface.characterHitRect, Qt.rect(panel.x, panel.y, panel.width, panel.height));
        compare(panel.width, Math.min(600 * 0.72, 340));
    }

    function test_a_new_model_file_of_the_same_character() {
        showFirst("xara");
        const moved = assets.slice();
        moved[0] = { characterId: "xara", modelFilePath: "C:\\models\\xara-v2.model3.json" };
        stage.characterAssets = moved;
        compare(surface.slotBModelPath, "C:\\models\\xara-v2.model3.json");
        verify(surface.slotBItem.active);
        verify(surface.slotAItem.active, "the front keeps drawing until the new model is ready");
        surface.slotBItem.load();
        compare(surface.frontSlot, 1);
        verify(!surface.slotAItem.active, "the replaced model stops drawing once it is behind");
    }

    function test_a_character_without_a_model_changes_nothing() {
        showFirst("xara");
        stage.characterId = "bare";
        compare(surface.slotBCharacterId, "");
        compare(surface.frontSlot, 0);
        compare(surface.targetError, "");
        stage.characterId = "";
        compare(surface.slotACharacterId, "xara");
    }

    function test_scale_and_hit_rectangles() {
        makeStage("xara");
        compare(surface.displayScale, 0.94 / 0.88);
        stage.characterState = { scale: 0 };
        compare(surface.displayScale, 0.94 / 0.88, "a scale of 0 counts as 1");
        stage.viewScale = 100;
        compare(surface.displayScale, 4);
        stage.viewScale = 0.001;
        compare(surface.displayScale, 0.1);
        stage.viewScale = 1;
        compare(surface.renderExtent, 500 * 0.94 / 0.88);
        surface.slotAItem.load();
        const item = surface.slotAItem;
        const r = item.contentRect;
        const box = item.parent;
        compare(surface.characterHitRect, Qt.rect(box.x + r.x, box.y + r.y, r.width, r.height));
        const c = surface.characterHitRect;
        compare(surface.interactionHitRect, Qt.rect(c.x + 0.25 * c.width, c.y + 0.11 * c.height, 0.5 * c.width,
                                                    0.78 * c.height));
        stage.characterState = { mouth: { open: 3, form: -5 } };
        compare(item.mouthOpen, 1);
        compare(item.mouthForm, -1);
    }

    function test_a_hidden_surface_draws_nothing() {
        showFirst("xara");
        stage.visible = false;
        verify(!surface.slotAItem.active);
        stage.visible = true;
        verify(surface.slotAItem.active);
    }

    function test_drag_is_clamped_and_off_in_overlay_mode() {
        showFirst("xara");
        stage.dragBoundsWidth = 200;
        stage.dragBoundsHeight = 100;
        const area = findChild(stage, "launcherCharacterDragArea");
        const cx = area.width / 2;
        const cy = area.height / 2;
        mousePress(area, cx, cy, Qt.LeftButton);
        for (let i = 1; i <= 20; ++i)
            mouseMove(area, cx + i * 30, cy + i * 30, 5, Qt.LeftButton);
        mouseRelease(area, cx + 600, cy + 600, Qt.LeftButton);
        compare(stage.persistentTranslation.x, 100);
        compare(stage.persistentTranslation.y, 50);
        stage.persistentTranslation = Qt.vector2d(0, 0);
        stage.overlayMode = true;
        const moved = findChild(stage, "launcherCharacterDragArea");
        mousePress(moved, moved.width / 2, moved.height / 2, Qt.LeftButton);
        for (let j = 1; j <= 10; ++j)
            mouseMove(moved, moved.width / 2 + j * 20, moved.height / 2, 5, Qt.LeftButton);
        mouseRelease(moved, moved.width / 2 + 200, moved.height / 2, Qt.LeftButton);
        compare(stage.persistentTranslation, Qt.vector2d(0, 0));
    }

    // A drag read in one move, as a busy machine reads a quick one: the move that starts it is all of its way.
    function test_a_drag_of_one_move_goes_all_of_its_way() {
        showFirst("xara");
        const area = findChild(stage, "launcherCharacterDragArea");
        const cx = area.width / 2;
        const cy = area.height / 2;
        mousePress(area, cx, cy, Qt.LeftButton);
        mouseMove(area, cx + 80, cy + 30, 5, Qt.LeftButton);
        mouseRelease(area, cx + 80, cy + 30, Qt.LeftButton);
        compare(stage.persistentTranslation, Qt.vector2d(80, 30));
    }
}
