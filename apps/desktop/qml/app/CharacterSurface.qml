import QtQuick
import QtQuick.Controls.Basic
import Nuvel.Desktop
import Nuvel.Native

// One character on screen through two character items (slots 0 and 1). A new character loads in the slot
// that is not showing and cross-fades in only once its first frame exists, so the stage is never empty
// between two characters. The surface also publishes the character's hit rectangles.
Item {
    id: surface

    property var characterState: ({})
    property var characterAssets: []
    property string characterId: "tamsel"
    property string characterName: "Nuvel"
    property string renderGroup: "primary"
    property var parameterOverrides: []
    property real mouthOpen: Math.max(0, Math.min(1, mouthValue("open")))
    property real mouthForm: Math.max(-1, Math.min(1, mouthValue("form")))
    property real viewScale: 1
    // The renderer fills 0.88 of the model's canvas; this keeps the figure at its size with a 0.94 fill.
    readonly property real safeCanvasScale: 0.94 / 0.88
    readonly property real displayScale: Math.max(0.1, Math.min(4, stateScale * viewScale * safeCanvasScale))
    readonly property real stateScale: characterState && characterState.scale ? characterState.scale : 1
    readonly property real renderExtent: Math.min(width, height) * displayScale
    readonly property string emotion: characterState && characterState.emotion ? characterState.emotion : "neutral"
    readonly property string physicsQuality: characterState && characterState.physicsQuality
                                             ? characterState.physicsQuality : "balanced"
    readonly property string modelFilePath: modelPathFor(characterId, characterAssets)
    property int frontSlot: 0
    property string slotACharacterId: ""
    property string slotAModelPath: ""
    property string slotBCharacterId: ""
    property string slotBModelPath: ""
    // The item type of the slots; tests put a stand-in item here.
    property Component characterItemComponent: Component {
        Live2DCharacterItem {}
    }
    readonly property var slotAItem: slotA.item
    readonly property var slotBItem: slotB.item
    readonly property var frontItem: frontSlot === 0 ? slotA.item : slotB.item
    readonly property real renderedFrameGeneration: frontItem ? frontItem.frameGeneration : 0
    readonly property bool hasRenderedCharacter: (slotA.item !== null && slotA.item.loaded)
                                                 || (slotB.item !== null && slotB.item.loaded)
    readonly property string targetError: {
        if (slotACharacterId === characterId && slotA.item)
            return slotA.item.errorMessage;
        if (slotBCharacterId === characterId && slotB.item)
            return slotB.item.errorMessage;
        return "";
    }
    readonly property rect characterHitRect: {
        const front = frontItem;
        if (front && front.loaded && front.contentRect.width > 0 && front.contentRect.height > 0) {
            const r = front.contentRect;
            const box = frontSlot === 0 ? slotA : slotB;
            return Qt.rect(box.x + r.x, box.y + r.y, r.width, r.height);
        }
        return Qt.rect(loadingPanel.x, loadingPanel.y, loadingPanel.width, loadingPanel.height);
    }
    // Where the front character's frames draw, in the surface; empty while that is not known.
    readonly property rect characterPaintedRect: {
        const front = frontItem;
        const r = front && front.loaded && front.paintedRect !== undefined ? front.paintedRect : Qt.rect(0, 0, 0, 0);
        if (r.width <= 0 || r.height <= 0)
            return Qt.rect(0, 0, 0, 0);
        const box = frontSlot === 0 ? slotA : slotB;
        return Qt.rect(box.x + r.x, box.y + r.y, r.width, r.height);
    }
    // The front item's place in the surface.
    readonly property rect frontItemRect: {
        const box = frontSlot === 0 ? slotA : slotB;
        return Qt.rect(box.x, box.y, box.width, box.height);
    }
    // Both slots show while one fades into the other.
    readonly property bool crossFading: (slotAOpacity > 0 && slotAOpacity < 1) || (slotBOpacity > 0 && slotBOpacity < 1)
    readonly property rect interactionHitRect: Qt.rect(characterHitRect.x + 0.25 * characterHitRect.width,
                                                       characterHitRect.y + 0.11 * characterHitRect.height,
                                                       0.5 * characterHitRect.width,
                                                       0.78 * characterHitRect.height)

    Accessible.name: qsTr("%1 character preview").arg(characterName)
    Accessible.description: targetError

    function mouthValue(field) {
        const mouth = characterState ? characterState.mouth : undefined;
        return mouth && mouth[field] ? mouth[field] : 0;
    }

    function modelPathFor(id, list) {
        const assets = list ? list : [];
        for (let i = 0; i < assets.length; ++i) {
            if (assets[i].characterId === id)
                return assets[i].modelFilePath ? assets[i].modelFilePath : "";
        }
        return "";
    }

    // The wanted model file read afresh: a change handler of the id may run before the binding of
    // modelFilePath has caught up with it.
    function wantedModelPath() {
        return modelPathFor(characterId, characterAssets);
    }

    function slotId(slot) {
        return slot === 0 ? slotACharacterId : slotBCharacterId;
    }

    function slotPath(slot) {
        return slot === 0 ? slotAModelPath : slotBModelPath;
    }

    function slotItem(slot) {
        return slot === 0 ? slotA.item : slotB.item;
    }

    function stageTarget() {
        const path = wantedModelPath();
        if (characterId === "" || path === "")
            return;
        for (let slot = 0; slot < 2; ++slot) {
            if (slotId(slot) === characterId && slotPath(slot) === path) {
                promoteIfReady(slot);
                return;
            }
        }
        const target = hasRenderedCharacter ? 1 - frontSlot : frontSlot;
        if (target === 0) {
            slotAModelPath = path;
            slotACharacterId = characterId;
        } else {
            slotBModelPath = path;
            slotBCharacterId = characterId;
        }
    }

    function promoteIfReady(slot) {
        const item = slotItem(slot);
        if (item && item.loaded && slotId(slot) === characterId && slotPath(slot) === wantedModelPath())
            frontSlot = slot;
    }

    // A slot draws while it is in front or holds the wanted character; one that holds the wanted id with
    // an older model file does not, so a replaced model stops rendering once the new one is in front.
    function slotActive(slot, item) {
        if (!surface.visible || item.modelFilePath === "")
            return false;
        return frontSlot === slot || (item.characterId === characterId && item.modelFilePath === modelFilePath);
    }

    function bindSlot(slot, item) {
        item.objectName = slot === 0 ? "nativeCharacterA" : "nativeCharacterB";
        item.characterId = Qt.binding(function () { return surface.slotId(slot); });
        item.modelFilePath = Qt.binding(function () { return surface.slotPath(slot); });
        item.renderGroup = Qt.binding(function () { return surface.renderGroup; });
        item.mouthOpen = Qt.binding(function () { return surface.mouthOpen; });
        item.mouthForm = Qt.binding(function () { return surface.mouthForm; });
        item.emotion = Qt.binding(function () { return surface.emotion; });
        item.parameterOverrides = Qt.binding(function () { return surface.parameterOverrides; });
        item.physicsQuality = Qt.binding(function () { return surface.physicsQuality; });
        item.active = Qt.binding(function () { return surface.slotActive(slot, item); });
        item.opacity = Qt.binding(function () { return slot === 0 ? surface.slotAOpacity : surface.slotBOpacity; });
        item.renderStatusChanged.connect(function () { surface.promoteIfReady(slot); });
    }

    // The slots' opacities, animated here since the items are made at run time.
    property real slotAOpacity: frontSlot === 0 ? 1 : 0
    property real slotBOpacity: frontSlot === 1 ? 1 : 0
    Behavior on slotAOpacity {
        NumberAnimation { duration: Theme.durationSlow; easing.type: Theme.easingStandard }
    }
    Behavior on slotBOpacity {
        NumberAnimation { duration: Theme.durationSlow; easing.type: Theme.easingStandard }
    }

    // Each slot is a square of renderExtent, centred; the loader sizes its item to it.
    Loader {
        id: slotA
        anchors.centerIn: parent
        width: surface.renderExtent
        height: surface.renderExtent
        sourceComponent: surface.characterItemComponent
        onLoaded: surface.bindSlot(0, item)
    }

    Loader {
        id: slotB
        anchors.centerIn: parent
        width: surface.renderExtent
        height: surface.renderExtent
        sourceComponent: surface.characterItemComponent
        onLoaded: surface.bindSlot(1, item)
    }

    Item {
        id: loadingPanel
        objectName: "characterLoadingPanel"
        anchors.centerIn: parent
        width: Math.min(surface.width * 0.72, 340)
        height: Math.min(surface.height * 0.78, 460)

        Label {
            objectName: "characterPreviewUnavailable"
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            anchors.margins: Theme.chrome.loadingLabelMargin
            visible: !surface.hasRenderedCharacter && surface.targetError !== ""
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: qsTr("Character preview unavailable")
            font.family: Theme.fontFamily
            font.pixelSize: Theme.fontSizeBodyLarge
            font.weight: Theme.weightDemi
            color: Theme.ink
        }
    }

    onCharacterIdChanged: stageTarget()
    onModelFilePathChanged: stageTarget()
    Component.onCompleted: stageTarget()
}
