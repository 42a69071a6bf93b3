import QtQuick
import QtTest
import Nuvel.Desktop

Item {
    id: root
    width: 400
    height: 200

    Component {
        id: badgeComponent
        StateBadge {
            property var history: []
            onShownStateChanged: history.push(shownState)
        }
    }

    Component {
        id: spinnerComponent
        NuvelSpinner {}
    }

    TestCase {
        name: "StateBadge"
        when: windowShown

        function hex(value) {
            return Qt.color(value).toString();
        }

        function make(state, extra) {
            const properties = extra || {};
            properties.stateName = state;
            const badge = createTemporaryObject(badgeComponent, root, properties);
            badge.history = [];
            return badge;
        }

        function settle(badge) {
            tryCompare(findChild(badge, "stateDebounce"), "running", false);
        }

        function label(badge) {
            return findChild(badge, "stateLabel").text;
        }

        function test_a_new_badge_shows_its_state_at_once() {
            const badge = make("speaking");
            compare(badge.shownState, "speaking");
            compare(label(badge), "Speaking");
            verify(badge.info.pulse);
            const dot = findChild(badge, "stateDot");
            tryVerify(function () { return dot.opacity < 0.9; }, 3000, "the dot pulses");
        }

        function test_a_burst_that_ends_where_it_began_shows_no_change() {
            const badge = make("thinking");
            badge.stateName = "speaking";
            badge.stateName = "thinking";
            compare(badge.shownState, "thinking");
            settle(badge);
            compare(badge.shownState, "thinking");
            compare(badge.history, [], "Speaking never showed");
            compare(label(badge), "Thinking");
        }

        function test_a_burst_shows_only_its_last_value() {
            const badge = make("idle");
            badge.stateName = "connecting";
            badge.stateName = "starting";
            badge.stateName = "connected";
            compare(badge.shownState, "idle", "nothing moves before the state is stable");
            settle(badge);
            compare(badge.history, ["connected"]);
            compare(label(badge), "Connected");
        }

        function test_listening_shows_at_once_and_leaving_it_waits() {
            const badge = make("thinking");
            badge.stateName = "listening";
            compare(badge.shownState, "listening");
            compare(label(badge), "Listening");
            compare(findChild(badge, "stateDebounce").running, false);
            badge.stateName = "thinking";
            compare(badge.shownState, "listening");
            settle(badge);
            compare(badge.shownState, "thinking");
            compare(badge.history, ["listening", "thinking"]);
        }

        function test_listening_cancels_a_pending_change() {
            const badge = make("idle");
            badge.stateName = "speaking";
            badge.stateName = "listening";
            settle(badge);
            compare(badge.history, ["listening"]);
        }

        function test_state_table_data() {
            return [
                { tag: "idle", state: "idle", label: "Idle", colour: "faint", pulse: false },
                { tag: "connected", state: "connected", label: "Connected", colour: "success", pulse: false },
                { tag: "connecting", state: "connecting", label: "Connecting", colour: "warning", pulse: true },
                { tag: "starting", state: "starting", label: "Starting", colour: "warning", pulse: true },
                { tag: "listening", state: "listening", label: "Listening", colour: "cyan", pulse: true },
                { tag: "thinking", state: "thinking", label: "Thinking", colour: "accent", pulse: true },
                { tag: "speaking", state: "speaking", label: "Speaking", colour: "success", pulse: true },
                { tag: "stopping", state: "stopping", label: "Stopping", colour: "warning", pulse: false },
                { tag: "error", state: "error", label: "Error", colour: "danger", pulse: false },
                { tag: "disconnected reads Offline", state: "disconnected", label: "Offline", colour: "muted", pulse: false },
                { tag: "unknown reads Idle", state: "sleeping", label: "Idle", colour: "faint", pulse: false }
            ];
        }
        function test_state_table(data) {
            const badge = make("idle");
            badge.stateName = data.state;
            settle(badge);
            compare(label(badge), data.label);
            compare(badge.Accessible.name, data.label);
            compare(badge.info.pulse, data.pulse);
            const dot = findChild(badge, "stateDot");
            tryVerify(function () { return hex(dot.color) === hex(Theme[data.colour]); }, 2000, "the dot fades to its colour");
        }

        function test_a_hidden_badge_stops_pulsing_and_rests_at_full_opacity() {
            const badge = make("thinking");
            const dot = findChild(badge, "stateDot");
            tryVerify(function () { return dot.opacity < 0.9; }, 3000);
            badge.visible = false;
            tryCompare(dot, "opacity", 1, 4000, "the running cycle ends at 1");
            wait(300);
            compare(dot.opacity, 1, "and stays there");
            badge.visible = true;
            tryVerify(function () { return dot.opacity < 0.9; }, 3000, "it pulses again once shown");
        }

        // A minimised window keeps its items visible; what animates in it must still stop.
        function test_a_minimised_window_stops_the_pulse_and_the_spinner() {
            const badge = make("speaking");
            const spinner = createTemporaryObject(spinnerComponent, root);
            const indicator = findChild(spinner, "spinnerIndicator");
            verify(badge.pulsing);
            verify(indicator.running);
            const shown = root.Window.window;
            shown.showMinimized();
            tryCompare(root.Window, "visibility", Window.Minimized);
            tryCompare(badge, "pulsing", false);
            compare(indicator.running, false);
            verify(badge.visible, "the badge itself stays visible");
            shown.showNormal();
            tryCompare(root.Window, "visibility", Window.Windowed);
            verify(badge.pulsing, "the pulse starts again once the window shows");
            verify(indicator.running);
        }

        function test_a_resting_state_does_not_pulse() {
            const badge = make("connected");
            const dot = findChild(badge, "stateDot");
            wait(400);
            compare(dot.opacity, 1);
        }

        function test_sizes_and_dot_only() {
            const badge = make("error");
            compare(badge.implicitHeight, 30);
            compare(findChild(badge, "stateDot").width, 10);
            const compact = make("error", { compact: true });
            compare(compact.implicitHeight, 24);
            compare(findChild(compact, "stateDot").width, 8);
            compare(findChild(compact, "stateLabel").font.pixelSize, Theme.fontSizeSmall);
            const dotOnly = make("speaking", { showLabel: false });
            compare(dotOnly.implicitWidth, 10 + Theme.spaceLg);
            compare(dotOnly.Accessible.name, "Speaking");
            compare(badge.radius, badge.height / 2);
        }
    }
}
