import QtQuick
import Nuvel.Desktop

// The overlay's own controls above the character (a stand-in until its menu, restore tab and notice are
// built). Its hit rectangles tell the shell where the overlay
// catches the mouse; outside overlay mode there are none.
Item {
    id: layer

    required property var app
    property bool menuOpen: false
    property point menuPosition: Qt.point(0, 0)
    // No control is drawn yet, so none catches the mouse.
    readonly property var hitRects: []

    function openMenuAt(localX, localY) {
        if (!app.overlayMode || app.overlayCharacterHidden)
            return;
        app.overlayScalePreview = app.overlayScale;
        app.overlayScalePreviewActive = false;
        menuPosition = Qt.point(localX, localY);
        menuOpen = true;
    }

    function closeMenu() {
        menuOpen = false;
    }
}
