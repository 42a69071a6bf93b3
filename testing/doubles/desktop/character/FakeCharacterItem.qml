import QtQuick

// A character item as the surface uses it, without the render service: a test says when it has loaded,
// failed or drawn a frame (load, fail, drawFrame), and the item signals as the real one does. Like the real
// item, whose new texture must reach the screen, a drawn frame asks its window for a repaint; it draws nothing
// itself, but only an item with content can ask (a plain Item's update() is ignored), hence the transparent
// rectangle.
Rectangle {
    id: fakeItem

    color: "transparent"

    property string characterId: ""
    property string modelFilePath: ""
    property string renderGroup: ""
    property real mouthOpen: 0
    property real mouthForm: 0
    property string emotion: ""
    property var parameterOverrides: []
    property string physicsQuality: ""
    property bool active: false
    property bool loaded: false
    property string errorMessage: ""
    property real frameGeneration: 0
    property rect contentRect: loaded ? Qt.rect(width * 0.25, height * 0.1, width * 0.5, height * 0.8)
                                      : Qt.rect(0, 0, 0, 0)

    signal renderStatusChanged
    signal frameAdvanced

    function load() {
        errorMessage = "";
        loaded = true;
        drawFrame();
        renderStatusChanged();
    }
    function fail(message) {
        loaded = false;
        errorMessage = message;
        renderStatusChanged();
    }
    function drawFrame() {
        frameGeneration += 1;
        frameAdvanced();
        update();
    }
    // A new character or model file resets the item, as the real one does.
    function reset() {
        const changed = loaded || errorMessage !== "";
        loaded = false;
        errorMessage = "";
        if (changed)
            renderStatusChanged();
    }
    onCharacterIdChanged: reset()
    onModelFilePathChanged: reset()
}
