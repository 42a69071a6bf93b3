import QtQuick
import QtTest
import Nuvel.Desktop
import Nuvel.Testing

// The icon set as drawn: the gallery of every kind, the cut-outs of the filled icons, a stretched item and
// the stroke width at a small size. Pixels are read from the canvas itself (its alpha) and from the window
// (what shows through).
Item {
    id: root
    width: 760
    height: 720

    readonly property var kinds: ["adjust", "alert", "bell", "calendar", "cart", "characters", "chat", "chat-filled",
        "check", "chevron-down", "chevron-left", "chevron-right", "close", "companions-filled", "expand", "external",
        "eye", "eye-off", "gear-filled", "gem", "gift", "gift-filled", "grid", "hanger", "heart", "home", "info",
        "layout", "lock", "login", "mail", "manage", "mic", "minus", "palette", "play", "plus", "refresh", "reset",
        "save", "screen", "send", "settings", "shop", "sparkles", "stop", "trash", "user", "user-filled",
        "user-plus", "user-switch", "volume", "wheel"]

    Rectangle {
        id: gallery
        width: 9 * 84 + 4
        height: Math.ceil((root.kinds.length + 1) / 9) * 84 + 4
        color: Theme.canvas

        Grid {
            x: 2
            y: 2
            columns: 9
            Repeater {
                model: root.kinds.concat(["no-such-icon"])
                Item {
                    required property string modelData
                    width: 84
                    height: 84
                    NuvelIcon {
                        x: 24
                        y: 10
                        width: 36
                        height: 36
                        kind: parent.modelData
                        color: parent.modelData === "no-such-icon" ? Theme.danger : Theme.ink
                    }
                    Text {
                        anchors.horizontalCenter: parent.horizontalCenter
                        y: 56
                        width: 80
                        horizontalAlignment: Text.AlignHCenter
                        elide: Text.ElideRight
                        text: parent.modelData
                        font.pixelSize: Theme.fontSizeCaption
                        color: Theme.muted
                    }
                }
            }
        }
    }

    // Red behind the filled icons, so that a cut-out shows red in the window.
    Rectangle {
        id: backdrop
        y: gallery.height + 8
        width: 3 * 96
        height: 96
        color: "#ff0000"
        Row {
            NuvelIcon { id: chatFilled; width: 96; height: 96; kind: "chat-filled"; color: "#0000ff" }
            NuvelIcon { id: gearFilled; width: 96; height: 96; kind: "gear-filled"; color: "#0000ff" }
            NuvelIcon { id: giftFilled; width: 96; height: 96; kind: "gift-filled"; color: "#0000ff" }
        }
    }

    // grabImage takes the item's own x and y as window coordinates: the grabbed items are the root's children.
    Rectangle {
        id: stretchBox
        x: backdrop.width + 16
        y: gallery.height + 8
        width: 38 + 24 + 48
        height: 48
        color: Theme.canvas
        Row {
            spacing: 24
            NuvelIcon { id: stretched; width: 38; height: 44; kind: "user-filled"; color: "#ffffff" }
            NuvelIcon { id: square; width: 48; height: 48; kind: "user-filled"; color: "#ffffff" }
        }
    }

    NuvelIcon { id: small; x: 600; y: gallery.height + 8; width: 18; height: 18; kind: "minus"; color: "#ffffff" }
    NuvelIcon { id: full; x: 640; y: gallery.height + 8; width: 24; height: 24; kind: "minus"; color: "#ffffff" }

    TestCase {
        name: "IconsDrawn"
        when: windowShown

        function alphaAt(icon, x, y) {
            return icon.getContext("2d").getImageData(x, y, 1, 1).data[3];
        }

        // A paint request is served on a later frame; the probes read what it drew.
        function waitPainted(icon) {
            tryVerify(function () { return icon.available; });
            let painted = false;
            const mark = function () { painted = true; };
            icon.painted.connect(mark);
            icon.requestPaint();
            tryVerify(function () { return painted; }, 5000, "painted");
            icon.painted.disconnect(mark);
            wait(20);
        }

        function test_every_kind_and_an_unknown_one_in_the_gallery() {
            compare(root.kinds.length, 53);
            wait(300);
            const image = grabImage(gallery);
            if (TestEnvironment.screenshotFolder !== "")
                image.save(TestEnvironment.screenshotFolder + "/icon-gallery.png");
            // Each cell draws something in the ink colour: no kind is blank.
            for (let i = 0; i < root.kinds.length + 1; ++i) {
                const cellX = 2 + (i % 9) * 84 + 24, cellY = 2 + Math.floor(i / 9) * 84 + 10;
                let inked = 0;
                for (let y = 0; y < 36; y += 1)
                    for (let x = 0; x < 36; x += 1)
                        if (image.red(cellX + x, cellY + y) > 128)
                            ++inked;
                verify(inked > 20, (root.kinds.concat(["no-such-icon"]))[i] + " draws " + inked + " pixels");
            }
        }

        function test_an_unknown_kind_is_a_ring() {
            const icon = createTemporaryObject(Qt.createComponent("qrc:/qt/qml/Nuvel/Desktop/qml/ui/components/NuvelIcon.qml"), root,
                                               { x: 0, y: 0, width: 48, height: 48, kind: "", color: "#ffffff" });
            verify(icon);
            waitPainted(icon);
            // The ring of radius 8 around the centre: its line at x = 4 and 44 grid units... in pixels 2×.
            compare(alphaAt(icon, 24, 24), 0, "the ring is hollow");
            verify(alphaAt(icon, 24, 8) > 200, "top of the ring");
            verify(alphaAt(icon, 40, 24) > 200, "right of the ring");
            compare(alphaAt(icon, 2, 2), 0);
            icon.kind = "definitely-unknown";
            waitPainted(icon);
            verify(alphaAt(icon, 8, 24) > 200, "left of the ring");
        }

        function test_cut_outs_are_transparent_data() {
            // Scale 4: grid point (x, y) is pixel (4x, 4y).
            return [
                { tag: "chat-filled dots", icon: "chatFilled", holes: [[28, 44], [48, 44], [68, 44]], solid: [[48, 20], [38, 44]] },
                { tag: "gear-filled hole", icon: "gearFilled", holes: [[48, 48], [44, 52]], solid: [[48, 76], [78, 48]] },
                { tag: "gift-filled ribbon gap", icon: "giftFilled", holes: [[48, 40], [48, 70]], solid: [[30, 40], [70, 70]] }
            ];
        }
        function test_cut_outs_are_transparent(data) {
            const icon = ({ chatFilled: chatFilled, gearFilled: gearFilled, giftFilled: giftFilled })[data.icon];
            waitPainted(icon);
            const window = grabImage(backdrop);
            const offset = icon.mapToItem(backdrop, 0, 0);
            for (const hole of data.holes) {
                compare(alphaAt(icon, hole[0], hole[1]), 0, "canvas alpha at " + hole);
                const px = window.pixel(offset.x + hole[0], offset.y + hole[1]);
                verify(px.r > 0.9 && px.b < 0.1, "the red backdrop shows through at " + hole + ": " + px);
            }
            for (const spot of data.solid) {
                compare(alphaAt(icon, spot[0], spot[1]), 255, "canvas alpha at " + spot);
                const px = window.pixel(offset.x + spot[0], offset.y + spot[1]);
                verify(px.b > 0.9 && px.r < 0.1, "the icon's blue at " + spot + ": " + px);
            }
        }

        function test_a_non_square_item_stretches_each_axis() {
            waitPainted(stretched);
            waitPainted(square);
            // The head: a dot of radius 3.5 at (12, 7), 5.54 px wide and 6.42 px high at 38 by 44.
            const cx = 12 * 38 / 24, cy = 7 * 44 / 24;
            verify(alphaAt(stretched, Math.round(cx), Math.round(cy - 5.9)) > 100, "inside vertically");
            compare(alphaAt(stretched, Math.round(cx + 6.2), Math.round(cy)), 0, "outside horizontally");
            // The foot of the bust reaches grid y 21, pixel 38.5 of 44.
            verify(alphaAt(stretched, 19, 37) > 200);
            compare(alphaAt(stretched, 19, 40), 0);
            // The square one at 48: the same head is round.
            verify(alphaAt(square, 24, 14 - 6) > 100);
            verify(alphaAt(square, 24 + 6, 14) > 100);
            const image = grabImage(stretchBox);
            if (TestEnvironment.screenshotFolder !== "")
                image.save(TestEnvironment.screenshotFolder + "/icon-stretch.png");
        }

        function test_default_stroke_at_18_px_is_one_and_a_half_pixels() {
            waitPainted(small);
            waitPainted(full);
            function coverage(icon, column) {
                let sum = 0;
                for (let y = 0; y < icon.height; ++y)
                    sum += alphaAt(icon, column, y);
                return sum / 255;
            }
            fuzzyCompare(coverage(small, 9), 1.5, 0.2);
            fuzzyCompare(coverage(full, 12), 2.0, 0.2);
        }

        function test_changing_the_colour_repaints() {
            waitPainted(full);
            const before = full.getContext("2d").getImageData(12, 12, 1, 1).data;
            verify(before[0] > 200 && before[2] > 200);
            full.color = "#ff0000";
            tryVerify(function () {
                const now = full.getContext("2d").getImageData(12, 12, 1, 1).data;
                return now[0] > 200 && now[2] < 50;
            });
            full.color = "#ffffff";
        }
    }
}
