import QtQuick
import Nuvel.Desktop
import Nuvel.Native

// The page's backdrop under a part of the page drawn in a native window of its own (where no compositor
// shows the page through), drawn only while that pane's content is in its window.
Item {
    id: under

    required property Item page
    required property NativeWindowPane pane
    // The page's origin in the pane, from the pane's place in the window.
    readonly property point pageOrigin: {
        const scene = pane.sceneRect;
        const origin = page.mapToItem(null, 0, 0);
        return Qt.point(origin.x - scene.x, origin.y - scene.y);
    }

    visible: pane.native

    HomeBackdrop {
        x: under.pageOrigin.x
        y: under.pageOrigin.y
        width: under.page.width
        height: under.page.height
        page: under.page
        picturesOnly: true
    }
}
