import QtQuick
import QtTest
import Nuvel.Desktop

Item {
    id: root
    width: 1000
    height: 700

    property int beneathClicks: 0
    property int beneathWheels: 0
    property int parentEscapes: 0

    // What the shell stands in front of: a launcher with its own button and pointer handling.
    Item {
        id: beneath
        anchors.fill: parent
        focus: true
        Keys.onEscapePressed: root.parentEscapes++

        MouseArea {
            anchors.fill: parent
            acceptedButtons: Qt.AllButtons
            onClicked: root.beneathClicks++
            onWheel: function (wheel) {
                root.beneathWheels++;
            }
        }
        NuvelButton {
            id: openOverlay
            objectName: "openOverlay"
            x: 20
            y: 600
            text: "Open overlay"
            onClicked: root.beneathClicks++
        }

        BlockingDownloadShell {
            id: shell
            anchors.fill: parent
            model: updateModel
            state: updateModel.state
            offerState: "available"
            promptTitle: "Update available"
            promptMessage: "A new version of Nuvel is ready."
            progressTitle: "Downloading update"
            primaryText: "Update now"
            errorFallback: "The update could not be downloaded."
            promptObjectName: "updatePrompt"
            progressObjectName: "updateProgress"
            primaryObjectName: "updatePrimary"
            deferObjectName: "updateDefer"
            progressBarObjectName: "updateProgressBar"
            sizeObjectName: "updateSize"
            progressAccessibleName: "Update download progress"
            showSize: true
        }
    }

    AppUpdateModel {
        id: updateModel
    }

    SignalSpy {
        id: defers
        target: shell
        signalName: "deferRequested"
    }
    SignalSpy {
        id: primaries
        target: shell
        signalName: "primaryRequested"
    }

    TestCase {
        name: "BlockingDownloadShell"
        when: windowShown

        function init() {
            updateModel.state = "available";
            updateModel.totalBytes = 104857600;
            updateModel.downloadedBytes = 0;
            updateModel.bytesPerSecond = 0;
            updateModel.etaSeconds = 0;
            updateModel.errorMessage = "";
            shell.model = updateModel;
            shell.spinnerVisible = false;
            shell.visible = true;
            shell.forceActiveFocus();
            defers.clear();
            primaries.clear();
            root.beneathClicks = 0;
            root.beneathWheels = 0;
            root.parentEscapes = 0;
        }

        function part(name) {
            return findChild(shell, name);
        }

        function test_bytes_data() {
            return [
                { tag: "0", value: 0, text: "0 B" },
                { tag: "1023", value: 1023, text: "1023 B" },
                { tag: "1024", value: 1024, text: "1.0 KB" },
                { tag: "1536", value: 1536, text: "1.5 KB" },
                { tag: "just below a megabyte", value: 1048575, text: "1024.0 KB" },
                { tag: "1048576", value: 1048576, text: "1.0 MB" },
                { tag: "1073741824", value: 1073741824, text: "1.0 GB" },
                { tag: "1610612736", value: 1610612736, text: "1.5 GB" },
                { tag: "negative", value: -5, text: "0 B" },
                { tag: "not a number", value: "lots", text: "0 B" },
                { tag: "undefined", value: undefined, text: "0 B" },
                { tag: "half a byte rounds up", value: 2.5, text: "3 B" }
            ];
        }
        function test_bytes(data) {
            compare(shell.bytes(data.value), data.text);
        }

        function test_eta_data() {
            return [
                { tag: "0", value: 0, text: "Estimating time remaining" },
                { tag: "1", value: 1, text: "Less than a minute remaining" },
                { tag: "59", value: 59, text: "Less than a minute remaining" },
                { tag: "60", value: 60, text: "About 1 minute remaining" },
                { tag: "61", value: 61, text: "About 2 minutes remaining" },
                { tag: "120", value: 120, text: "About 2 minutes remaining" },
                { tag: "121", value: 121, text: "About 3 minutes remaining" },
                { tag: "two hours", value: 7200, text: "About 120 minutes remaining" },
                { tag: "negative", value: -3, text: "Estimating time remaining" },
                { tag: "not a number", value: "soon", text: "Estimating time remaining" }
            ];
        }
        function test_eta(data) {
            compare(shell.eta(data.value), data.text);
        }

        function test_progress_data() {
            return [
                { tag: "one eighth", total: 8, done: 1, progress: 0.125, percent: "13%" },
                { tag: "three eighths", total: 8, done: 3, progress: 0.375, percent: "38%" },
                { tag: "no total", total: 0, done: 500, progress: 0, percent: "0%" },
                { tag: "past the total", total: 10, done: 25, progress: 1, percent: "100%" },
                { tag: "halfway", total: 104857600, done: 52428800, progress: 0.5, percent: "50%" }
            ];
        }
        function test_progress(data) {
            updateModel.state = "downloading";
            updateModel.totalBytes = data.total;
            updateModel.downloadedBytes = data.done;
            compare(shell.progress, data.progress);
            compare(part("progressPercent").text, data.percent);
            compare(part("updateProgressBar").value, data.progress);
            compare(part("updateProgressBar").Accessible.description, data.percent);
        }

        function test_the_offer() {
            const card = part("updatePrompt");
            verify(card.visible);
            compare(card.height, 454);
            compare(card.width, 586);
            verify(!part("updateProgress").visible);
            verify(part("updateSize").visible);
            compare(part("downloadSizeText").text, "Download size: 100.0 MB");
            compare(part("updatePrimary").text, "Update now");
            compare(part("updatePrimary").iconName, "");
            compare(part("updateDefer").text, "Not now");
            verify(part("downloadArrow").visible);
            verify(!part("downloadAlert").visible);
            compare(part("downloadBody").text, "A new version of Nuvel is ready.");
            compare(part("downloadBody").Accessible.role, Accessible.StaticText);
            mouseClick(part("updatePrimary"));
            compare(primaries.count, 1);
            mouseClick(part("updateDefer"));
            compare(defers.count, 1);
        }

        function test_the_error_with_an_empty_message() {
            updateModel.state = "error";
            const body = part("downloadBody");
            compare(body.text, "The update could not be downloaded.");
            compare(body.color, Theme.danger);
            compare(body.Accessible.role, Accessible.AlertMessage);
            verify(!part("updateSize").visible, "no size pill even with showSize");
            compare(part("updatePrimary").text, "Retry");
            compare(part("updatePrimary").iconName, "reset");
            verify(part("downloadAlert").visible);
            verify(!part("downloadArrow").visible);
            compare(part("downloadBadge").color, Theme.dangerSoft);
            updateModel.errorMessage = "Disk full";
            compare(body.text, "Disk full");
            mouseClick(part("updatePrimary"));
            compare(primaries.count, 1);
        }

        function test_downloading() {
            updateModel.state = "downloading";
            updateModel.downloadedBytes = 52428800;
            updateModel.bytesPerSecond = 1048576;
            updateModel.etaSeconds = 50;
            verify(!part("updatePrompt").visible);
            verify(part("updateProgress").visible);
            compare(part("progressDetail").text,
                    "50.0 MB of 100.0 MB  \u2022  1.0 MB/s  \u2022  Less than a minute remaining");
            compare(part("progressPercent").text, "50%");
            compare(part("updateProgressBar").Accessible.name, "Update download progress");
            const panel = part("updateProgress");
            compare(panel.height, 142);
            compare(panel.y + panel.height, shell.height - Theme.spaceXxl);
        }

        function test_waiting_with_a_spinner() {
            updateModel.state = "checking";
            shell.spinnerVisible = true;
            verify(part("updatePrompt").visible);
            verify(part("downloadSpinner").visible);
            verify(part("downloadSpinner").running);
            verify(!part("downloadArrow").visible);
            verify(!part("downloadButtons").visible);
            verify(!part("updateSize").visible);
            shell.spinnerVisible = false;
            verify(part("downloadArrow").visible);
            verify(!part("downloadSpinner").running, "a hidden spinner is idle");
        }

        function test_escape_defers_only_while_not_now_shows_data() {
            return [
                { tag: "offer", state: "available", defers: 1 },
                { tag: "error", state: "error", defers: 1 },
                { tag: "downloading", state: "downloading", defers: 0 },
                { tag: "waiting", state: "checking", defers: 0 }
            ];
        }
        function test_escape_defers_only_while_not_now_shows(data) {
            updateModel.state = data.state;
            shell.forceActiveFocus();
            keyClick(Qt.Key_Escape);
            compare(defers.count, data.defers);
            compare(part("downloadButtons").visible, data.defers === 1);
            compare(root.parentEscapes, 0, "the shell consumes Escape");
            if (data.defers === 1) {
                part("updatePrimary").forceActiveFocus();
                keyClick(Qt.Key_Escape);
                compare(defers.count, 2, "also with a button focused");
                compare(root.parentEscapes, 0);
            }
        }

        function test_no_click_or_wheel_reaches_beneath_data() {
            return [{ tag: "offer", state: "available" }, { tag: "downloading", state: "downloading" },
                    { tag: "error", state: "error" }, { tag: "waiting", state: "checking" }];
        }
        function test_no_click_or_wheel_reaches_beneath(data) {
            updateModel.state = data.state;
            const points = [[5, 5], [500, 80], [500, 350], [openOverlay.x + 10, openOverlay.y + 10], [990, 690]];
            for (const p of points) {
                mouseClick(shell, p[0], p[1], Qt.LeftButton);
                mouseClick(shell, p[0], p[1], Qt.RightButton);
                mouseClick(shell, p[0], p[1], Qt.MiddleButton);
                mouseWheel(shell, p[0], p[1], 0, -120);
            }
            compare(root.beneathClicks, 0);
            compare(root.beneathWheels, 0);
            shell.visible = false;
            mouseClick(openOverlay);
            compare(root.beneathClicks, 1, "a hidden shell blocks nothing");
        }

        function test_tab_cannot_reach_what_lies_beneath_data() {
            return [{ tag: "offer", state: "available" }, { tag: "error", state: "error" },
                    { tag: "downloading", state: "downloading" }, { tag: "waiting", state: "checking" }];
        }
        function test_tab_cannot_reach_what_lies_beneath(data) {
            updateModel.state = data.state;
            shell.forceActiveFocus();
            const reached = {};
            for (let i = 0; i < 6; ++i) {
                keyClick(Qt.Key_Tab);
                verify(!openOverlay.activeFocus, "Tab " + i + " reached Open overlay");
                reached[root.Window.activeFocusItem ? root.Window.activeFocusItem.objectName : ""] = true;
            }
            for (let i = 0; i < 6; ++i) {
                keyClick(Qt.Key_Backtab);
                verify(!openOverlay.activeFocus, "Backtab " + i + " reached Open overlay");
            }
            if (data.state === "available" || data.state === "error") {
                verify(reached["updateDefer"] && reached["updatePrimary"], "both buttons take turns");
                // From a focused button too, whose own Tab would run the window's whole chain.
                for (const start of ["updatePrimary", "updateDefer"]) {
                    for (let i = 0; i < 4; ++i) {
                        part(start).forceActiveFocus();
                        keyClick(i % 2 === 0 ? Qt.Key_Tab : Qt.Key_Backtab);
                        verify(!openOverlay.activeFocus, "from " + start);
                        verify(root.Window.activeFocusItem === part("updatePrimary")
                               || root.Window.activeFocusItem === part("updateDefer"));
                    }
                }
                part("updateDefer").forceActiveFocus();
                keyClick(Qt.Key_Space);
                compare(defers.count, 1, "a focused button works from the keyboard");
            }
        }

        function test_without_a_model() {
            shell.model = null;
            updateModel.state = "downloading";
            compare(shell.progress, 0);
            compare(shell.totalSize, "0 B");
            compare(shell.errorText, "The update could not be downloaded.");
            compare(part("progressDetail").text, "0 B of 0 B  \u2022  0 B/s  \u2022  Estimating time remaining");
        }

        function test_card_heights_without_the_size() {
            shell.showSize = false;
            compare(part("updatePrompt").height, 350);
            updateModel.state = "error";
            compare(part("updatePrompt").height, 420);
            shell.showSize = true;
            compare(part("updatePrompt").height, 454);
        }
    }
}
