import QtQuick
import QtQuick.Controls.Basic
import QtTest
import Nuvel.Desktop

Item {
    id: root
    width: 800
    height: 700

    Component {
        id: buttonComponent
        NuvelButton {}
    }
    Component {
        id: iconButtonComponent
        NuvelIconButton {}
    }
    Component {
        id: comboComponent
        NuvelComboBox {}
    }
    Component {
        id: switchComponent
        NuvelSwitch {}
    }
    Component {
        id: sliderComponent
        NuvelSlider {}
    }
    Component {
        id: fieldComponent
        NuvelTextField {}
    }
    Component {
        id: pillComponent
        StatusPill {}
    }
    Component {
        id: listComponent
        ListView {
            width: 200
            height: 100
            model: 3
            delegate: Rectangle {
                width: 200
                height: 30
            }
            ScrollBar.vertical: NuvelScrollBar {}
        }
    }

    SignalSpy {
        id: clicks
        signalName: "clicked"
    }

    TestCase {
        name: "Controls"
        when: windowShown

        function hex(value) {
            return Qt.color(value).toString();
        }

        function init() {
            Theme.appearanceMode = "dark";
            Theme.companionId = "kessa";
            clicks.clear();
        }

        function test_button_heights_and_unknown_kind_data() {
            return [
                { tag: "primary", kind: "primary", height: 48, filled: true },
                { tag: "secondary", kind: "secondary", height: 42, filled: false },
                { tag: "ghost", kind: "ghost", height: 42, filled: false },
                { tag: "danger", kind: "danger", height: 42, filled: true },
                { tag: "light", kind: "light", height: 42, filled: true },
                { tag: "unknown behaves as secondary", kind: "fancy", height: 42, filled: false }
            ];
        }
        function test_button_heights_and_unknown_kind(data) {
            const button = createTemporaryObject(buttonComponent, root, { kind: data.kind, text: "Save" });
            compare(button.implicitHeight, data.height);
            compare(button.filled, data.filled);
            compare(button.background.border.width, data.filled ? 0 : 1);
            if (data.kind === "fancy") {
                const secondary = createTemporaryObject(buttonComponent, root, { kind: "secondary", text: "Save" });
                compare(hex(button.background.color), hex(secondary.background.color));
                compare(button.implicitWidth, secondary.implicitWidth);
            }
        }

        function test_disabled_buttons_data() {
            return ["primary", "secondary", "ghost", "danger", "light"].map(function (k) { return { tag: k, kind: k }; });
        }
        function test_disabled_buttons(data) {
            const button = createTemporaryObject(buttonComponent, root, { kind: data.kind, text: "Go", enabled: false });
            compare(hex(button.background.color), hex(Theme.controlDisabled));
            compare(hex(button.contentColor), hex(Theme.faint));
            compare(button.background.border.width, button.filled ? 0 : 1);
        }

        function test_content_colours() {
            const primary = createTemporaryObject(buttonComponent, root, { text: "Go" });
            compare(primary.contentColor.toString(), "#000000", "dark ink on the light kessa accent");
            const light = createTemporaryObject(buttonComponent, root, { kind: "light", text: "Go" });
            compare(hex(light.contentColor), "#111216");
            compare(hex(light.background.color), "#f7f7fa");
            Theme.appearanceMode = "light";
            compare(hex(light.contentColor), "#ffffff");
            tryVerify(function () { return hex(light.background.color) === "#1d1a1f"; }, 1000, "the fill fades over");
            compare(primary.contentColor.toString(), "#ffffff", "white ink on the darkened accent");
        }

        function test_ghost_button_hover_and_press() {
            const ghost = createTemporaryObject(buttonComponent, root, { kind: "ghost", text: "Ghost", x: 10, y: 10 });
            compare(ghost.background.color, Qt.rgba(0, 0, 0, 0));
            mouseMove(ghost, ghost.width / 2, ghost.height / 2);
            tryCompare(ghost, "hovered", true);
            tryVerify(function () { return hex(ghost.background.color) === hex(Theme.controlHover); });
            mousePress(ghost, ghost.width / 2, ghost.height / 2);
            tryVerify(function () { return hex(ghost.background.color) === hex(Theme.controlPressed); });
            compare(ghost.background.border.width, 1);
            mouseRelease(ghost, ghost.width / 2, ghost.height / 2);
            mouseMove(root, 700, 600);
        }

        function test_loading_button_swallows_clicks_and_keeps_its_width() {
            const button = createTemporaryObject(buttonComponent, root, { text: "Sign in", iconName: "login", x: 20, y: 20 });
            clicks.target = button;
            mouseClick(button);
            compare(clicks.count, 1);
            const width = button.implicitWidth;
            const label = findChild(button, "buttonLabel");
            const labelX = label.mapToItem(button, 0, 0).x;
            const colour = hex(button.background.color);
            button.loading = true;
            compare(button.implicitWidth, width);
            compare(label.mapToItem(button, 0, 0).x, labelX, "the label does not move");
            verify(findChild(button, "buttonSpinner").visible);
            verify(!findChild(button, "buttonIcon").visible);
            compare(hex(button.background.color), colour, "loading changes no colour");
            mousePress(button);
            compare(button.pressed, false);
            compare(button.scale, 1);
            mouseRelease(button);
            mouseClick(button);
            compare(clicks.count, 1, "no click while loading");
            button.loading = false;
            mouseClick(button);
            compare(clicks.count, 2);
        }

        function test_loading_button_without_icon_grows_by_the_reserve() {
            const button = createTemporaryObject(buttonComponent, root, { text: "Continue" });
            const width = button.implicitWidth;
            button.loading = true;
            compare(button.implicitWidth, width + Theme.iconSize + 1 + Theme.spaceSm + 2);
        }

        function test_long_label_elides_beside_the_icon() {
            const button = createTemporaryObject(buttonComponent, root, {
                text: "A very long label that cannot possibly fit inside this narrow button", iconName: "send", width: 160 });
            const label = findChild(button, "buttonLabel");
            const icon = findChild(button, "buttonIcon");
            verify(label.truncated);
            verify(label.mapToItem(button, 0, 0).x >= icon.mapToItem(button, 0, 0).x + icon.width);
            verify(label.mapToItem(button, label.width, 0).x <= button.width - button.rightPadding + 0.5);
        }

        function test_icon_button() {
            const plain = createTemporaryObject(iconButtonComponent, root, { iconName: "gear-filled" });
            compare(plain.Accessible.name, "gear-filled");
            compare(plain.implicitWidth, Theme.controlHeight);
            compare(findChild(plain, "iconButtonToolTip").visible, false);
            const named = createTemporaryObject(iconButtonComponent, root, { tooltip: "Settings" });
            compare(named.Accessible.name, "Settings");
            const unfilled = createTemporaryObject(iconButtonComponent, root, { filled: false, enabled: false });
            compare(unfilled.background.color, Qt.rgba(0, 0, 0, 0));
            compare(hex(findChild(unfilled, "iconButtonIcon").color), hex(Theme.faint));
            const disabled = createTemporaryObject(iconButtonComponent, root, { enabled: false });
            compare(hex(disabled.background.color), hex(Theme.controlDisabled));
        }

        function options(count) {
            const list = [];
            for (let i = 0; i < count; ++i)
                list.push({ value: "v" + i, label: "Option " + i });
            return list;
        }

        function test_combo_popup_heights_data() {
            return [
                { tag: "three entries fit", count: 3, height: 3 * 42 + 2 * 8, scrolls: false },
                { tag: "twenty entries scroll", count: 20, height: 320, scrolls: true }
            ];
        }
        function test_combo_popup_heights(data) {
            const combo = createTemporaryObject(comboComponent, root, { x: 10, y: 10, options: options(data.count) });
            compare(combo.textRole, "label");
            compare(combo.valueRole, "value");
            const list = findChild(combo.popup.contentItem.parent, "comboList") || combo.popup.contentItem;
            compare(list.model, null, "no delegates while closed");
            combo.popup.open();
            tryCompare(combo.popup, "opened", true);
            compare(combo.popup.height, data.height);
            compare(combo.popup.width, combo.width);
            compare(combo.popup.y, combo.height + 4);
            const bar = list.ScrollBar.vertical;
            compare(bar.visible, data.scrolls);
            tryCompare(combo.indicator, "rotation", 180);
            combo.popup.close();
            tryCompare(combo.popup, "visible", false);
            tryCompare(combo.indicator, "rotation", 0);
        }

        function test_combo_values_and_plain_strings() {
            const combo = createTemporaryObject(comboComponent, root, { options: options(4) });
            combo.selectValue("v2");
            compare(combo.currentIndex, 2);
            compare(combo.currentValue, "v2");
            compare(combo.displayText, "Option 2");
            combo.selectValue("missing");
            compare(combo.currentIndex, 2, "an unknown value changes nothing");
            combo.options = [];
            compare(combo.count, 4, "an empty list keeps the model");
            const strings = createTemporaryObject(comboComponent, root, { model: ["Alpha", "Beta"] });
            compare(strings.textRole, "");
            compare(strings.displayText, "Alpha");
            strings.popup.open();
            tryCompare(strings.popup, "opened", true);
            const list = strings.popup.contentItem;
            tryVerify(function () { return list.itemAtIndex(1) !== null; });
            compare(list.itemAtIndex(1).text, "Beta");
            compare(list.itemAtIndex(0).contentItem.font.weight, Theme.weightDemi);
            compare(list.itemAtIndex(1).contentItem.font.weight, Theme.weightRegular);
            strings.popup.close();
        }

        function test_switch_knob_positions() {
            const toggle = createTemporaryObject(switchComponent, root, { text: "Sound" });
            const track = findChild(toggle, "switchTrack");
            const knob = findChild(toggle, "switchKnob");
            compare(track.width, 46);
            compare(knob.x, 3);
            toggle.checked = true;
            tryCompare(knob, "x", 46 - 20 - 3);
            // The track's colour eases to the accent; the knob's end does not say that the colour is there.
            tryVerify(function () { return hex(track.color) === hex(Theme.accent); }, 30000,
                      "the checked track takes the accent");
            toggle.enabled = false;
            compare(toggle.opacity, Theme.disabledOpacity);
        }

        function test_slider_ends() {
            const slider = createTemporaryObject(sliderComponent, root, { width: 300, from: 0, to: 10, value: 0 });
            const fill = findChild(slider, "sliderFill");
            const handle = findChild(slider, "sliderHandle");
            const track = findChild(slider, "sliderTrack");
            compare(fill.width, 0);
            compare(handle.x, slider.leftPadding);
            slider.value = 10;
            compare(fill.width, track.width);
            compare(handle.x + handle.width, track.x + track.width);
        }

        function test_scroll_bar_shows_only_on_overflow() {
            const list = createTemporaryObject(listComponent, root);
            const bar = list.ScrollBar.vertical;
            compare(bar.visible, false, "90 px of rows fit in 100");
            list.model = 4;
            tryCompare(bar, "visible", true);
            bar.policy = ScrollBar.AlwaysOff;
            compare(bar.visible, false);
            list.model = 2;
            bar.policy = ScrollBar.AlwaysOn;
            compare(bar.visible, true);
        }

        function test_text_field_padding_and_error() {
            const plain = createTemporaryObject(fieldComponent, root);
            compare(plain.leftPadding, Theme.spaceLg);
            const field = createTemporaryObject(fieldComponent, root, { iconName: "mail", error: true, y: 100 });
            compare(field.leftPadding, 44);
            compare(field.background.border.width, Theme.focusRingWidth);
            compare(hex(field.background.border.color), hex(Theme.danger));
            field.forceActiveFocus();
            tryVerify(function () { return hex(field.background.color) === hex(Theme.controlFocus); });
            compare(hex(field.background.border.color), hex(Theme.danger), "the error wins over focus");
            compare(hex(findChild(field, "textFieldIcon").color), hex(Theme.danger));
        }

        function test_status_pill_tones_data() {
            return [
                { tag: "success", tone: "success", fill: "successSoft", ink: "successStrong" },
                { tag: "warning", tone: "warning", fill: "warningSoft", ink: "warning" },
                { tag: "danger", tone: "danger", fill: "dangerSoft", ink: "danger" },
                { tag: "info is neutral", tone: "info", fill: "neutralSoft", ink: "neutralTone" },
                { tag: "empty is neutral", tone: "", fill: "neutralSoft", ink: "neutralTone" }
            ];
        }
        function test_status_pill_tones(data) {
            const pill = createTemporaryObject(pillComponent, root, { text: "Ready", tone: data.tone });
            compare(hex(pill.color), hex(Theme[data.fill]));
            compare(hex(pill.children[0].color), hex(Theme[data.ink]));
            compare(pill.implicitHeight, 28);
            compare(pill.implicitWidth, pill.children[0].implicitWidth + Theme.spaceXl);
        }
    }
}
