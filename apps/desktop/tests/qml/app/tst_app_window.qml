import QtQuick
import QtTest
import Nuvel.Desktop
import Nuvel.Testing

// The application window with the fake controller: the two modes, the overlay's placement and scale, the
// start-up flow and runtime policy, the session layout, the wallpaper and the error toasts.
TestCase {
    id: testCase
    name: "AppWindow"
    when: windowShown

    Component {
        id: controllerComponent
        FakeAppController {}
    }
    Component {
        id: windowComponent
        AppWindow {}
    }
    Component {
        id: fakeItemComponent
        FakeCharacterItem {}
    }

    property var fake: null
    property var win: null

    // Two screens side by side, as the placement reads them.
    readonly property var twoScreens: [
        { name: "LEFT", virtualX: 0, virtualY: 0, width: 1920, height: 1080, devicePixelRatio: 1.25 },
        { name: "RIGHT", virtualX: 1920, virtualY: 0, width: 1366, height: 768, devicePixelRatio: 0 }
    ]

    function makeWindow(prepare) {
        fake = createTemporaryObject(controllerComponent, testCase);
        if (prepare)
            prepare(fake);
        win = createTemporaryObject(windowComponent, testCase, { controller: fake });
        verify(win !== null);
        win.screenList = twoScreens;
        win.currentScreen = null;
        return win;
    }

    // Settled start-up: update current, files ready, settings loaded, onboarding done, signed in.
    function settle(c, extra) {
        c.appUpdate.state = "current";
        c.content.state = "ready";
        c.settings.onboardingLayoutComplete = true;
        if (extra)
            extra(c);
        c.settings.revision = 1;
        c.auth.state = "signed_in";
    }

    // A page that is made when it first shows is not shown while it is not made.
    function isShown(name) {
        const found = findChild(win, name);
        return found !== null && found.visible;
    }

    function enterOverlay() {
        win.showOverlay(true);
        verify(win.overlayMode);
        tryVerify(function () { return win.placementReady && win.renderTransitionReady; });
    }

    function leaveOverlay() {
        win.showLauncher();
        verify(!win.overlayMode);
        tryVerify(function () { return !win.applyingPlacement; });
    }

    function cleanup() {
        win = null;
        fake = null;
    }

    function test_attributes_follow_the_mode() {
        makeWindow(settle);
        compare(win.title, "Nuvel Launcher");
        compare(win.minimumWidth, 980);
        compare(win.minimumHeight, 640);
        compare(win.flags, Qt.Window);
        compare(win.width, 1280);
        compare(win.height, 820);
        enterOverlay();
        compare(win.title, "Nuvel Character");
        compare(win.minimumWidth, 260);
        compare(win.minimumHeight, 360);
        compare(win.flags, Qt.Tool | Qt.FramelessWindowHint | Qt.WindowStaysOnTopHint | Qt.WindowDoesNotAcceptFocus);
        compare(win.color, Qt.rgba(0, 0, 0, 0));
        compare(win.routeIndex, 0);
    }

    function test_show_overlay_gates_data() {
        return [
            { tag: "signed out, starting allowed", auth: "signed_out", runtime: "running", arg: true, overlay: false },
            { tag: "signed in, not running", auth: "signed_in", runtime: "starting", arg: undefined, overlay: false },
            { tag: "signed in, not running, starting allowed", auth: "signed_in", runtime: "not_running", arg: true,
              overlay: true },
            { tag: "cached offline, running", auth: "cached_offline", runtime: "running", arg: undefined, overlay: true },
            { tag: "verification required, running", auth: "verification_required", runtime: "running", arg: true,
              overlay: false }
        ];
    }

    function test_show_overlay_gates(data) {
        makeWindow();
        fake.runtimeStatus.state = data.runtime;
        fake.auth.state = data.auth;
        win.routeIndex = 2;
        win.showOverlay(data.arg);
        compare(win.overlayMode, data.overlay);
        compare(win.routeIndex, data.overlay ? 0 : 2);
    }

    function test_active_character() {
        makeWindow();
        compare(win.activeCharacter.id, "kessa");
        compare(win.activeCharacter.name, "Kessa");
        fake.characters.items = [{ id: "lorin", name: "Lorin" }, { id: "mira", name: "Mira" }];
        compare(win.activeCharacter.id, "lorin");
        fake.activeCharacter = "mira";
        compare(win.activeCharacter.name, "Mira");
        fake.activeCharacter = "Mira";
        compare(win.activeCharacter.id, "lorin", "ids compare exactly");
    }

    function test_launcher_geometry_comes_back_after_a_round_trip() {
        makeWindow(settle);
        win.x = 140;
        win.y = 90;
        win.width = 1100;
        win.height = 700;
        enterOverlay();
        compare(win.launcherX, 140);
        compare(win.launcherWidth, 1100);
        leaveOverlay();
        compare(win.x, 140);
        compare(win.y, 90);
        compare(win.width, 1100);
        compare(win.height, 700);
        compare(win.title, "Nuvel Launcher");
        compare(win.flags, Qt.Window);
    }

    function test_show_overlay_again_only_raises() {
        makeWindow(settle);
        enterOverlay();
        win.x = 500;
        fake.clearCalls();
        win.pendingRenderTransition = "";
        win.showOverlay(true);
        wait(0);
        compare(win.x, 500);
        compare(win.pendingRenderTransition, "");
    }

    function test_show_launcher_in_launcher_mode_does_not_stop_the_runtime() {
        makeWindow(settle);
        fake.runtimeStatus.sessionActive = true;
        fake.clearCalls();
        win.showLauncher();
        compare(fake.countOf("stopRuntime"), 0);
        verify(!win.overlayMode);
    }

    function test_close_in_launcher_mode_starts_the_shutdown_once() {
        makeWindow(settle);
        win.close();
        verify(win.visible, "the window stays until the program ends");
        verify(win.quitRequested);
        compare(fake.countOf("shutdown"), 1);
        const watchdog = findChild(win, "quitWatchdogTimer");
        verify(watchdog.running, "quitting must not wait for shutdownReady for ever");
        verify(watchdog.interval > 10000, "the runtime gets its whole stop limit first");
        win.requestQuit();
        compare(fake.countOf("shutdown"), 1);
        win.close();
        verify(!win.visible, "a close after the quit request goes through");
    }

    function test_close_in_overlay_mode_returns_to_the_launcher() {
        makeWindow(settle);
        fake.runtimeStatus.state = "running";
        enterOverlay();
        fake.clearCalls();
        win.close();
        verify(win.visible);
        verify(!win.overlayMode);
        verify(!win.quitRequested);
        compare(fake.countOf("stopRuntime"), 1);
        compare(fake.countOf("saveOverlayPlacement"), 1);
    }

    function test_sign_out_while_the_overlay_entry_is_queued() {
        makeWindow(settle);
        win.showOverlay(true);
        fake.auth.state = "signed_out";
        verify(!win.overlayMode);
        wait(10);
        verify(!win.placementReady, "the queued step did nothing");
        compare(win.routeIndex, 0);
    }

    function test_hit_members_follow_mode_and_hidden_character() {
        makeWindow(settle);
        compare(win.characterHitRect, Qt.rect(0, 0, 0, 0));
        enterOverlay();
        verify(win.characterHitRect.width > 0);
        win.placement.hideOverlayCharacter();
        compare(win.characterHitRect, Qt.rect(0, 0, 0, 0));
        compare(win.characterHitItem, null);
        // Only the restore tab and the notice catch the mouse then, in that order.
        const tab = findChild(win, "overlayRestoreTab");
        const notice = findChild(win, "overlayHiddenToast");
        compare(win.controlHitRects, [Qt.rect(tab.x, tab.y, tab.width, tab.height),
                                      Qt.rect(notice.x, notice.y, notice.width, notice.height)]);
        win.hiddenToastVisible = false;
        compare(win.controlHitRects.length, 1);
        leaveOverlay();
        compare(win.controlHitRects.length, 0);
    }

    function test_placement_restore_data() {
        return [
            { tag: "first overlay ever", stored: null, launcher: [100, 100, 1280, 820],
              expect: [1920 - 744 - 32, 156, 744, 768], scale: 1 },
            { tag: "stored on the launcher's screen keeps its centre",
              stored: { x: 400, y: 100, width: 744, height: 768, characterScale: 1.5, screenName: "LEFT" },
              launcher: [100, 100, 1280, 820], expect: [214, 0, 1116, 1080], scale: 1.5 },
            { tag: "stored on another screen goes to the default spot",
              stored: { x: 400, y: 100, width: 744, height: 768, characterScale: 0.7, screenName: "GONE" },
              launcher: [100, 100, 1280, 820], expect: [1920 - 521 - 32, 271, 521, 538], scale: 0.7 },
            { tag: "scale 2 on a 1366 x 768 screen is clamped to its top-left",
              stored: { x: 2000, y: 0, width: 744, height: 768, characterScale: 2.5, screenName: "RIGHT" },
              launcher: [2000, 0, 1000, 700], expect: [1920, 0, 1366, 768], scale: 2.0 },
            { tag: "a centre on the boundary belongs to the right-hand screen", stored: null,
              launcher: [1920 - 640, 100, 1280, 820], expect: [1920 + 1366 - 744 - 32, 0, 744, 768], scale: 1 },
            { tag: "a stored scale of 0 counts as 1",
              stored: { x: 300, y: 200, width: 744, height: 768, characterScale: 0, screenName: "LEFT" },
              launcher: [100, 100, 1280, 820], expect: [300, 200, 744, 768], scale: 1 }
        ];
    }

    function test_placement_restore(data) {
        makeWindow(settle);
        if (data.stored) {
            const p = fake.overlayPlacement;
            p.x = data.stored.x;
            p.y = data.stored.y;
            p.width = data.stored.width;
            p.height = data.stored.height;
            p.characterScale = data.stored.characterScale;
            p.screenName = data.stored.screenName;
            p.schemaVersion = 1;
        }
        win.x = data.launcher[0];
        win.y = data.launcher[1];
        win.width = data.launcher[2];
        win.height = data.launcher[3];
        enterOverlay();
        compare([win.x, win.y, win.width, win.height], data.expect);
        compare(win.overlayScale, data.scale);
    }

    function test_a_placement_of_another_version_is_ignored() {
        makeWindow(settle);
        fake.overlayPlacement.schemaVersion = 2;
        fake.overlayPlacement.characterScale = 1.8;
        enterOverlay();
        compare(win.overlayScale, 1);
        compare([win.width, win.height], [744, 768]);
    }

    function test_scale_bounds_and_steps() {
        makeWindow(settle);
        compare(win.placement.boundedOverlayScale(0.5), 0.7);
        compare(win.placement.boundedOverlayScale(2.5), 2.0);
        compare(win.placement.boundedOverlayScale(1.237), 1.24);
        win.placement.applyOverlayScale(1.5);
        compare(win.overlayScale, 1, "outside overlay mode nothing changes");
        enterOverlay();
        win.placement.setOverlayScale(0.72 - 0.05);
        compare(win.overlayScale, 0.7);
        compare([win.width, win.height], [521, 538]);
        win.x = 600;
        win.y = 200;
        const cx = win.x + win.width / 2;
        win.placement.resizeOverlay(1.5);
        compare(win.overlayScale, 1.05);
        compare(win.width, 781);
        compare(win.x, Math.round(cx - 781 / 2), "it grows around its centre");
    }

    function test_slider_drag_resizes_once_and_saves_once() {
        makeWindow(settle);
        enterOverlay();
        tryVerify(function () { return !findChild(win, "placementSaveTimer").running; });
        fake.clearCalls();
        win.placement.beginOverlayScalePreview();
        win.placement.previewOverlayScale(1.3);
        win.placement.previewOverlayScale(1.6);
        compare(win.width, 744, "a preview leaves the window alone");
        compare(win.effectiveOverlayScale, 1.6);
        compare(win.overlayScale, 1);
        win.placement.commitOverlayScalePreview();
        compare(win.overlayScale, 1.6);
        verify(!win.overlayScalePreviewActive);
        compare(fake.countOf("saveOverlayPlacement"), 0);
        tryVerify(function () { return fake.countOf("saveOverlayPlacement") === 1; }, 2000);
        wait(300);
        compare(fake.countOf("saveOverlayPlacement"), 1);
        const args = fake.callsOf("saveOverlayPlacement")[0].args;
        compare(args[2], win.width);
        compare(args[4], 1.6);
        compare(args[5], "LEFT");
        compare(args[6], 1.25);
    }

    function test_hiding_parks_and_restoring_returns() {
        makeWindow(settle);
        fake.runtimeStatus.state = "running";
        enterOverlay();
        win.x = 900;
        win.y = 150;
        fake.clearCalls();
        win.placement.hideOverlayCharacter();
        compare(fake.countOf("saveOverlayPlacement"), 1);
        compare(fake.callsOf("saveOverlayPlacement")[0].args.slice(0, 2), [900, 150]);
        compare(win.x, 1920 - 744, "flush with the right edge");
        compare(win.y, 156);
        verify(win.hiddenToastVisible);
        // Leaving and coming back keeps the character hidden, without the notice.
        leaveOverlay();
        verify(!win.hiddenToastVisible);
        compare(fake.callsOf("saveOverlayPlacement")[1].args.slice(0, 2), [900, 150],
                "the position from before hiding is saved, not the parking spot");
        fake.runtimeStatus.state = "running";
        enterOverlay();
        verify(win.overlayCharacterHidden);
        verify(!win.hiddenToastVisible);
        win.placement.restoreOverlayCharacter();
        compare([win.x, win.y], [900, 150]);
        verify(!win.overlayCharacterHidden);
    }

    function test_reopening_uses_the_model_the_controller_keeps() {
        // The controller updates its placement model on every save; the window reopens from it.
        makeWindow(settle);
        enterOverlay();
        const p = fake.overlayPlacement;
        p.x = 900; p.y = 40; p.width = 930; p.height = 960; p.characterScale = 1.25; p.screenName = "LEFT";
        p.schemaVersion = 1;
        leaveOverlay();
        enterOverlay();
        compare([win.x, win.y, win.width, win.height], [900, 40, 930, 960]);
        compare(win.overlayScale, 1.25);
    }

    function test_flow_table_data() {
        return [
            { tag: "update checking", update: "checking", content: "checking", auth: "signed_in", revision: 1,
              onboarding: true, shows: "none", starts: "" },
            { tag: "update offered", update: "available", content: "checking", auth: "signed_in", revision: 1,
              onboarding: true, shows: "update", starts: "" },
            { tag: "update failed", update: "error", content: "ready", auth: "signed_in", revision: 1,
              onboarding: true, shows: "update", starts: "" },
            { tag: "files required", update: "current", content: "required", auth: "signed_in", revision: 1,
              onboarding: true, shows: "content", starts: "" },
            { tag: "files failed", update: "deferred", content: "error", auth: "signed_out", revision: 1,
              onboarding: true, shows: "content", starts: "" },
            { tag: "signed out", update: "current", content: "ready", auth: "signed_out", revision: 1,
              onboarding: false, shows: "signin", starts: "" },
            { tag: "settings not loaded", update: "current", content: "ready", auth: "signed_in", revision: 0,
              onboarding: false, shows: "none", starts: "" },
            { tag: "onboarding", update: "current", content: "ready", auth: "signed_in", revision: 1,
              onboarding: false, shows: "onboarding", starts: "" },
            { tag: "ready prepares", update: "current", content: "ready", auth: "signed_in", revision: 2,
              onboarding: true, shows: "none", starts: "prepareRuntime" },
            { tag: "deferred counts as settled", update: "deferred", content: "deferred", auth: "cached_offline",
              revision: 1, onboarding: true, shows: "none", starts: "prepareRuntime" },
            { tag: "an unavailable check counts as settled", update: "unavailable", content: "ready",
              auth: "signed_in", revision: 1, onboarding: true, shows: "none", starts: "prepareRuntime" },
            { tag: "start overlay on open launches", update: "current", content: "ready", auth: "signed_in",
              revision: 1, onboarding: true, overlayOnOpen: true, shows: "none", starts: "launchRuntime" }
        ];
    }

    function test_flow_table(data) {
        makeWindow(function (c) {
            c.settings.startOverlayOnOpen = data.overlayOnOpen === true;
        });
        // The controller's reports arrive in their usual order after start-up.
        fake.appUpdate.state = data.update;
        fake.content.state = data.content;
        fake.settings.onboardingLayoutComplete = data.onboarding;
        fake.settings.revision = data.revision;
        fake.auth.state = data.auth;
        const shown = win.appUpdateFlowVisible ? "update" : win.contentFlowVisible ? "content"
                    : win.layoutOnboardingVisible ? "onboarding" : !win.signedIn ? "signin" : "none";
        compare(shown, data.shows);
        compare(findChild(win, "appUpdateShell").visible, data.shows === "update");
        compare(findChild(win, "contentDownloadShell").visible, data.shows === "content");
        compare(isShown("layoutOnboardingPage"), data.shows === "onboarding");
        compare(isShown("signInPage"), !win.signedIn);
        const starts = fake.countOf("prepareRuntime") + fake.countOf("launchRuntime");
        compare(starts, data.starts === "" ? 0 : 1);
        if (data.starts !== "")
            compare(fake.countOf(data.starts), 1);
        compare(fake.countOf("checkContent"), ["current", "unavailable", "deferred"].indexOf(data.update) >= 0 ? 1 : 0);
        // Further settings revisions never start it twice in one sign-in.
        fake.settings.revision = data.revision + 5;
        compare(fake.countOf("prepareRuntime") + fake.countOf("launchRuntime"), starts);
    }

    // A blocking screen holds the keyboard and swallows every key; when it goes, the page it uncovered has the
    // keyboard again, so that the user can type without clicking first.
    function test_the_uncovered_page_takes_the_keyboard_data() {
        return [
            { tag: "required files over the sign-in page", flow: "content", auth: "signed_out",
              onboarding: true, takes: "authEmailFieldInput" },
            { tag: "update over the sign-in page", flow: "update", auth: "signed_out", onboarding: true,
              takes: "authEmailFieldInput" },
            { tag: "required files over the code", flow: "content", auth: "verification_required",
              onboarding: true, takes: "authVerificationCodeInput" },
            { tag: "required files over the onboarding", flow: "content", auth: "signed_in", onboarding: false,
              takes: "layoutOnboardingPage" }
        ];
    }

    function test_the_uncovered_page_takes_the_keyboard(data) {
        makeWindow(function (c) {
            c.appUpdate.state = data.flow === "update" ? "available" : "current";
            c.content.state = data.flow === "content" ? "required" : "ready";
            c.settings.onboardingLayoutComplete = data.onboarding;
            c.settings.revision = 1;
            c.auth.state = data.auth;
        });
        // The onboarding is made when it first shows, here once the screen over it has gone.
        const target = findChild(win, data.takes);
        if (data.auth === "verification_required") {
            // The code field takes keys only while a code is awaited.
            fake.auth.verification = { challenge_id: "challenge-1", expires_in: 600, resend_after: 30 };
            tryVerify(function () { return target.enabled; });
            wait(0);
        }
        win.requestActivate();
        tryVerify(function () { return win.active; });
        const shell = findChild(win, data.flow === "update" ? "appUpdateShell" : "contentDownloadShell");
        verify(shell.visible);
        shell.forceActiveFocus();
        verify(target === null || !target.activeFocus);
        if (data.flow === "update")
            fake.appUpdate.state = "current";
        else
            fake.content.state = "ready";
        verify(!shell.visible);
        tryVerify(function () {
            const uncovered = findChild(win, data.takes);
            return uncovered !== null && uncovered.activeFocus;
        });
    }

    function test_the_start_policy_acts_once_per_sign_in() {
        makeWindow();
        settle(fake);
        compare(fake.countOf("prepareRuntime"), 1);
        compare(fake.countOf("refreshAccountResources"), 1);
        fake.auth.state = "verification_required";
        compare(fake.countOf("stopRuntime"), 1);
        fake.auth.state = "cached_offline";
        compare(fake.countOf("prepareRuntime"), 2);
        compare(fake.countOf("refreshAccountResources"), 1, "cached offline does not refresh");
    }

    function test_the_overlay_opens_only_once_the_runtime_runs() {
        makeWindow(function (c) {
            settle(c, function (c2) { c2.settings.startOverlayOnOpen = true; });
        });
        compare(fake.countOf("launchRuntime"), 1);
        verify(win.enterOverlayAfterRuntimeStart);
        fake.runtimeStatus.state = "starting";
        wait(10);
        verify(!win.overlayMode);
        fake.runtimeStatus.state = "running";
        verify(!win.overlayMode, "deferred to a later pass");
        tryVerify(function () { return win.overlayMode; });
        verify(!win.enterOverlayAfterRuntimeStart);
    }

    function test_a_session_while_running_opens_the_overlay() {
        makeWindow(function (c) {
            c.runtimeStatus.state = "running";
            settle(c, function (c2) { c2.settings.startOverlayOnOpen = true; });
        });
        verify(!win.overlayMode);
        fake.runtimeStatus.sessionActive = true;
        verify(win.overlayMode);
    }

    function test_launch_or_focus() {
        makeWindow(settle);
        fake.runtimeBusy = true;
        fake.status = "Stopping Nuvel";
        win.runPolicy.launchOrFocus();
        verify(!win.overlayMode);
        compare(fake.countOf("launchRuntime"), 0);
        // While the runtime is being made ready a launch would be dropped, and the overlay would stand there
        // without a session; so too when another command's text has replaced the status meanwhile.
        fake.status = "Preparing Nuvel";
        win.runPolicy.launchOrFocus();
        verify(!win.overlayMode);
        compare(fake.countOf("launchRuntime"), 0);
        fake.status = "Loading settings";
        win.runPolicy.launchOrFocus();
        verify(!win.overlayMode);
        compare(fake.countOf("launchRuntime"), 0);
        fake.runtimeBusy = false;
        win.runPolicy.launchOrFocus();
        verify(win.overlayMode, "it enters at once, before the runtime runs");
        compare(fake.countOf("launchRuntime"), 1);
        // Leaving stops the session once, and a late "running" does not reopen it.
        fake.clearCalls();
        leaveOverlay();
        compare(fake.countOf("stopRuntime"), 1);
        fake.runtimeStatus.state = "running";
        wait(10);
        verify(!win.overlayMode);
        fake.runtimeBusy = true;
        fake.status = "Stopping Nuvel";
        win.runPolicy.endOverlaySession();
        compare(fake.countOf("stopRuntime"), 1, "no second stop while one is under way");
    }

    function test_a_failed_start_in_overlay_mode_returns_and_shows_the_error() {
        makeWindow(settle);
        win.runPolicy.launchOrFocus();
        verify(win.overlayMode);
        const toast = findChild(win, "globalToast");
        fake.fail("runtime", "RUNTIME_START_FAILED: no runtime");
        verify(!win.overlayMode);
        tryVerify(function () { return toast.showing; });
        compare(win.pendingErrorMessage, "");
    }

    function test_errors_wait_while_the_overlay_covers_the_toast() {
        makeWindow(settle);
        fake.runtimeStatus.state = "running";
        enterOverlay();
        fake.errorDomain = "settings";
        fake.errorMessage = "Overlay placement dimensions are outside the supported range";
        compare(win.pendingErrorMessage, fake.errorMessage);
        leaveOverlay();
        tryCompare(win, "pendingErrorMessage", "");
        tryVerify(function () { return findChild(win, "globalToast").showing; });
    }

    function test_chat_and_empty_errors_raise_no_toast() {
        makeWindow(settle);
        fake.errorDomain = "chat";
        fake.errorMessage = "CHAT_FAILED";
        fake.errorMessage = "";
        wait(50);
        verify(!findChild(win, "globalToast").showing);
    }

    // A failed wish is said once: the open wish dialog shows it under its card, so no toast repeats it behind
    // the dialog's scrim; with the dialog closed the toast says it.
    function test_a_rewards_error_is_said_once() {
        makeWindow(settle);
        const panel = findChild(win, "homeRewardsPanel");
        panel.openWish();
        tryCompare(panel.wishDialog, "opened", true);
        fake.fail("rewards", "Could not update Moonfall Wish. Check your connection and try again.");
        wait(50);
        verify(!findChild(win, "globalToast").showing, "the dialog says it");
        panel.wishDialog.close();
        tryCompare(panel.wishDialog, "opened", false);
        fake.errorMessage = "";
        fake.fail("rewards", "Could not load Moonfall Wish. Check your connection and try again.");
        tryVerify(function () { return findChild(win, "globalToast").showing; });
    }

    function test_history_deletion_outcomes() {
        makeWindow(settle);
        fake.characters.items = [{ id: "lorin", name: "Lorin" }, { id: "mira", name: "Mira" }];
        fake.activeCharacter = "lorin";
        // Deleted for Lorin after switching to Mira: the toast names Lorin and Mira's messages reload.
        win.historyDeletePending = true;
        win.historyDeleteCharacterId = "lorin";
        fake.chatBusy = true;
        fake.activeCharacter = "mira";
        // The controller lowers the busy flag before it publishes the outcome.
        fake.chatBusy = false;
        const loads = fake.countOf("loadHistory");
        fake.status = "History deleted";
        verify(!win.historyDeletePending);
        compare(win.historyDeleteCharacterId, "");
        compare(fake.countOf("loadHistory"), loads + 1);
        compare(fake.callsOf("loadHistory")[loads].args[0], "mira");
        // A failure in the worker.
        win.historyDeletePending = true;
        win.historyDeleteCharacterId = "mira";
        fake.chatFailed("HISTORY_DELETE_FAILED");
        verify(!win.historyDeletePending);
        // A deletion the controller dropped: the chat domain goes idle without an outcome.
        win.historyDeletePending = true;
        win.historyDeleteCharacterId = "mira";
        fake.status = "Loading messages";
        fake.chatBusy = true;
        fake.chatBusy = false;
        tryVerify(function () { return !win.historyDeletePending; });
        // Signing out clears it too.
        win.historyDeletePending = true;
        fake.auth.state = "signed_out";
        verify(!win.historyDeletePending);
    }

    function test_timers_follow_their_conditions() {
        makeWindow(settle);
        const tts = findChild(win, "ttsPresentationTimer");
        verify(!tts.running);
        fake.ttsStatus.state = "loading";
        verify(tts.running);
        fake.clearCalls();
        tryVerify(function () { return fake.countOf("refreshTts") >= 2; });
        fake.ttsStatus.state = "idle";
        verify(!tts.running);
        const account = findChild(win, "accountResourcesRefreshTimer");
        compare(account.interval, 120000);
        fake.auth.state = "cached_offline";
        verify(!account.running);
        // The launcher looks whether the backend is there every 30 s, and every 5 s while it is out of reach.
        const recheck = findChild(win, "backendRecheckTimer");
        verify(recheck.running);
        compare(recheck.interval, 30000);
        fake.auth.backendReachable = false;
        compare(recheck.interval, 5000);
        fake.clearCalls();
        tryVerify(function () { return fake.countOf("refreshAccountResources") >= 1; }, 8000);
        fake.auth.backendReachable = true;
        compare(recheck.interval, 30000);
        fake.auth.state = "signed_out";
        verify(!recheck.running);
    }

    function test_session_layout_data() {
        return [
            { tag: "global layout", global: "split_chat_right", map: "{\"lorin\":\"split_chat_left\"}",
              remember: false, open: true, expect: "split_chat_right" },
            { tag: "per character", global: "split_chat_right", map: "{\"lorin\":\"split_chat_left\"}",
              remember: true, open: true, expect: "split_chat_left" },
            { tag: "not opened with the selected layout", global: "split_chat_right", map: "{}", remember: true,
              open: false, expect: "companion_focus" },
            { tag: "array map", global: "", map: "[]", remember: true, open: true, expect: "companion_focus" },
            { tag: "number map", global: "split_chat_left", map: "5", remember: true, open: true,
              expect: "split_chat_left" },
            { tag: "not JSON", global: "split_chat_left", map: "{nope", remember: true, open: true,
              expect: "split_chat_left" }
        ];
    }

    function test_session_layout(data) {
        makeWindow(function (c) {
            c.activeCharacter = "lorin";
            settle(c, function (c2) {
                c2.settings.screenLayout = data.global;
                c2.settings.layoutByCharacterJson = data.map;
                c2.settings.rememberLayoutPerCharacter = data.remember;
                c2.settings.openWithSelectedLayout = data.open;
            });
        });
        compare(win.sessionLayoutMode, data.expect);
        // A later reload never moves the user out of the layout they are in.
        win.sessionLayoutMode = "companion_focus";
        fake.settings.screenLayout = "split_chat_right";
        fake.settings.revision = 7;
        compare(win.sessionLayoutMode, "companion_focus");
    }

    function test_a_character_change_picks_its_remembered_layout() {
        makeWindow(function (c) {
            c.activeCharacter = "lorin";
            settle(c, function (c2) {
                c2.settings.layoutByCharacterJson = "{\"mira\":\"split_chat_left\"}";
            });
        });
        compare(win.sessionLayoutMode, "companion_focus");
        fake.activeCharacter = "mira";
        compare(win.sessionLayoutMode, "split_chat_left");
    }

    function test_completing_the_onboarding() {
        makeWindow(function (c) {
            c.activeCharacter = "lorin";
            settle(c, function (c2) {
                c2.settings.onboardingLayoutComplete = false;
                c2.settings.layoutByCharacterJson = "[]";
                c2.settings.rememberLayoutPerCharacter = false;
                c2.settings.showCharacterControls = false;
            });
        });
        verify(win.layoutOnboardingVisible);
        compare(fake.countOf("prepareRuntime"), 0);
        win.runPolicy.completeLayoutOnboarding("");
        verify(!win.layoutOnboardingVisible);
        compare(fake.settings.layoutByCharacterJson, "{\"lorin\":\"companion_focus\"}");
        verify(fake.settings.rememberLayoutPerCharacter);
        verify(fake.settings.openWithSelectedLayout);
        verify(fake.settings.showCharacterControls);
        compare(fake.countOf("saveSettings"), 1);
        fake.settings.revision = 2;
        compare(fake.countOf("prepareRuntime"), 1);
    }

    function test_settings_saves_wait_for_a_busy_settings_domain() {
        makeWindow(settle);
        win.runPolicy.commitSplitRatio(0.1);
        compare(fake.settings.splitRatio, 0.28);
        compare(fake.callsOf("persistSplitRatio")[0].args[0], 0.28);
        fake.settingsBusy = true;
        win.runPolicy.commitSplitRatio(0.9);
        win.runPolicy.completeLayoutOnboarding("split_chat_right");
        compare(fake.countOf("persistSplitRatio"), 1);
        compare(fake.countOf("saveSettings"), 0);
        fake.settingsBusy = false;
        tryVerify(function () { return fake.countOf("saveSettings") === 1; });
        compare(fake.countOf("persistSplitRatio"), 1, "one command at a time");
        fake.settingsBusy = true;
        fake.settingsBusy = false;
        tryVerify(function () { return fake.countOf("persistSplitRatio") === 2; });
        compare(fake.callsOf("persistSplitRatio")[1].args[0], 0.72);
    }

    function test_wallpaper() {
        makeWindow(settle);
        const shop = fake.shop;
        // The wallpaper's picture, as the image provider's url.
        const wallpaper = "image://shop/aHR0cHM6Ly9kb3dubG9hZHMubnV2ZWwuYXBwL3Nob3AvdjEvYmcvNy5wbmc";
        shop.items = [{ id: 7, category: "BG", imageUrl: "https://downloads.nuvel.app/shop/v1/bg/7.png", videoUrl: "" },
                      { id: 8, category: "ACC", imageUrl: "https://downloads.nuvel.app/shop/v1/8.png", videoUrl: "" },
                      { id: 9, category: "BG", imageUrl: "http://downloads.nuvel.app/shop/v1/9.png",
                        videoUrl: "https://elsewhere.example/shop/v1/9.mp4" }];
        shop.owned = [{ shopItemId: 7, amount: 1 }, { shopItemId: 8, amount: 1 }, { shopItemId: 9, amount: 1 }];
        shop.available = true;
        win.selectedBackgroundId = 7;
        compare(win.activeBackgroundImageUrl, wallpaper);
        // An unavailable shop keeps the confirmed wallpaper.
        shop.available = false;
        shop.owned = [];
        wait(10);
        compare(win.activeBackgroundImageUrl, wallpaper);
        // Not a wallpaper, or not owned: nothing.
        shop.available = true;
        shop.owned = [{ shopItemId: 8, amount: 1 }];
        win.selectedBackgroundId = 8;
        compare(win.activeBackground, null);
        win.selectedBackgroundId = 7;
        compare(win.activeBackground, null);
        // An owned entry with an amount of 0 owns nothing, as on the shop page.
        shop.owned = [{ shopItemId: 7, amount: 0 }];
        wait(10);
        compare(win.activeBackground, null);
        shop.owned = [{ shopItemId: 7, amount: 1 }];
        tryCompare(win, "activeBackgroundImageUrl", wallpaper);
        // Media off the catalog's origin are never handed to the home page.
        shop.owned = [{ shopItemId: 9, amount: 1 }];
        win.selectedBackgroundId = 9;
        verify(win.activeBackground !== null);
        compare(win.activeBackgroundImageUrl, "");
        compare(win.activeBackgroundVideoUrl, "");
        compare(findChild(win, "activeBackgroundVideoFile").address, "", "the video is not even fetched");
        fake.auth.state = "signed_out";
        compare(win.selectedBackgroundId, 0);
        compare(win.activeBackground, null);
    }

    Component {
        id: frameSpyComponent
        SignalSpy { signalName: "frameSwapped" }
    }
    Component {
        id: repaintProbeComponent
        Rectangle { width: 4; height: 4; color: "red" }
    }

    function test_frame_timing_of_a_mode_switch() {
        makeWindow(settle);
        fake.characters.items = [{ id: "lorin", name: "Lorin" }];
        fake.activeCharacter = "lorin";
        const stage = findChild(win, "homeCharacterSurface");
        stage.characterItemComponent = fakeItemComponent;
        fake.characters.assets = [{ characterId: "lorin", modelFilePath: "C:\\models\\lorin.model3.json" }];
        const item = stage.surface.slotAItem;
        compare(item.characterId, "lorin");
        verify(!win.firstLive2DFrameLogged);
        // The item's first frame asks for the window's next frame, which logs it.
        item.load();
        tryVerify(function () { return win.firstLive2DFrameLogged; });
        enterOverlay();
        compare(win.pendingRenderTransition, "launcher_to_overlay");
        compare(win.pendingRenderTransitionGeneration, 1);
        // A presented frame without a new character frame ends nothing: something else in the window asks
        // for it.
        const frames = createTemporaryObject(frameSpyComponent, testCase, { target: win });
        createTemporaryObject(repaintProbeComponent, win.contentItem);
        frames.wait(30000);
        compare(win.pendingRenderTransition, "launcher_to_overlay");
        // The character's next frame asks for the window frame that ends the transition. Bounded generously:
        // under the sanitizers on a loaded machine a frame can take seconds.
        item.drawFrame();
        tryCompare(win, "pendingRenderTransition", "", 30000);
        verify(!win.renderTransitionReady);
        compare(win.characterHitItem, item, "the overlay hands the front item to the input filter");
    }
}
