import QtQuick
import QtTest
import Nuvel.Desktop
import Nuvel.Testing

// The Moonfall Wish dialog and its spin state on the rewards panel, with the fake controller playing the
// backend's side: a spin that lands, one whose reply failed although the backend recorded it, one the backend
// did not confirm, status checks, sign-out mid-spin, and where the wheel stops.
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
        }
    }

    Component {
        id: spyComponent
        SignalSpy {}
    }

    TestCase {
        id: testCase
        name: "MoonfallWish"
        when: windowShown

        property var fake: null
        property var panel: null

        readonly property var prizes: [
            { id: "gems-250", kind: "gems", amount: 250, rarity: "common", weight: 4000 },
            { id: "refill-1", kind: "usage_refill", amount: 1, rarity: "rare", weight: 3000 },
            { id: "reset-1", kind: "reset", amount: 1, rarity: "epic", weight: 2000 },
            { id: "gems-1000", kind: "gems", amount: 1000, rarity: "legendary", weight: 1000 }
        ]

        function receipt(id, rewardIndex) {
            const prize = prizes[rewardIndex];
            return { id: id, rewardId: prize.id, kind: prize.kind, amount: prize.amount, rarity: prize.rarity,
                     cost: 0, createdAt: "2026-12-17T10:00:00Z" };
        }
        function wishState(claims, lastSpin) {
            return { rewardVersion: 3, weightTotal: 10000, rewards: prizes, availableClaims: claims,
                     maxBankedClaims: 1, nextFreeAt: "2026-12-18T00:00:00Z", gems: 1200,
                     inventory: { reset: 0, usage_refill: 0 },
                     usage: { usagePercent: 10, exhausted: false, periodEndsAt: "2026-12-18T00:00:00Z",
                              canRestore: false },
                     lastSpin: lastSpin === undefined ? null : lastSpin };
        }

        // Runs the event loop until what was deferred before this call has run (deferred calls run in the
        // order they were made), so a check sees the completion step's first effects, not a later frame's.
        property bool turned: false
        function nextTurn() {
            turned = false;
            Qt.callLater(function () { testCase.turned = true; });
            tryVerify(function () { return testCase.turned; });
        }

        function make(wish) {
            fake = createTemporaryObject(controllerComponent, testCase);
            fake.auth.state = "signed_in";
            fake.rewards.loaded = true;
            fake.rewards.wish = wish;
            panel = createTemporaryObject(panelComponent, root, { controller: fake });
            panel.openWish();
            tryCompare(panel.wishDialog, "opened", true);
            return panel;
        }
        function part(name) {
            const found = findChild(panel.wishDialog.contentItem, name);
            verify(found, name);
            return found;
        }
        function button() {
            return part("moonfallWishSpinButton");
        }
        function status() {
            return part("moonfallWishStatus").text;
        }
        function cleanup() {
            if (panel)
                panel.wishDialog.close();
        }

        // The controller's end of a rewards command: the flag falls, then, in the same turn, the new state or
        // the error arrives.
        function endWith(newWish, error) {
            fake.rewardsBusy = false;
            if (error) {
                fake.fail("rewards", error);
            } else {
                fake.status = "Wish granted";
                fake.errorDomain = "";
                fake.errorMessage = "";
                if (newWish)
                    fake.rewards.wish = newWish;
            }
        }
        function spin() {
            mouseClick(button());
            compare(fake.countOf("spinWish"), 1);
            fake.rewardsBusy = true;
        }
        function waitForReveal() {
            tryVerify(function () { return !panel.spinSettling && panel.wishDialog.rewardVisible; }, 30000);
        }

        // Each wrapped note of the right column is laid out at the column's width on the first opening, so a
        // note of two lines pushes the next one down instead of running over it.
        function test_notes_do_not_overlap_on_first_open() {
            make(wishState(1));
            const column = [part("moonfallWishStatus"), part("moonfallWishRewardCard"),
                            part("moonfallWishDailyNote"), part("moonfallWishOddsNote"), button()];
            const note = part("moonfallWishDailyNote");
            verify(note.lineCount > 1, "the note wraps in the 260-pixel column");
            compare(note.height, note.implicitHeight, "laid out at its wrapped height");
            for (let i = 0; i + 1 < column.length; ++i) {
                const bottom = column[i].mapToItem(panel.wishDialog.contentItem, 0, column[i].height).y;
                const top = column[i + 1].mapToItem(panel.wishDialog.contentItem, 0, 0).y;
                verify(bottom <= top + 0.5, column[i].objectName + " ends at " + bottom + ", below the top of "
                       + column[i + 1].objectName + " at " + top);
            }
        }

        // The header's balance is the account's, as the lobby's wallet shows it; the wish state's copy is only
        // as fresh as the last rewards load.
        function test_the_balance_is_the_accounts() {
            fake = createTemporaryObject(controllerComponent, testCase);
            fake.auth.state = "signed_in";
            fake.auth.resources = { numGems: 930 };
            fake.rewards.loaded = true;
            fake.rewards.wish = wishState(1);
            panel = createTemporaryObject(panelComponent, root, { controller: fake });
            panel.openWish();
            tryCompare(panel.wishDialog, "opened", true);
            compare(part("moonfallWishGems").text, "930");
            fake.auth.resources = {};
            compare(part("moonfallWishGems").text, Number(1200).toLocaleString(Qt.locale(), "f", 0),
                    "without the account's, the wish state's");
        }

        function test_settle_angles_data() {
            return [
                { tag: "third of four from 100", from: 100, index: 2, count: 4, stop: 900, rest: 180 },
                { tag: "first of four from 0: two turns", from: 0, index: 0, count: 4, stop: 720, rest: 0 },
                { tag: "second of four from 0", from: 0, index: 1, count: 4, stop: 720 + 270, rest: 270 },
                { tag: "already there", from: 180, index: 2, count: 4, stop: 900, rest: 180 },
                { tag: "target just behind", from: 181, index: 2, count: 4, stop: 181 + 720 + 359, rest: 180 },
                { tag: "from a negative angle", from: -30, index: 0, count: 3, stop: -30 + 720 + 30, rest: 0 },
                { tag: "last of twelve", from: 45, index: 11, count: 12, stop: 45 + 720 + 345, rest: 30 },
                { tag: "one prize", from: 300, index: 0, count: 1, stop: 300 + 720 + 60, rest: 0 }
            ];
        }
        function test_settle_angles(data) {
            make(wishState(1));
            const stop = panel.settleStopAngle(data.from, data.index, data.count);
            fuzzyCompare(stop, data.stop, 1e-9);
            verify(stop >= data.from + 720, "never backward, at least two turns");
            fuzzyCompare(((stop % 360) + 360) % 360, data.rest, 1e-9);
        }

        function test_receipt_matching_data() {
            return [
                { tag: "new receipt", before: "old", receipt: "new", index: 2, expected: 2 },
                { tag: "no receipt", before: "old", receipt: null, expected: -1 },
                { tag: "empty id", before: "", receipt: "", index: 1, expected: -1 },
                { tag: "same id as before", before: "old", receipt: "old", index: 1, expected: -1 },
                { tag: "first receipt ever", before: "", receipt: "first", index: 0, expected: 0 },
                { tag: "prize not on the wheel", before: "", receipt: "odd", missing: true, expected: -1 }
            ];
        }
        function test_receipt_matching(data) {
            make(wishState(1));
            panel.spinBeforeId = data.before;
            let value = null;
            if (data.receipt !== null) {
                value = data.missing ? { id: data.receipt, rewardId: "gone", kind: "gems", amount: 1 }
                                     : receipt(data.receipt, data.index);
            }
            compare(panel.receiptRewardIndex(value), data.expected);
        }

        // A spin that lands: the wheel turns while the command runs, stops with the won prize under the pointer
        // and the card reveals it.
        function test_spin_lands_on_the_receipt() {
            make(wishState(1, receipt("spin-1", 0)));
            panel.wheelAngle = 100;
            compare(status(), "A free wish is ready");
            compare(button().text, "Free Daily Wish");
            verify(button().enabled);
            spin();
            verify(panel.spinPending);
            compare(panel.spinBeforeId, "spin-1");
            compare(status(), "Making your wish…");
            compare(button().text, "Making a wish…");
            verify(button().loading);
            verify(!button().enabled);
            const spinning = findChild(panel, "moonfallWishSpinAnimation");
            verify(spinning.running);
            const before = panel.wheelAngle;
            tryVerify(function () { return panel.wheelAngle !== before; }, 10000, "the wheel turns");

            endWith(wishState(0, receipt("spin-2", 2)));
            nextTurn();
            verify(panel.spinSettling);
            verify(!spinning.running);
            compare(status(), "Revealing your reward…");
            compare(button().text, "Revealing reward…");
            waitForReveal();
            fuzzyCompare(panel.wheelAngle, 180, 1e-6);
            compare(status(), "You won!");
            compare(part("moonfallWishRewardLabel").text, "Full usage reset ×1");
            compare(part("moonfallWishRewardArt").source, "qrc:/artwork/wish-reset.png");
            compare(part("moonfallWishRewardCard").border.color, panel.wishGold);
            compare(button().text, "Come back tomorrow");
            verify(!button().enabled);

            // The won prize is the one at the top, under the pointer.
            const area = part("moonfallWishWheelArea");
            const wheel = part("moonfallWishWheel");
            const marker = findChild(wheel, "moonfallWishPrize2");
            const centre = marker.mapToItem(area, marker.width / 2, marker.height / 2);
            const pointer = part("moonfallWishPointer");
            fuzzyCompare(centre.x, pointer.x + pointer.width / 2, 0.5);
            verify(centre.y < wheel.y + wheel.height / 2);
            // Every marker stays upright.
            for (let i = 0; i < 4; ++i) {
                const m = findChild(wheel, "moonfallWishPrize" + i);
                fuzzyCompare(((wheel.rotation + m.rotation) % 360 + 360) % 360, 0, 1e-6);
            }
        }

        // The backend recorded the spin but its reply failed: the dialog never guesses; a status check finds
        // the new receipt and reveals it after all.
        function test_failed_reply_then_status_check_reveals() {
            make(wishState(1, receipt("spin-1", 0)));
            spin();
            endWith(null, "Could not update Moonfall Wish: the backend answered 500");
            tryVerify(function () { return panel.spinNeedsRefresh; });
            verify(!panel.spinPending);
            verify(!findChild(panel, "moonfallWishSpinAnimation").running);
            compare(status(), "Check your wish status");
            compare(button().text, "Check wish status");
            compare(button().iconName, "refresh");
            verify(button().enabled);
            verify(part("moonfallWishError").visible);
            compare(part("moonfallWishError").text, "Could not update Moonfall Wish: the backend answered 500");

            mouseClick(button());
            compare(fake.countOf("refreshRewards"), 1);
            compare(fake.countOf("spinWish"), 1, "no second spin");
            verify(panel.spinRefreshPending);
            compare(status(), "Checking your wish…");
            compare(button().text, "Checking status…");
            verify(button().loading);
            verify(!part("moonfallWishError").visible);

            fake.rewardsBusy = true;
            endWith(wishState(0, receipt("spin-2", 1)));
            nextTurn();
            verify(panel.spinSettling);
            waitForReveal();
            compare(status(), "You won!");
            compare(part("moonfallWishRewardLabel").text, "Usage refill ×1");
            fuzzyCompare(panel.wheelAngle, 270, 1e-6);
            verify(!panel.spinNeedsRefresh);
        }

        function test_unchanged_receipt_is_not_confirmed() {
            make(wishState(1, receipt("spin-1", 0)));
            spin();
            endWith(wishState(1, receipt("spin-1", 0)));
            tryVerify(function () { return panel.spinNeedsRefresh; });
            compare(status(), "Check your wish status");
            compare(part("moonfallWishError").text,
                    "Your wish could not be confirmed. Check its status before trying again.");
            compare(button().text, "Check wish status");
        }

        function test_status_check_without_a_new_receipt_returns_to_idle() {
            make(wishState(1, receipt("spin-1", 0)));
            spin();
            endWith(null, "Could not update Moonfall Wish: timed out");
            tryVerify(function () { return panel.spinNeedsRefresh; });
            mouseClick(button());
            fake.rewardsBusy = true;
            endWith(wishState(1, receipt("spin-1", 0)));
            tryVerify(function () { return !panel.spinRefreshPending && !panel.spinNeedsRefresh; });
            compare(status(), "A free wish is ready");
            compare(button().text, "Free Daily Wish");
            verify(button().enabled);
            verify(!panel.wishDialog.rewardVisible);
        }

        function test_failed_status_check_stays_unconfirmed() {
            make(wishState(1, receipt("spin-1", 0)));
            spin();
            endWith(null, "Could not update Moonfall Wish: timed out");
            tryVerify(function () { return panel.spinNeedsRefresh; });
            mouseClick(button());
            fake.rewardsBusy = true;
            endWith(null, "Could not load Moonfall Wish: offline");
            tryVerify(function () { return !panel.spinRefreshPending; });
            verify(panel.spinNeedsRefresh);
            compare(part("moonfallWishError").text, "Could not load Moonfall Wish: offline");
            compare(button().text, "Check wish status");
            verify(button().enabled, "the user may check again");
        }

        function test_no_prizes() {
            make({ availableClaims: 0, rewards: [] });
            const wheel = part("moonfallWishWheel");
            compare(findChild(wheel, "moonfallWishPrize0"), null);
            compare(button().text, "Come back tomorrow");
            verify(!button().enabled);
            compare(status(), "Today’s wish is complete");
        }

        function test_prize_markers() {
            make(wishState(1));
            const wheel = part("moonfallWishWheel");
            compare(findChild(wheel, "moonfallWishPrize0Amount").text, "+250");
            compare(findChild(wheel, "moonfallWishPrize1Amount").text, "×1");
            compare(findChild(wheel, "moonfallWishPrize3Amount").text, "+1000");
            verify(wheel.width <= 390);
            compare(wheel.width, wheel.height);
            compare(part("moonfallWishGems").text, Number(1200).toLocaleString(Qt.locale(), "f", 0));
        }

        function test_sign_out_mid_spin_leaves_nothing_behind() {
            make(wishState(1, receipt("spin-1", 0)));
            spin();
            // The controller cancels the rewards command on sign-out, so no result arrives.
            fake.rewardsBusy = false;
            fake.auth.state = "signed_out";
            fake.rewards.loaded = false;
            fake.rewards.wish = {};
            tryCompare(panel.wishDialog, "visible", false);
            verify(!findChild(panel, "moonfallWishSpinAnimation").running);
            verify(!panel.spinPending && !panel.spinSettling && !panel.spinNeedsRefresh && !panel.spinRefreshPending);
            compare(panel.spinReceipt, null);
            compare(panel.spinError, "");
            fake.auth.state = "signed_in";
            fake.rewards.loaded = true;
            fake.rewards.wish = wishState(1, receipt("spin-1", 0));
            panel.openWish();
            tryCompare(panel.wishDialog, "opened", true);
            compare(status(), "A free wish is ready");
        }

        function test_claim_in_progress_disables_the_spin() {
            make(wishState(1));
            fake.rewardsBusy = true;
            verify(!button().enabled);
            panel.beginSpin();
            compare(fake.countOf("spinWish"), 0);
            fake.rewardsBusy = false;
            verify(button().enabled);
        }

        // Closing the dialog stops nothing: the spin settles with it closed, and reopening replays the reveal.
        function test_spin_settles_with_the_dialog_closed() {
            make(wishState(1, null));
            spin();
            compare(panel.spinBeforeId, "");
            panel.wishDialog.close();
            tryCompare(panel.wishDialog, "visible", false);
            endWith(wishState(0, receipt("spin-9", 3)));
            tryVerify(function () { return panel.wishDialog.rewardVisible; }, 30000);
            fuzzyCompare(panel.wheelAngle, 90, 1e-6);
            const reveals = createTemporaryObject(spyComponent, testCase,
                                                  { target: findChild(panel.wishDialog.contentItem, "moonfallWishRewardReveal"),
                                                    signalName: "started" });
            panel.openWish();
            tryCompare(panel.wishDialog, "opened", true);
            tryCompare(reveals, "count", 1, 5000, "the reveal replays");
            compare(status(), "You won!");
            compare(part("moonfallWishRewardLabel").text, "Gems ×1000");
        }

        function test_clear_spin_keeps_the_angle() {
            make(wishState(1, receipt("spin-1", 0)));
            spin();
            endWith(wishState(0, receipt("spin-2", 2)));
            nextTurn();
            verify(panel.spinSettling);
            panel.clearSpin();
            const angle = panel.wheelAngle;
            verify(!findChild(panel, "moonfallWishSettleAnimation").running);
            verify(!panel.wishDialog.rewardVisible, "a stopped settle reveals nothing");
            compare(panel.spinBeforeId, "spin-1");
            compare(panel.wheelAngle, angle);
        }
    }
}
