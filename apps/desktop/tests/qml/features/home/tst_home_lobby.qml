import QtQuick
import QtTest
import Nuvel.Desktop
import Nuvel.Testing

// The home lobby alone, hosted in a plain item of the sizes the window takes: its scale, the floors of its
// font sizes, where its parts stand, which buttons work while the home page is busy, and the reward
// readiness it shows. A stand-in rewards object records the dialogs the lobby opens.
Item {
    id: root
    width: 1600
    height: 1000

    FakeAppController {
        id: fakeController
    }

    FakeRewardsPanel {
        id: rewardsStub
    }

    Item {
        id: host
        width: 1280
        height: 820
    }

    Component {
        id: lobbyComponent
        HomeLobby {
            anchors.fill: parent
            controller: fakeController
            character: ({ id: "kessa", name: "Kessa" })
            rewards: rewardsStub
        }
    }

    SignalSpy {
        id: spy
    }

    TestCase {
        id: testCase
        name: "HomeLobby"
        when: windowShown

        property var lobby: null

        function init() {
            rewardsStub.wishAvailable = false;
            rewardsStub.availableDay = 0;
            rewardsStub.hubOpened = 0;
            rewardsStub.wishOpened = 0;
            host.width = 1280;
            host.height = 820;
            lobby = createTemporaryObject(lobbyComponent, host);
            verify(lobby !== null);
            waitForRendering(lobby);
        }

        function part(name) {
            const found = findChild(lobby, name);
            verify(found !== null, name);
            return found;
        }

        // Rows and columns place their items when they are next polished, before the next frame.
        function resize(w, h) {
            host.width = w;
            host.height = h;
            compare(lobby.width, w);
            compare(lobby.height, h);
            const positioners = ["homeBrand", "homeCompanionIdentityContent", "homeCompanionStatusRow",
                                 "homeCompanionPanel", "homeDestinationRow", "homeWishBannerContent"];
            for (const name of positioners) {
                const positioner = part(name);
                tryVerify(function () { return !isPolishScheduled(positioner); }, 5000, name + " is placed");
            }
        }

        function test_scale_data() {
            return [
                { tag: "design canvas", w: 1586, h: 954, scale: 1 },
                { tag: "twice the canvas", w: 3172, h: 1908, scale: 2 },
                { tag: "half width floored", w: 793, h: 954, scale: 0.6 },
                { tag: "tighter axis wins", w: 3172, h: 954, scale: 1 },
                { tag: "launcher default", w: 1280, h: 820, scale: 1280 / 1586 },
                { tag: "launcher minimum", w: 980, h: 640, scale: 980 / 1586 },
                { tag: "tiny floored", w: 300, h: 200, scale: 0.6 }
            ];
        }
        function test_scale(data) {
            resize(data.w, data.h);
            fuzzyCompare(lobby.uiScale, data.scale, 1e-9);
            fuzzyCompare(lobby.inset, 82 * data.scale, 1e-9);
            fuzzyCompare(lobby.actionY, 0.41 * data.h, 1e-9);
        }

        // Each text's pixel size at the floor scale and at the design scale.
        function test_font_floors_data() {
            return [
                { tag: "page name", name: "homePageName", floor: 14, design: 20 },
                { tag: "status word", name: "homeCompanionStatus", floor: 13, design: 20 },
                { tag: "destination label", name: "homeShopButtonLabel", floor: 13, design: 20 },
                { tag: "banner title", name: "homeWishBannerTitle", floor: 18, design: 28 },
                { tag: "banner line", name: "homeWishBannerLine", floor: 13, design: 18 },
                { tag: "primary action", name: "homeMessageButtonLabel", floor: 18, design: 30 },
                { tag: "other action", name: "homeCallButtonLabel", floor: 14, design: 22 },
                { tag: "brand word, unfloored", name: "homeBrandWord", floor: 48 * 0.6, design: 48 },
                { tag: "companion name, unfloored", name: "homeCompanionName", floor: 46 * 0.6, design: 46 }
            ];
        }
        function test_font_floors(data) {
            resize(793, 954);
            compare(lobby.uiScale, 0.6);
            fuzzyCompare(part(data.name).font.pixelSize, data.floor, 1);
            resize(1586, 954);
            compare(part(data.name).font.pixelSize, data.design);
        }

        function test_layout_at_design_size() {
            resize(1586, 954);
            const identity = part("homeCompanionIdentity");
            const actions = part("homeCompanionPanel");
            const dock = part("homeDestinationDock");
            const banner = part("homeWishBanner");
            const brand = part("homeBrand");
            // The actions and the banner lie in panes of their own.
            const actionsAt = actions.mapToItem(lobby, 0, 0);
            const bannerAt = banner.mapToItem(lobby, 0, 0);
            compare(brand.x, 40);
            compare(brand.y, 28);
            compare(identity.x, 82);
            compare(identity.width, 306);
            fuzzyCompare(identity.y + identity.height, 0.41 * 954 - 16, 1e-6);
            compare(identity.height, Math.max(94, part("homeCompanionIdentityContent").height + 24));
            fuzzyCompare(actionsAt.y, 0.41 * 954, 1e-6);
            fuzzyCompare(actionsAt.x, 82, 1e-6);
            compare(actions.height, 80);
            compare(part("homeMessageButton").width, 366);
            compare(part("homeCallButton").width, 274);
            compare(part("homeCallButton").x, 366 + 16);
            compare(dock.x, 88);
            compare(dock.y, 954 - 130 - 62);
            compare(dock.width, 924);
            compare(bannerAt.x, 82);
            compare(bannerAt.y, dock.y - 88 - 32);
            compare(banner.width, 484);
            compare(banner.height, 88);
            // Four destinations without gaps; each plate reaches 18 beyond its button, so the first lies on
            // the inset line.
            const names = ["homeCompanionsButton", "homeWardrobeButton", "homeShopButton", "homeRewardsButton"];
            for (let i = 0; i < names.length; ++i) {
                const button = part(names[i]);
                compare(button.width, (924 - 24) / 4);
                compare(button.height, 130 - 16);
                compare(button.x, i * (924 - 24) / 4);
                const plate = part(names[i] + "Plate");
                compare(plate.x, -18);
                compare(plate.width, button.width + 36);
            }
            const firstPlate = part("homeCompanionsButtonPlate").mapToItem(lobby, 0, 0);
            compare(firstPlate.x, lobby.inset);
        }

        // Every part of the HUD stays inside the lobby, and the stacked parts do not run into each other.
        function test_nothing_clipped_data() {
            return [
                { tag: "1280x820", w: 1280, h: 820 },
                { tag: "980x640", w: 980, h: 640 },
                { tag: "floor at 793x480", w: 793, h: 480 }
            ];
        }
        function test_nothing_clipped(data) {
            resize(data.w, data.h);
            const names = ["homeBrand", "homeCompanionIdentity", "homeCompanionPanel", "homeDestinationDock",
                           "homeWishBanner"];
            const boxes = {};
            for (let i = 0; i < names.length; ++i) {
                const item = part(names[i]);
                const box = item.mapToItem(lobby, 0, 0, item.width, item.height);
                verify(box.x >= 0 && box.y >= 0, names[i] + " starts inside");
                verify(box.x + box.width <= data.w && box.y + box.height <= data.h, names[i] + " ends inside");
                boxes[names[i]] = box;
            }
            verify(boxes.homeBrand.y + boxes.homeBrand.height <= boxes.homeCompanionIdentity.y);
            verify(boxes.homeCompanionIdentity.y + boxes.homeCompanionIdentity.height <= boxes.homeCompanionPanel.y);
            verify(boxes.homeCompanionPanel.y + boxes.homeCompanionPanel.height <= boxes.homeWishBanner.y);
            verify(boxes.homeWishBanner.y + boxes.homeWishBanner.height <= boxes.homeDestinationDock.y);
            // Labels fit their buttons without eliding at these sizes.
            const labels = ["homeMessageButtonLabel", "homeCallButtonLabel", "homeCompanionsButtonLabel",
                            "homeWardrobeButtonLabel", "homeShopButtonLabel", "homeRewardsButtonLabel",
                            "homeWishBannerTitle", "homeWishBannerLine", "homeCompanionName"];
            for (let k = 0; k < labels.length; ++k)
                verify(!part(labels[k]).truncated, labels[k] + " is not elided: " + part(labels[k]).implicitWidth
                       + " in " + part(labels[k]).width + " at " + part(labels[k]).font.pixelSize + " px "
                       + part(labels[k]).font.family);
        }

        function test_long_name_is_elided() {
            lobby.character = { id: "kessa", name: "Kessa of the Very Long Name That Keeps Going" };
            const name = part("homeCompanionName");
            verify(name.truncated);
            const identity = part("homeCompanionIdentity");
            verify(name.width <= identity.width - 63 * lobby.uiScale);
            lobby.character = { id: "kessa", name: "Kessa" };
            verify(!name.truncated);
        }

        // The plate grows with its content and keeps its bottom 16 s above the action row.
        function test_identity_plate_follows_its_content() {
            const identity = part("homeCompanionIdentity");
            const content = part("homeCompanionIdentityContent");
            for (const size of [[1586, 954], [980, 640], [3172, 1908]]) {
                resize(size[0], size[1]);
                const s = lobby.uiScale;
                fuzzyCompare(identity.height, Math.max(94 * s, content.height + 24 * s), 1e-6);
                fuzzyCompare(identity.y + identity.height, lobby.actionY - 16 * s, 1e-6);
                // The content is centred in the plate.
                fuzzyCompare(content.y, (identity.height - content.height) / 2, 0.5);
            }
        }

        function test_online_status() {
            compare(part("homeCompanionStatus").text, "Ready");
            compare(part("homeCompanionStatusDot").color, Theme.stageSecondaryInk);
            lobby.online = true;
            compare(part("homeCompanionStatus").text, "Online");
            compare(part("homeCompanionStatusDot").color, Theme.stageReady);
            lobby.online = false;
            lobby.offline = true;
            compare(part("homeCompanionStatus").text, "Offline", "the backend cannot be reached");
            compare(part("homeCompanionStatusDot").color, Theme.stageSecondaryInk);
            lobby.offline = false;
        }

        readonly property var buttonNames: ["homeMessageButton", "homeCallButton", "homeCompanionsButton",
                                            "homeWardrobeButton", "homeShopButton", "homeRewardsButton",
                                            "homeWishBanner"]

        function test_enabled_data() {
            return [
                { tag: "idle", busy: false, runtimeBusy: false, overlay: true, others: true },
                { tag: "runtime busy", busy: false, runtimeBusy: true, overlay: false, others: true },
                { tag: "busy", busy: true, runtimeBusy: false, overlay: false, others: false },
                { tag: "both", busy: true, runtimeBusy: true, overlay: false, others: false }
            ];
        }
        function test_enabled(data) {
            lobby.busy = data.busy;
            lobby.runtimeBusy = data.runtimeBusy;
            for (let i = 0; i < buttonNames.length; ++i) {
                const button = part(buttonNames[i]);
                const expected = buttonNames[i] === "homeCallButton" ? data.overlay : data.others;
                compare(button.enabled, expected, buttonNames[i]);
                compare(button.contentItem.opacity, expected ? 1 : 0.45, buttonNames[i]);
                verify(button.background.opacity === 1, buttonNames[i] + " keeps its background");
            }
        }

        // Each button reaches its target; a disabled one reaches nothing.
        function test_clicks_data() {
            return [
                { tag: "message", button: "homeMessageButton", signal: "messageRequested" },
                { tag: "overlay", button: "homeCallButton", signal: "overlayRequested" },
                { tag: "companions", button: "homeCompanionsButton", signal: "companionsRequested" },
                { tag: "wardrobe", button: "homeWardrobeButton", signal: "wardrobeRequested" },
                { tag: "shop", button: "homeShopButton", signal: "shopRequested" },
                { tag: "rewards", button: "homeRewardsButton", hub: 1 },
                { tag: "banner", button: "homeWishBanner", wish: 1 }
            ];
        }
        function test_clicks(data) {
            const button = part(data.button);
            if (data.signal) {
                spy.clear();
                spy.target = lobby;
                spy.signalName = data.signal;
            }
            lobby.busy = true;
            mouseClick(button);
            if (data.signal)
                compare(spy.count, 0);
            compare(rewardsStub.hubOpened + rewardsStub.wishOpened, 0);
            lobby.busy = false;
            mouseClick(button);
            if (data.signal)
                compare(spy.count, 1);
            compare(rewardsStub.hubOpened, data.hub || 0);
            compare(rewardsStub.wishOpened, data.wish || 0);
        }

        function test_runtime_busy_blocks_only_the_overlay() {
            spy.clear();
            spy.target = lobby;
            spy.signalName = "overlayRequested";
            lobby.runtimeBusy = true;
            mouseClick(part("homeCallButton"));
            compare(spy.count, 0);
            const message = createTemporaryObject(signalSpyComponent, testCase,
                                                  { target: lobby, signalName: "messageRequested" });
            mouseClick(part("homeMessageButton"));
            compare(message.count, 1);
        }

        Component {
            id: signalSpyComponent
            SignalSpy {}
        }

        function test_reward_readiness_data() {
            return [
                { tag: "nothing ready", wish: false, day: 0, dot: false, line: "View rewards" },
                { tag: "free wish only", wish: true, day: 0, dot: true, line: "Free wish ready" },
                { tag: "gift only", wish: false, day: 3, dot: true, line: "View rewards" },
                { tag: "both", wish: true, day: 2, dot: true, line: "Free wish ready" }
            ];
        }
        function test_reward_readiness(data) {
            rewardsStub.wishAvailable = data.wish;
            rewardsStub.availableDay = data.day;
            compare(part("homeRewardsButtonReadyDot").visible, data.dot);
            compare(part("homeRewardsButton").ready, data.dot);
            compare(part("homeWishBannerLine").text, data.line);
            compare(part("homeRewardsButton").Accessible.name, data.dot ? "Rewards, reward ready" : "Rewards");
            compare(part("homeWishBanner").Accessible.name,
                    data.wish ? "Moonfall Wish, free wish ready" : "Moonfall Wish");
            // Only the Rewards destination carries readiness.
            for (const other of ["homeCompanionsButton", "homeWardrobeButton", "homeShopButton"])
                verify(!part(other + "ReadyDot").visible, other);
        }

        function test_accessible_texts() {
            compare(part("homeMessageButton").Accessible.name, "Message");
            compare(part("homeCallButton").Accessible.name, "Open overlay");
            compare(part("homeCallButton").Accessible.description,
                    "Open the desktop companion for voice and computer assistance");
        }

        // Tab walks every button of the HUD, and visual focus changes the outline.
        function test_tab_order_and_focus_outline() {
            part("homeMessageButton").forceActiveFocus(Qt.TabFocusReason);
            const seen = [];
            for (let i = 0; i < buttonNames.length; ++i) {
                for (let k = 0; k < buttonNames.length; ++k) {
                    if (part(buttonNames[k]).activeFocus)
                        seen.push(buttonNames[k]);
                }
                keyClick(Qt.Key_Tab);
            }
            for (const name of buttonNames)
                verify(seen.indexOf(name) >= 0, name + " takes focus with Tab");

            const shop = part("homeShopButton");
            shop.forceActiveFocus(Qt.TabFocusReason);
            verify(shop.visualFocus);
            compare(part("homeShopButtonPlate").lineWidth, 2);
            compare(part("homeShopButtonPlate").lineColor, Theme.stageAccent);
            part("homeMessageButton").forceActiveFocus(Qt.TabFocusReason);
            compare(part("homeShopButtonPlate").lineWidth, 1);
            compare(part("homeMessageButtonFace").border.width, 2);
            compare(part("homeMessageButtonFace").border.color, Theme.stageInk);
        }

        // The plates' vertex lists and accent edges as the HUD's look asks for them.
        function test_destination_plates_data() {
            return [
                { tag: "companions", name: "homeCompanionsButton", vertices: 5, accent: [0, 2, 3, 4] },
                { tag: "wardrobe", name: "homeWardrobeButton", vertices: 4, accent: [] },
                { tag: "shop", name: "homeShopButton", vertices: 4, accent: [] },
                { tag: "rewards", name: "homeRewardsButton", vertices: 5, accent: [1, 2] }
            ];
        }
        function test_destination_plates(data) {
            const plate = part(data.name + "Plate");
            compare(plate.points.length, data.vertices);
            compare(JSON.stringify(plate.accentEdges), JSON.stringify(data.accent));
            verify(plate.textured);
            fuzzyCompare(plate.accentLineWidth, 4 * lobby.uiScale, 1e-9);
        }

        // Where the banner title's face is missing, the packaged serif stands in.
        function test_banner_title_face() {
            const title = part("homeWishBannerTitle");
            if (Qt.fontFamilies().indexOf("Georgia") >= 0)
                compare(title.font.family, "Georgia");
            else
                compare(title.font.family, "DejaVu Serif");
        }
    }
}
