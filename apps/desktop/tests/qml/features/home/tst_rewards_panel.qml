import QtQuick
import QtTest
import Nuvel.Desktop
import Nuvel.Testing

// The rewards panel with the fake controller: when it loads the rewards, what it derives from them, the
// hub, and the first-week dialog through a claim, with a lobby bound to the panel as the home page binds it.
Item {
    id: root
    width: 1280
    height: 820

    Component {
        id: controllerComponent
        FakeAppController {}
    }
    Component {
        id: panelComponent
        RewardsPanel {
            showShortcuts: false
            width: 0
            height: 0
        }
    }
    Component {
        id: lobbyComponent
        HomeLobby {
            anchors.fill: parent
            character: ({ id: "kessa", name: "Kessa" })
        }
    }

    TestCase {
        id: testCase
        name: "RewardsPanel"
        when: windowShown

        property var fake: null
        property var panel: null

        function day(number, status, items) {
            return { number: number, status: status, items: items };
        }
        function gems(amount) {
            return { kind: "gems", amount: amount };
        }
        // The backend's first-week state on the third day: days 1 and 2 claimed, day 3 offered.
        function firstWeekAtDay(today) {
            const days = [];
            for (let n = 1; n <= 7; ++n) {
                const status = n < today ? "claimed" : (n === today ? "available" : "locked");
                const items = n === 7 ? [gems(500), { kind: "reset", amount: 1 }]
                                      : (n === 4 ? [{ kind: "usage_refill", amount: 1 }] : [gems(50 * n)]);
                days.push(day(n, status, items));
            }
            return { complete: false, availableDay: today > 0 ? today : null, nextClaimAt: null, days: days,
                     gems: 120 };
        }

        // Runs the event loop until what was deferred before this call has run: deferred calls run in the
        // order they were made.
        property bool turned: false
        function nextTurn() {
            turned = false;
            Qt.callLater(function () { testCase.turned = true; });
            tryVerify(function () { return testCase.turned; });
        }

        // The state after the given day's claim: that day claimed, nothing offered.
        function afterClaiming(number) {
            const state = firstWeekAtDay(number + 1);
            if (number < 7)
                state.days[number].status = "locked";
            state.availableDay = null;
            state.complete = number === 7;
            return state;
        }

        function make(prepare) {
            fake = createTemporaryObject(controllerComponent, testCase);
            if (prepare)
                prepare(fake);
            panel = createTemporaryObject(panelComponent, root, { controller: fake });
            verify(panel !== null);
            return panel;
        }
        function signIn(model) {
            model.auth.state = "signed_in";
        }
        function loadRewards(daily, wish) {
            fake.rewardsBusy = false;
            fake.rewards.loaded = true;
            fake.rewards.wish = wish || {};
            fake.rewards.daily = daily || {};
        }
        function part(name) {
            const found = findChild(panel.dailyDialog.contentItem, name)
                          || findChild(panel.hub.contentItem, name) || findChild(panel, name);
            verify(found, name);
            return found;
        }
        function openDaily() {
            panel.dailyDialog.open();
            tryCompare(panel.dailyDialog, "opened", true);
        }

        function cleanup() {
            if (panel) {
                panel.dailyDialog.close();
                panel.hub.close();
                panel.wishDialog.close();
            }
        }

        // The panel asks for the rewards once after it is created, and then only when it is needed.
        function test_loads_when_needed_data() {
            return [
                { tag: "signed in, not loaded", state: "signed_in", loaded: false, busy: false, calls: 1 },
                { tag: "already loaded", state: "signed_in", loaded: true, busy: false, calls: 0 },
                { tag: "a rewards command runs", state: "signed_in", loaded: false, busy: true, calls: 0 },
                { tag: "signed out", state: "signed_out", loaded: false, busy: false, calls: 0 },
                { tag: "offline from the cache", state: "cached_offline", loaded: false, busy: false, calls: 0 }
            ];
        }
        function test_loads_when_needed(data) {
            make(function (model) {
                model.auth.state = data.state;
                model.rewards.loaded = data.loaded;
                model.rewardsBusy = data.busy;
            });
            compare(fake.countOf("refreshRewards"), 0, "deferred to the next turn");
            nextTurn();
            compare(fake.countOf("refreshRewards"), data.calls);
        }

        function test_opening_a_dialog_loads_a_missing_state() {
            make(signIn);
            nextTurn();
            fake.clearCalls();
            panel.openHub();
            compare(fake.countOf("refreshRewards"), 1);
            verify(panel.hub.visible);
            panel.hub.close();
            fake.rewardsBusy = true;
            panel.openWish();
            compare(fake.countOf("refreshRewards"), 1, "not while a rewards command runs");
            fake.rewardsBusy = false;
            fake.rewards.loaded = true;
            panel.openWish();
            compare(fake.countOf("refreshRewards"), 1, "not once loaded");
        }

        function test_sign_out_closes_and_sign_in_reloads() {
            make(signIn);
            loadRewards(firstWeekAtDay(3), { availableClaims: 1, rewards: [] });
            openDaily();
            fake.clearCalls();
            // An auth result that signs out resets the rewards model.
            fake.auth.state = "signed_out";
            fake.rewards.loaded = false;
            fake.rewards.wish = {};
            fake.rewards.daily = {};
            tryCompare(panel.dailyDialog, "visible", false);
            compare(fake.countOf("refreshRewards"), 0);
            fake.auth.state = "signed_in";
            compare(fake.countOf("refreshRewards"), 1);
        }

        function test_derived_values_data() {
            return [
                { tag: "nothing loaded", wish: undefined, daily: undefined, wishAvailable: false, day: 0,
                  claimed: 0 },
                { tag: "no free wish", wish: { availableClaims: 0 }, daily: {}, wishAvailable: false, day: 0,
                  claimed: 0 },
                { tag: "a free wish", wish: { availableClaims: 1 }, daily: {}, wishAvailable: true, day: 0,
                  claimed: 0 },
                { tag: "claims absent", wish: { gems: 4 }, daily: {}, wishAvailable: false, day: 0, claimed: 0 },
                { tag: "day 3", wish: {}, daily: "day3", wishAvailable: false, day: 3, claimed: 2 },
                { tag: "no claimable day", wish: {}, daily: "none", wishAvailable: false, day: 0, claimed: 0 }
            ];
        }
        function test_derived_values(data) {
            make(signIn);
            if (data.wish !== undefined) {
                let daily = data.daily;
                if (daily === "day3")
                    daily = firstWeekAtDay(3);
                else if (daily === "none")
                    daily = firstWeekAtDay(0);
                loadRewards(daily, data.wish);
            }
            compare(panel.wishAvailable, data.wishAvailable);
            compare(panel.availableDay, data.day);
            compare(panel.claimedDays, data.claimed);
        }

        function test_reward_texts_data() {
            return [
                { tag: "gems", item: { kind: "gems", amount: 250 }, name: "Gems", label: "Gems ×250",
                  art: "qrc:/artwork/wish-gem.png" },
                { tag: "refill", item: { kind: "usage_refill", amount: 1 }, name: "Usage refill",
                  label: "Usage refill ×1", art: "qrc:/artwork/wish-energy.png" },
                { tag: "reset", item: { kind: "reset", amount: 2 }, name: "Full usage reset",
                  label: "Full usage reset ×2", art: "qrc:/artwork/wish-reset.png" },
                { tag: "unknown kind", item: { kind: "stardust", amount: 3 }, name: "Gems", label: "Gems ×3",
                  art: "qrc:/artwork/wish-gem.png" }
            ];
        }
        function test_reward_texts(data) {
            make();
            compare(panel.rewardName(data.item.kind), data.name);
            compare(panel.rewardLabel(data.item), data.label);
            compare(panel.artSource(data.item.kind), data.art);
        }

        // The welcome band names the active companion and shows its own picture, whoever it is; a companion
        // that is not built in shows its card picture, and one without a picture none.
        function test_welcome_comes_from_the_companion_data() {
            return [
                { tag: "default", active: "", name: "Kessa", art: "qrc:/artwork/first-week-kessa-wave.png" },
                { tag: "tamsel", active: "tamsel", name: "Tamsel", art: "qrc:/artwork/first-week-tamsel-wave.png" },
                { tag: "ozhena", active: "ozhena", name: "Ozhena", art: "qrc:/artwork/first-week-ozhena-wave.png" },
                { tag: "installed", active: "mira", name: "Mira", art: "file:///nowhere/mira/card.png" },
                { tag: "no picture", active: "nova", name: "Nova", art: "" },
            ];
        }
        function test_welcome_comes_from_the_companion(data) {
            // Only where the welcome's picture comes from counts here: the installed card is not on disk.
            if (data.art.startsWith("file://"))
                ignoreWarning(new RegExp("QQuickImage: Cannot open: " + data.art.replace(/[.]/g, "\\.") + "$"));
            make(function (model) {
                model.characters.items = [{ id: "kessa", name: "Kessa" }, { id: "tamsel", name: "Tamsel" },
                                          { id: "ozhena", name: "Ozhena" }, { id: "mira", name: "Mira" },
                                          { id: "nova", name: "Nova" }];
                model.characters.assets = [{ characterId: "mira", cardPortraitFilePath: "/nowhere/mira/card.png" }];
                model.activeCharacter = data.active;
            });
            signIn(fake);
            loadRewards(firstWeekAtDay(3));
            openDaily();
            compare(part("dailyRewardsWelcome").children[0].children[0].text, "A welcome from " + data.name);
            compare(part("dailyRewardsWelcome").children[0].children[2].text, "From " + data.name + ", a gift for today.");
            compare(part("dailyRewardsPortrait").source.toString(), data.art);
        }

        function test_primary_item() {
            make();
            compare(JSON.stringify(panel.primaryItem(day(1, "locked", []))), JSON.stringify(gems(0)));
            compare(JSON.stringify(panel.primaryItem(undefined)), JSON.stringify(gems(0)));
            compare(JSON.stringify(panel.primaryItem(day(1, "locked", [gems(9), gems(10)]))),
                    JSON.stringify(gems(9)));
        }

        function tileTexts(number) {
            const name = "dailyRewardTile" + number;
            return {
                name: part(name + "Name").text,
                amount: part(name + "Amount").text,
                state: part(name + "State").text,
                artOpacity: part(name + "Art").opacity,
                border: part(name).border.width
            };
        }

        // The day-3 state through a claim: the dialog, the counter, the hub and the lobby's dot follow it.
        function test_claim_on_the_third_day() {
            make(signIn);
            loadRewards(firstWeekAtDay(3), { availableClaims: 0, rewards: [] });
            const lobby = createTemporaryObject(lobbyComponent, root, { controller: fake, rewards: panel });
            const dot = findChild(lobby, "homeRewardsButtonReadyDot");
            verify(dot.visible);

            panel.openHub();
            compare(part("rewardsHubDailyButton").text, "First-week rewards · Gift ready");
            compare(part("rewardsHubWishButton").text, "Moonfall Wish");
            panel.hub.close();
            openDaily();
            compare(findChild(panel.dailyDialog.contentItem, "dailyRewardTile7"), null, "the seventh has no tile");
            const expected = [
                { n: 1, state: "✓ Claimed", opacity: 0.62, border: 1 },
                { n: 2, state: "✓ Claimed", opacity: 0.62, border: 1 },
                { n: 3, state: "● Today", opacity: 1, border: 2 },
                { n: 4, state: "Locked", opacity: 1, border: 1 },
                { n: 5, state: "Locked", opacity: 1, border: 1 },
                { n: 6, state: "Locked", opacity: 1, border: 1 }
            ];
            for (const row of expected) {
                const tile = tileTexts(row.n);
                compare(tile.state, row.state, "day " + row.n);
                compare(tile.artOpacity, row.opacity, "day " + row.n);
                compare(tile.border, row.border, "day " + row.n);
            }
            compare(tileTexts(4).name, "Usage refill");
            compare(tileTexts(4).amount, "×1");
            compare(tileTexts(3).amount, "×150");
            compare(part("dailyRewardsCounter").text, "2 of 7 claimed");

            const claim = part("dailyRewardClaimButton");
            compare(claim.text, "Claim today’s reward");
            compare(claim.iconName, "chevron-right");
            verify(claim.enabled);
            mouseClick(claim);
            compare(fake.countOf("claimDailyReward"), 1);
            compare(fake.callsOf("claimDailyReward")[0].args[0], 3);

            // The controller runs the claim, then lowers its flag and publishes the new state in one turn.
            fake.rewardsBusy = true;
            verify(claim.loading);
            verify(!claim.enabled);
            fake.rewardsBusy = false;
            fake.rewards.daily = afterClaiming(3);
            compare(tileTexts(3).state, "✓ Claimed");
            compare(tileTexts(3).artOpacity, 0.62);
            compare(part("dailyRewardsCounter").text, "3 of 7 claimed");
            compare(panel.availableDay, 0);
            compare(claim.text, "Today’s gift claimed");
            compare(claim.iconName, "check");
            verify(!claim.enabled);
            verify(!dot.visible, "the lobby's dot goes out");
            verify(panel.dailyDialog.visible, "the dialog stays open");
        }

        function test_failed_claim_can_be_retried() {
            make(signIn);
            loadRewards(firstWeekAtDay(2), {});
            openDaily();
            const claim = part("dailyRewardClaimButton");
            mouseClick(claim);
            fake.rewardsBusy = true;
            fake.rewardsBusy = false;
            fake.fail("rewards", "Could not update daily rewards: timed out");
            verify(claim.enabled);
            compare(claim.text, "Claim today’s reward");
            mouseClick(claim);
            compare(fake.countOf("claimDailyReward"), 2);
            compare(fake.callsOf("claimDailyReward")[1].args[0], 2);
        }

        function test_final_gift_banner() {
            make(signIn);
            loadRewards(firstWeekAtDay(3), {});
            openDaily();
            const bannerItem = part("dailyRewardsFinalGift");
            verify(bannerItem.visible);
            compare(part("dailyRewardsFinalGiftItems").text, "Gems ×500 + Full usage reset ×1");
            compare(part("dailyRewardsFinalGiftArt").count, 2);

            // Fewer than seven days: a tile for each, no banner.
            const fewer = firstWeekAtDay(2);
            fewer.days = fewer.days.slice(0, 4);
            fake.rewards.daily = fewer;
            verify(!bannerItem.visible);
            verify(findChild(panel.dailyDialog.contentItem, "dailyRewardTile4") !== null);
            compare(findChild(panel.dailyDialog.contentItem, "dailyRewardTile5"), null);
        }

        function test_day_without_items() {
            make(signIn);
            const state = firstWeekAtDay(1);
            state.days[1].items = [];
            loadRewards(state, {});
            openDaily();
            compare(tileTexts(2).name, "Gems");
            compare(tileTexts(2).amount, "×0");
            compare(part("dailyRewardTile2Art").source, "qrc:/artwork/wish-gem.png");
        }

        // The dialogs are made with the home page; their pictures are loaded only while a dialog shows.
        function test_pictures_only_while_the_dialog_shows() {
            make(signIn);
            loadRewards(firstWeekAtDay(2), {});
            compare(part("dailyRewardsPortrait").source.toString(), "");
            compare(part("dailyRewardTile1Art").source.toString(), "");
            openDaily();
            compare(part("dailyRewardsPortrait").source.toString(), "qrc:/artwork/first-week-kessa-wave.png");
            compare(part("dailyRewardTile1Art").source.toString(), "qrc:/artwork/wish-gem.png");
            tryCompare(part("dailyRewardsPortrait"), "status", Image.Ready);
            panel.dailyDialog.close();
            tryCompare(panel.dailyDialog, "visible", false);
            compare(part("dailyRewardsPortrait").source.toString(), "");
        }

        function test_all_seven_claimed() {
            make(signIn);
            loadRewards(afterClaiming(7), { availableClaims: 1 });
            panel.openHub();
            verify(!part("rewardsHubDailyButton").visible);
            compare(part("rewardsHubWishButton").text, "Moonfall Wish · Free wish ready");
            panel.hub.close();
            openDaily();
            compare(part("dailyRewardClaimButton").text, "All seven gifts claimed");
            verify(!part("dailyRewardClaimButton").enabled);
            compare(part("dailyRewardsCounter").text, "7 of 7 claimed");
        }

        function test_never_loaded() {
            make(signIn);
            openDaily();
            compare(part("dailyRewardsTiles").count, 0);
            verify(!part("dailyRewardsFinalGift").visible);
            compare(part("dailyRewardsCounter").text, "0 of 7 claimed");
            compare(part("dailyRewardClaimButton").text, "Today’s gift claimed");
            verify(!part("dailyRewardClaimButton").enabled);
        }

        function test_hub_opens_the_dialogs() {
            make(signIn);
            loadRewards(firstWeekAtDay(3), { availableClaims: 1, rewards: [] });
            panel.openHub();
            tryCompare(panel.hub, "opened", true);
            mouseClick(part("rewardsHubDailyButton"));
            tryCompare(panel.hub, "visible", false);
            tryCompare(panel.dailyDialog, "opened", true);
            keyClick(Qt.Key_Escape);
            tryCompare(panel.dailyDialog, "visible", false);
            panel.openHub();
            tryCompare(panel.hub, "opened", true);
            mouseClick(part("rewardsHubWishButton"));
            tryCompare(panel.wishDialog, "opened", true);
            verify(!panel.hub.visible);
        }

        // The dialogs are sized to the window less a margin and centred on it.
        function test_dialog_sizes() {
            make(signIn);
            openDaily();
            compare(panel.dailyDialog.width, 790);
            compare(panel.dailyDialog.height, 600);
            const topLeft = panel.dailyDialog.contentItem.mapToItem(null, 0, 0);
            fuzzyCompare(topLeft.x, (root.width - 790) / 2, 1);
            panel.dailyDialog.close();
            panel.openHub();
            compare(panel.hub.width, 440);
        }

        function test_shortcut_rail() {
            make(signIn);
            panel.showShortcuts = true;
            loadRewards(firstWeekAtDay(3), { availableClaims: 1 });
            const wishCard = findChild(panel, "moonfallWishCard");
            const dailyCard = findChild(panel, "dailyRewardsCard");
            verify(wishCard.visible && dailyCard.visible);
            compare(wishCard.Accessible.name, "Moonfall Wish, free wish ready");
            compare(dailyCard.Accessible.name, "First-week rewards, gift ready");
            verify(findChild(panel, "dailyRewardsCardBadge").visible);
            fake.rewards.daily = afterClaiming(7);
            verify(!dailyCard.visible);
        }
    }
}
