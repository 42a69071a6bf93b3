import QtQuick
import Nuvel.Desktop
import Nuvel.Native

// A part of the lobby that a character can reach (zoomed in, dragged, or tall): while it lies over the
// character's native window it has one of its own above it, with the page's backdrop under its content and
// shaped as its opaque plates, so that beside them the character's window shows.
NativeWindowPane {
    id: lobbyPane

    // The home page, whose character the part may lie over.
    property Item page: null

    // The outline of plates (rectangles in the pane with their corner radius) as one shape: each plate's
    // rounded outline, a pixel wider for its smoothed edge, joined to the next along their common bottom
    // line, which encloses nothing, so that between the plates the character's window shows.
    function platesOutline(plates) {
        const points = [];
        let baseline = 0;
        for (let i = 0; i < plates.length; ++i)
            baseline = Math.max(baseline, plates[i].y + plates[i].height + 1);
        const steps = 6;
        for (let i = 0; i < plates.length; ++i) {
            const p = plates[i];
            const left = p.x - 1, top = p.y - 1, right = p.x + p.width + 1, bottom = p.y + p.height + 1;
            const r = Math.min(p.radius, (right - left) / 2, (bottom - top) / 2);
            const middle = (left + right) / 2;
            points.push(Qt.point(middle, baseline));
            points.push(Qt.point(middle, bottom));
            const corners = [[left + r, bottom - r, 90], [left + r, top + r, 180], [right - r, top + r, 270],
                             [right - r, bottom - r, 0]];
            for (let c = 0; c < corners.length; ++c) {
                for (let s = 0; s <= steps; ++s) {
                    const angle = (corners[c][2] + 90 * s / steps) * Math.PI / 180;
                    points.push(Qt.point(corners[c][0] + r * Math.cos(angle), corners[c][1] + r * Math.sin(angle)));
                }
            }
            points.push(Qt.point(middle, bottom));
            points.push(Qt.point(middle, baseline));
        }
        return points;
    }

    above: true
    active: page !== null && page.characterPanesWanted && page.overCharacter(sceneRect)
    // What is drawn over the character (the launcher's toast) lies over the lobby too: while it does, the
    // part stays in the scene, where the toast is drawn above it, not under a window of its own.
    obstacles: page !== null ? page.characterObstacles : []
    coveredByPopups: true

    Loader {
        anchors.fill: parent
        active: lobbyPane.page !== null
        sourceComponent: HomePaneBackdrop {
            page: lobbyPane.page
            pane: lobbyPane
        }
    }
}
