import QtQuick
import QtTest
import Nuvel.Desktop
import Nuvel.Testing

// The home lobby and the reward dialogs as drawn in a real window, saved as screenshots to look at: the lobby
// at the launcher's default and smallest sizes over the home backdrop, the first-week dialog on day 3 and
// the wheel stopped on a won prize. The probes check what the eye would: the banner's mask cuts its corner,
// and the prize won stands under the pointer.
Item {
    id: root
    width: 1280
    height: 820

    FakeAppController {
        id: fakeController
    }

    Item {
        id: host
        width: 1280
        height: 820

        Image {
            id: backdrop
            anchors.fill: parent
            source: "qrc:/artwork/home-background.png"
            fillMode: Image.PreserveAspectCrop
        }
        HomeLobby {
            id: lobby
            anchors.fill: parent
            controller: fakeController
            character: ({ id: "kessa", name: "Kessa" })
            rewards: panel
            online: true
        }
        RewardsPanel {
            id: panel
            controller: fakeController
            showShortcuts: false
            width: 0
            height: 0
        }
    }

    TestCase {
        id: testCase
        name: "LobbyDrawn"
        when: windowShown

        readonly property var prizes: [
            { id: "prize-0", kind: "gems", amount: 250, rarity: "common", weight: 4000 },
            { id: "prize-1", kind: "usage_refill", amount: 1, rarity: "rare", weight: 3000 },
            { id: "prize-2", kind: "reset", amount: 1, rarity: "epic", weight: 2000 },
            { id: "prize-3", kind: "gems", amount: 1000, rarity: "legendary", weight: 1000 }
        ]

        function wishState(claims, lastSpin) {
            return { rewardVersion: 3, weightTotal: 10000, rewards: prizes, availableClaims: claims,
                     maxBankedClaims: 1, nextFreeAt: "", gems: 1200, inventory: { reset: 0, usage_refill: 0 },
                     usage: { usagePercent: 0, exhausted: false, periodEndsAt: "", canRestore: false },
                     lastSpin: lastSpin };
        }
        function firstWeekAtDay(today) {
            const days = [];
            for (let n = 1; n <= 7; ++n) {
                const items = n === 7 ? [{ kind: "gems", amount: 500 }, { kind: "reset", amount: 1 }]
                                      : (n === 4 ? [{ kind: "usage_refill", amount: 1 }]
                                                 : [{ kind: "gems", amount: 50 * n }]);
                days.push({ number: n, status: n < today ? "claimed" : (n === today ? "available" : "locked"),
                            items: items });
            }
            return { complete: false, availableDay: today, nextClaimAt: null, days: days, gems: 1200 };
        }

        // A freshly opened dialog draws its icons when their canvases first paint, which can come a few
        // frames after the dialog shows.
        function iconsPainted(parent, names) {
            for (const name of names) {
                const icon = findChild(parent, name);
                verify(icon !== null, name);
                tryVerify(function () { return icon.context !== null; }, 10000, name + " is painted");
            }
        }

        // waitForRendering would wait out its whole time-out on a scene that has stopped changing.
        function save(item, name) {
            wait(150);
            const image = grabImage(item);
            if (TestEnvironment.screenshotFolder !== "")
                image.save(TestEnvironment.screenshotFolder + "/" + name + ".png");
            return image;
        }

        function initTestCase() {
            fakeController.auth.state = "signed_in";
            fakeController.rewards.loaded = true;
            fakeController.rewards.wish = wishState(1, { id: "before", rewardId: "prize-0", kind: "gems",
                                                         amount: 250, rarity: "common", cost: 0, createdAt: "" });
            fakeController.rewards.daily = firstWeekAtDay(3);
            tryCompare(backdrop, "status", Image.Ready);
            tryCompare(findChild(lobby, "homeWishBannerArt"), "status", Image.Ready);
        }

        function test_lobby_sizes_data() {
            return [
                { tag: "1280x820", w: 1280, h: 820 },
                { tag: "980x640", w: 980, h: 640 }
            ];
        }
        function test_lobby_sizes(data) {
            host.width = data.w;
            host.height = data.h;
            const image = save(host, "lobby-" + data.tag);
            compare(image.width, data.w);
            compare(image.height, data.h);
            // The banner's cut top-left corner shows the backdrop, its middle the tinted art.
            const banner = findChild(lobby, "homeWishBanner");
            const corner = banner.mapToItem(host, 1, 1);
            const outside = banner.mapToItem(host, 1, -4);
            const inCorner = image.pixel(corner.x, corner.y);
            const above = image.pixel(outside.x, outside.y);
            verify(Math.abs(inCorner.r - above.r) < 0.08 && Math.abs(inCorner.g - above.g) < 0.08
                   && Math.abs(inCorner.b - above.b) < 0.08, "the corner is cut: " + inCorner + " vs " + above);
            const middle = banner.mapToItem(host, banner.width * 0.6, banner.height / 2);
            const art = image.pixel(middle.x, middle.y);
            verify(art.b > art.g, "the violet night shows: " + art);
            // The primary action is filled with the stage accent.
            const message = findChild(lobby, "homeMessageButton");
            const face = message.mapToItem(host, message.width * 0.85, message.height / 2);
            const accent = image.pixel(face.x, face.y);
            verify(accent.g > 0.6 && accent.b > 0.7 && accent.r < 0.6, "the accent face: " + accent);
        }

        function test_first_week_dialog() {
            host.width = 1280;
            host.height = 820;
            panel.openHub();
            tryCompare(panel.hub, "opened", true);
            iconsPainted(panel.hub.contentItem, ["iconButtonIcon", "buttonIcon"]);
            save(root, "rewards-hub");
            panel.hub.close();
            panel.dailyDialog.open();
            tryCompare(panel.dailyDialog, "opened", true);
            tryCompare(findChild(panel.dailyDialog.contentItem, "dailyRewardsPortrait"), "status", Image.Ready);
            iconsPainted(panel.dailyDialog.contentItem, ["dailyRewardsCloseButtonIcon", "buttonIcon"]);
            save(root, "rewards-first-week-day-3");
            panel.dailyDialog.close();
            tryCompare(panel.dailyDialog, "visible", false);
        }

        function test_wheel_stops_on_the_prize_won() {
            host.width = 1280;
            host.height = 820;
            panel.openWish();
            tryCompare(panel.wishDialog, "opened", true);
            const button = findChild(panel.wishDialog.contentItem, "moonfallWishSpinButton");
            mouseClick(button);
            compare(fakeController.countOf("spinWish"), 1);
            fakeController.rewardsBusy = true;
            fakeController.rewardsBusy = false;
            fakeController.rewards.wish = wishState(0, { id: "won", rewardId: "prize-2", kind: "reset", amount: 1,
                                                         rarity: "epic", cost: 0, createdAt: "" });
            tryVerify(function () { return panel.wishDialog.rewardVisible && !panel.spinSettling; }, 30000);
            const reveal = findChild(panel.wishDialog.contentItem, "moonfallWishRewardReveal");
            tryCompare(reveal, "running", false);
            compare(findChild(panel.wishDialog.contentItem, "moonfallWishStatus").text, "You won!");
            iconsPainted(panel.wishDialog.contentItem, ["moonfallWishCloseButtonIcon", "buttonIcon"]);
            const image = save(root, "wish-wheel-prize-2");

            const pointer = findChild(panel.wishDialog.contentItem, "moonfallWishPointer");
            const tip = pointer.mapToItem(root, pointer.width / 2, pointer.height / 2);
            const gold = image.pixel(tip.x, tip.y);
            verify(gold.r > 0.9 && gold.g > 0.75 && gold.b < 0.65, "the pointer is gold: " + gold);
            const marker = findChild(panel.wishDialog.contentItem, "moonfallWishPrize2");
            const centre = marker.mapToItem(root, marker.width / 2, marker.height / 2);
            fuzzyCompare(centre.x, tip.x, 1);
            verify(centre.y > tip.y, "the prize stands just below the pointer");
            const wheel = findChild(panel.wishDialog.contentItem, "moonfallWishWheel");
            const middle = wheel.mapToItem(root, wheel.width / 2, wheel.height / 2);
            verify(centre.y < middle.y, "in the wheel's top half");
            panel.wishDialog.close();
        }
    }
}
