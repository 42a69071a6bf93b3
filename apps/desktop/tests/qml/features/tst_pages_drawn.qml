import QtQuick
import QtTest
import Nuvel.Desktop
import Nuvel.Testing

// The shop and companions pages as drawn in a real window over the fake controller, saved as screenshots to
// look at; the probes check what the eye would: the accent follows the chosen companion, the stand and the
// cards are where the layout puts them.
Item {
    id: root
    width: 1280
    height: 820

    FakeAppController {
        id: fakeController
    }

    // The window's binding of the accent to the active companion.
    Binding {
        target: Theme
        property: "companionId"
        value: fakeController.activeCharacter
    }

    Rectangle {
        anchors.fill: parent
        color: Theme.canvas
    }

    Loader {
        id: stage
        width: root.width
        height: root.height
    }

    Component {
        id: charactersPage
        CharactersPage {
            controller: fakeController
            characterItemComponent: Component {
                FakeCharacterItem {}
            }
        }
    }

    Component {
        id: shopPage
        ShopPage {
            controller: fakeController
            numberLocale: Qt.locale("en_US")
            characterItemComponent: Component {
                FakeCharacterItem {}
            }
        }
    }

    TestCase {
        name: "PagesDrawn"
        when: windowShown

        // waitForRendering would wait out its whole time-out on a scene that has stopped changing; the pause
        // lets the icons' canvases paint before the picture is taken (nothing is checked against it).
        function save(name) {
            wait(300);
            const image = grabImage(stage);
            if (TestEnvironment.screenshotFolder !== "")
                image.save(TestEnvironment.screenshotFolder + "/" + name + ".png");
            return image;
        }

        function pixelAt(image, item, x, y) {
            const p = item.mapToItem(root, x, y);
            return image.pixel(Math.round(p.x), Math.round(p.y));
        }

        function sameColour(actual, expected, label) {
            const tolerance = 2 / 255;
            verify(Math.abs(actual.r - expected.r) <= tolerance && Math.abs(actual.g - expected.g) <= tolerance
                   && Math.abs(actual.b - expected.b) <= tolerance, label + ": " + actual + " for " + expected);
        }

        function init() {
            fakeController.characters.items = [
                { id: "lorin", name: "Lorin", status: "active" },
                { id: "tamsel", name: "Tamsel", status: "installed" },
                { id: "corvel", name: "Corvel", status: "owned" }
            ];
            fakeController.characters.assets = [];
            fakeController.activeCharacter = "lorin";
            fakeController.clearCalls();
        }

        function cleanup() {
            stage.sourceComponent = undefined;
            fakeController.activeCharacter = "kessa";
        }

        function test_choosing_a_companion_changes_the_accent() {
            stage.sourceComponent = charactersPage;
            const page = stage.item;
            const rule = findChild(page, "companionAccentRule");
            let image = save("companions-lorin");
            sameColour(pixelAt(image, rule, 22, 1), Qt.color("#3d94fa"), "Lorin's accent");
            mouseClick(findChild(page, "companionCardtamsel"));
            mouseClick(findChild(page, "chooseCompanionButton"));
            compare(fakeController.callsOf("selectCharacter")[0].args, ["tamsel"]);
            // The controller's side: the choice lands.
            fakeController.activeCharacter = "tamsel";
            compare(findChild(page, "companionEyebrow").text, "WITH YOU");
            image = save("companions-tamsel");
            sameColour(pixelAt(image, rule, 22, 1), Qt.color("#e25fc0"), "Tamsel's accent");
            const mark = findChild(page, "companionCardMarktamsel");
            verify(mark.visible);
        }

        function test_shop_screens() {
            const media = "https://downloads.nuvel.app/shop/v1/";
            fakeController.auth.resources = { numGems: 1280 };
            fakeController.shop.items = [
                { id: 1, name: "Moon Pin", description: "", price: 120, category: "HAIR", isCharacterRelated: false,
                  shopVisible: true, purchaseKind: "backend", parameters: [{ name: "ParamMoonPin", value: 1 }],
                  serverAvailable: true },
                { id: 2, name: "Dusk Hall", description: "default", price: 500, category: "BG",
                  isCharacterRelated: false, shopVisible: true, purchaseKind: "backend", imageUrl: media + "dusk.png",
                  serverAvailable: true },
                { id: 3, name: "Tide Loop", description: "video", price: 1050, category: "BG",
                  isCharacterRelated: false, shopVisible: true, purchaseKind: "backend", imageUrl: media + "tide.png",
                  videoUrl: media + "tide.mp4", serverAvailable: true },
                { id: 4, name: "Gem Chest", description: "", price: 9.99, category: "Gem", isCharacterRelated: false,
                  shopVisible: true, purchaseKind: "external", serverAvailable: false }
            ];
            fakeController.shop.bundles = [{ id: 9, name: "Lorin Night Set", description: "", totalPrice: 600,
                                             itemIds: [1, 2], character: "lorin", imageUrl: media + "set.png",
                                             serverAvailable: true }];
            fakeController.shop.owned = [{ shopItemId: 2, amount: 1 }];
            fakeController.shop.signedIn = true;
            fakeController.shop.available = true;
            stage.sourceComponent = shopPage;
            const page = stage.item;
            page.selectedGroup = "Featured";
            let image = save("shop-featured");
            const stand = findChild(page, "shopDisplayStand");
            const standFill = pixelAt(image, stand, stand.width / 2, stand.height - 4);
            verify(standFill.r < 0.2 && standFill.g < 0.2 && standFill.b < 0.2, "the stand's surface " + standFill);
            const selectedCard = findChild(page, "catalogCard1");
            sameColour(pixelAt(image, selectedCard, selectedCard.width / 2, 1), Qt.color("#3d94fa"),
                       "the selected card's accent outline");
            page.wardrobeMode = true;
            save("shop-wardrobe");
            page.wardrobeMode = false;
            page.selectedKey = "item-3";
            page.pendingKey = "item-3";
            page.purchaseDialog.open();
            tryCompare(page.purchaseDialog, "opened", true);
            save("shop-confirmation");
            page.purchaseDialog.close();
            tryCompare(page.purchaseDialog, "visible", false);
        }
    }
}
