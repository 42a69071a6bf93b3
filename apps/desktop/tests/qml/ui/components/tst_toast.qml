import QtQuick
import QtTest
import Nuvel.Desktop

Item {
    id: root
    width: 800
    height: 300

    Component {
        id: toastComponent
        NuvelToast {
            anchors.horizontalCenter: parent.horizontalCenter
            y: 100
        }
    }

    TestCase {
        name: "Toast"
        when: windowShown

        function hex(value) {
            return Qt.color(value).toString();
        }

        function test_starts_hidden() {
            const toast = createTemporaryObject(toastComponent, root);
            const card = findChild(toast, "toastCard");
            compare(toast.showing, false);
            compare(card.visible, false);
            compare(card.yOffset, 12);
            compare(toast.timeoutMs, 5000);
            toast.dismiss();
            compare(toast.showing, false, "dismissing a hidden toast changes nothing");
            compare(card.yOffset, 12);
        }

        function test_tones_data() {
            return [
                { tag: "no tone is an error", tone: undefined, shown: "error", icon: "alert", fill: "dangerSoft", border: "danger", ink: "danger", iconInk: "danger" },
                { tag: "empty tone is an error", tone: "", shown: "error", icon: "alert", fill: "dangerSoft", border: "danger", ink: "danger", iconInk: "danger" },
                { tag: "success shows the circled i", tone: "success", shown: "success", icon: "info", fill: "successSoft", border: "successStrong", ink: "successStrong", iconInk: "successStrong" },
                { tag: "info", tone: "info", shown: "info", icon: "info", fill: "surfaceRaised", border: "border", ink: "ink", iconInk: "inkSoft" },
                { tag: "warning is neutral", tone: "warning", shown: "warning", icon: "info", fill: "surfaceRaised", border: "border", ink: "ink", iconInk: "inkSoft" }
            ];
        }
        function test_tones(data) {
            const toast = createTemporaryObject(toastComponent, root);
            if (data.tone === undefined)
                toast.show("Could not save");
            else
                toast.show("Could not save", data.tone);
            const card = findChild(toast, "toastCard");
            compare(card.tone, data.shown);
            compare(card.message, "Could not save");
            compare(findChild(toast, "toastIcon").kind, data.icon);
            compare(hex(card.color), hex(Theme[data.fill]));
            compare(hex(card.border.color), hex(Theme[data.border]));
            compare(hex(findChild(toast, "toastMessage").color), hex(Theme[data.ink]));
            compare(hex(findChild(toast, "toastIcon").color), hex(Theme[data.iconInk]));
            compare(findChild(toast, "toastMessage").Accessible.role, Accessible.AlertMessage);
            tryCompare(toast, "showing", true);
            tryCompare(card, "opacity", 1);
            tryCompare(card, "yOffset", 0);
            verify(findChild(toast, "toastTimer").running);
        }

        function test_hides_itself_after_its_timeout() {
            const toast = createTemporaryObject(toastComponent, root, { timeoutMs: 300 });
            const card = findChild(toast, "toastCard");
            const started = Date.now();
            toast.show("Saved", "success");
            tryCompare(toast, "showing", true);
            tryCompare(toast, "showing", false, 5000);
            verify(Date.now() - started >= 280, "not before its timeout");
            compare(card.yOffset, 12);
        }

        function test_a_second_show_restarts_the_countdown_and_replaces_the_text() {
            const toast = createTemporaryObject(toastComponent, root, { timeoutMs: 600 });
            const card = findChild(toast, "toastCard");
            const timer = findChild(toast, "toastTimer");
            toast.show("First", "error");
            tryCompare(card, "opacity", 1);
            wait(300);
            const second = Date.now();
            toast.show("Second", "info");
            compare(card.message, "Second");
            compare(card.tone, "info");
            compare(card.opacity, 1, "no new entrance");
            tryCompare(timer, "running", false, 5000);
            verify(Date.now() - second >= 570, "the countdown ran from the second call");
            tryCompare(toast, "showing", false);
        }

        function test_the_close_button_dismisses() {
            const toast = createTemporaryObject(toastComponent, root);
            toast.show("Network error");
            const card = findChild(toast, "toastCard");
            tryCompare(card, "opacity", 1);
            const close = findChild(toast, "toastClose");
            compare(close.Accessible.name, "Dismiss");
            mouseClick(close);
            compare(findChild(toast, "toastTimer").running, false);
            verify(toast.showing, "visible while it fades");
            tryCompare(toast, "showing", false);
            tryCompare(card, "yOffset", 12);
            compare(card.visible, false);
        }

        function test_a_show_during_the_fade_out_comes_back() {
            const toast = createTemporaryObject(toastComponent, root);
            const card = findChild(toast, "toastCard");
            toast.show("One");
            tryCompare(card, "opacity", 1);
            toast.dismiss();
            toast.show("Two");
            tryCompare(card, "opacity", 1);
            compare(card.yOffset, 0);
            verify(findChild(toast, "toastTimer").running);
        }

        function test_a_long_message_wraps_within_its_column() {
            const toast = createTemporaryObject(toastComponent, root);
            let text = "";
            for (let i = 0; i < 40; ++i)
                text += "word" + i + " ";
            toast.show(text, "info");
            const message = findChild(toast, "toastMessage");
            const card = findChild(toast, "toastCard");
            compare(message.width, 400);
            verify(message.lineCount > 1);
            verify(card.width <= 520);
            compare(toast.width, card.width);
            compare(toast.height, card.height);
            toast.show("Short", "info");
            verify(message.width < 400);
        }
    }
}
