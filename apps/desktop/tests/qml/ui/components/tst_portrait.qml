import QtQuick
import QtTest
import Nuvel.Desktop
import Nuvel.Testing

Item {
    id: root
    width: 400
    height: 400

    readonly property string scratch: TestEnvironment.scratchFolder
    readonly property string oddPicture: scratch + "/odd #1?50%.png"

    FakeAppController {
        id: fakeController
    }

    Component {
        id: portraitComponent
        CharacterPortrait {
            controller: fakeController
            width: 64
            height: 64
        }
    }

    TestCase {
        name: "CharacterPortrait"
        when: windowShown

        function init() {
            fakeController.characters.assets = [];
        }

        function make(properties) {
            return createTemporaryObject(portraitComponent, root, properties || {});
        }

        function image(portrait) {
            return findChild(portrait, "portraitImage");
        }

        // The image's own warning for a picture file a case names on purpose, once for each portrait that
        // tries it.
        function expectMissing(fileName) {
            ignoreWarning(new RegExp("QML Image: Cannot open: file://.*/" + fileName.replace(/\./g, "\\.") + "$"));
        }

        function letter(portrait) {
            return findChild(portrait, "portraitLetter");
        }

        function test_local_file_urls_data() {
            return [
                { tag: "drive path", path: "C:\\Users\\me\\a.png", url: "file:///C:/Users/me/a.png" },
                { tag: "extended-length prefix", path: "\\\\?\\C:\\Users\\me\\a.png", url: "file:///C:/Users/me/a.png" },
                { tag: "posix path", path: "/home/me/a.png", url: "file:///home/me/a.png" },
                { tag: "hash, question mark and percent", path: "/home/me/odd #1?50%.png", url: "file:///home/me/odd %231%3F50%25.png" },
                { tag: "empty", path: "", url: "" },
                { tag: "only the prefix", path: "\\\\?\\", url: "" }
            ];
        }
        function test_local_file_urls(data) {
            compare(LocalFileUrls.fromPath(data.path).toString(), data.url);
        }

        function test_bundled_artwork_data() {
            const rows = [];
            for (const id of ["kessa", "lorin", "tamsel", "corvel"]) {
                rows.push({ tag: id + " profile", id: id, variant: "", file: "home-profile-" + id + ".png" });
                rows.push({ tag: id + " card", id: id, variant: "card", file: "home-profile-" + id + "-cutout.png" });
                rows.push({ tag: id + " banner", id: id, variant: "banner", file: "home-profile-" + id + ".png" });
            }
            rows.push({ tag: "ozhena profile", id: "ozhena", variant: "", file: "home-profile-ozhena-card.png" });
            rows.push({ tag: "ozhena card", id: "ozhena", variant: "card", file: "home-profile-ozhena-cutout.png" });
            rows.push({ tag: "ozhena banner", id: "ozhena", variant: "banner", file: "home-profile-ozhena-card.png" });
            rows.push({ tag: "other id", id: "pemrith", variant: "", file: "" });
            rows.push({ tag: "capitalised id", id: "Kessa", variant: "", file: "" });
            return rows;
        }
        function test_bundled_artwork(data) {
            const portrait = make({ characterId: data.id, variant: data.variant });
            compare(portrait.bundledPortrait.toString(), data.file === "" ? "" : "qrc:/artwork/" + data.file);
            if (data.file !== "" && data.variant !== "banner") {
                compare(portrait.requestedSource, portrait.bundledPortrait, "built-in art never asks the controller");
                tryCompare(portrait, "imageReady", true);
                compare(letter(portrait).visible, false);
            }
            compare(image(portrait).fillMode, data.variant === "card" ? Image.PreserveAspectFit : Image.PreserveAspectCrop);
        }

        function test_a_controller_file_with_odd_characters_loads() {
            fakeController.characters.assets = [{ characterId: "pemrith", portraitFilePath: root.oddPicture,
                                              cardPortraitFilePath: "", bannerPortraitFilePath: "" }];
            const portrait = make({ characterId: "pemrith" });
            compare(portrait.requestedSource, LocalFileUrls.fromPath(root.oddPicture));
            verify(portrait.requestedSource.toString().endsWith("/odd %231%3F50%25.png"));
            tryCompare(portrait, "imageReady", true);
            verify(!portrait.usingFallback);
            compare(letter(portrait).visible, false);
        }

        function test_a_missing_banner_falls_back_to_the_built_in_picture() {
            expectMissing("no-such-banner.png");
            expectMissing("no-lorin.png");
            fakeController.characters.assets = [{ characterId: "ozhena", portraitFilePath: "", cardPortraitFilePath: "",
                                              bannerPortraitFilePath: root.scratch + "/no-such-banner.png" }];
            const portrait = make({ characterId: "ozhena", variant: "banner" });
            tryCompare(portrait, "usingFallback", true);
            compare(image(portrait).source.toString(), "qrc:/artwork/home-profile-ozhena-card.png");
            tryCompare(portrait, "imageReady", true);
            compare(image(portrait).fillMode, Image.PreserveAspectCrop, "cropped to fill");
            // A new request is tried first, and falls back again on its own.
            fakeController.characters.assets = [{ characterId: "lorin", bannerPortraitFilePath: root.scratch + "/no-lorin.png" }];
            const sources = [];
            image(portrait).sourceChanged.connect(function () { sources.push(image(portrait).source.toString()); });
            portrait.characterId = "lorin";
            tryCompare(portrait, "usingFallback", true);
            verify(sources.indexOf(LocalFileUrls.fromPath(root.scratch + "/no-lorin.png").toString()) >= 0,
                   "the requested banner was tried: " + sources);
            compare(image(portrait).source.toString(), "qrc:/artwork/home-profile-lorin.png");
        }

        function test_without_any_picture_the_initial_letter_shows() {
            const named = make({ characterId: "vexa", characterName: "vexa the bold" });
            compare(named.bundledPortrait.toString(), "");
            compare(named.requestedSource.toString(), "");
            compare(letter(named).visible, true);
            compare(letter(named).text, "V");
            const unnamed = make({ characterId: "kessa", variant: "banner" });
            compare(letter(unnamed).text, "K", "the id's first letter without a name");
            const blank = make({ characterId: "vexa", characterName: "" });
            compare(letter(blank).text, "");
            // A missing file of a character without built-in art keeps the letter: there is no fall-back.
            expectMissing("nowhere/vexa.png");
            expectMissing("nowhere/vexa.png");
            fakeController.characters.assets = [{ characterId: "vexa", portraitFilePath: "/nowhere/vexa.png" }];
            tryCompare(image(named), "status", Image.Error);
            compare(named.usingFallback, false);
            compare(letter(named).visible, true);
        }

        function test_the_first_asset_entry_decides() {
            expectMissing("a/card.png");
            fakeController.characters.assets = [
                { characterId: "vexa", portraitFilePath: "", cardPortraitFilePath: "/a/card.png" },
                { characterId: "vexa", portraitFilePath: root.oddPicture }
            ];
            const portrait = make({ characterId: "vexa" });
            compare(portrait.requestedSource.toString(), "", "its empty path counts");
            const card = make({ characterId: "vexa", variant: "card" });
            compare(card.requestedSource.toString(), "file:///a/card.png");
            fakeController.characters.assets = [{ characterId: "vexa", portraitFilePath: root.oddPicture }];
            tryCompare(portrait, "imageReady", true, 2000, "the list's change is followed");
        }

        function test_the_override_wins() {
            const portrait = make({ characterId: "kessa", sourceOverride: "qrc:/artwork/home-profile-tamsel.png" });
            compare(portrait.requestedSource.toString(), "qrc:/artwork/home-profile-tamsel.png");
        }

        function test_letter_sizes_data() {
            return [{ tag: "30", size: 30, pixels: 14 }, { tag: "44", size: 44, pixels: 15 }, { tag: "100", size: 100, pixels: 35 }];
        }
        function test_letter_sizes(data) {
            const portrait = make({ characterId: "vexa", width: data.size, height: data.size });
            compare(letter(portrait).font.pixelSize, data.pixels);
        }

        function test_frame_ring_and_dimming() {
            const plain = make({ characterId: "vexa", dimmed: true });
            const frame = findChild(plain, "portraitFrame");
            compare(frame.radius, 32);
            compare(frame.border.width, 1);
            compare(image(plain).anchors.margins, 0);
            compare(findChild(plain, "portraitPicture").opacity, 0.32);
            compare(letter(plain).opacity, 1, "the letter is never dimmed");
            const ringed = make({ characterId: "kessa", ring: true, circular: false, cornerRadius: 8 });
            const ringFrame = findChild(ringed, "portraitFrame");
            compare(ringFrame.border.width, 3);
            compare(ringFrame.border.color, Theme.accent);
            compare(ringFrame.radius, 8);
            compare(image(ringed).width, 64 - 6, "inset by the ring on every side");
            compare(findChild(ringed, "portraitMask").radius, 8);
        }
    }
}
