import QtQuick
import QtTest
import Nuvel.Desktop
import Nuvel.Shell
import Nuvel.Testing

TestCase {
    id: testCase
    name: "Theme"

    function init() {
        SystemColorScheme.restore();
        Theme.companionId = "kessa";
        Theme.appearanceMode = "dark";
    }

    function cleanupTestCase() {
        SystemColorScheme.restore();
        Theme.appearanceMode = "dark";
    }

    function hex(value) {
        return Qt.color(value).toString();
    }

    function test_explicit_modes_fix_the_palette_and_ask_for_the_scheme_data() {
        return [
            { tag: "dark on a light system", mode: "dark", system: false, dark: true, canvas: "#0e0e0e", ink: "#ffffff", scheme: ColorSchemeHints.Dark },
            { tag: "dark on a dark system", mode: "dark", system: true, dark: true, canvas: "#0e0e0e", ink: "#ffffff", scheme: ColorSchemeHints.Dark },
            { tag: "light on a dark system", mode: "light", system: true, dark: false, canvas: "#f5f5f5", ink: "#1c1c1c", scheme: ColorSchemeHints.Light },
            { tag: "light on a light system", mode: "light", system: false, dark: false, canvas: "#f5f5f5", ink: "#1c1c1c", scheme: ColorSchemeHints.Light }
        ];
    }
    function test_explicit_modes_fix_the_palette_and_ask_for_the_scheme(data) {
        SystemColorScheme.setDark(data.system);
        Theme.appearanceMode = data.mode;
        compare(Theme.dark, data.dark);
        compare(hex(Theme.canvas), data.canvas);
        compare(hex(Theme.ink), data.ink);
        compare(ColorSchemeHints.colorScheme, data.scheme);
    }

    function test_system_mode_follows_the_system_live() {
        SystemColorScheme.setDark(true);
        Theme.appearanceMode = "system";
        verify(Theme.dark);
        compare(hex(Theme.canvas), "#0e0e0e");
        // A binding on a token, as every consumer has one, follows the switch without a reload.
        const probe = Qt.createQmlObject('import QtQuick; import Nuvel.Desktop; Rectangle { color: Theme.canvas }', testCase);
        compare(hex(probe.color), "#0e0e0e");
        SystemColorScheme.setDark(false);
        verify(!Theme.dark);
        compare(hex(Theme.canvas), "#f5f5f5");
        compare(hex(probe.color), "#f5f5f5");
        compare(hex(Theme.ink), "#1c1c1c");
        SystemColorScheme.setDark(true);
        verify(Theme.dark);
        compare(hex(probe.color), "#0e0e0e");
        probe.destroy();
    }

    function test_system_mode_withdraws_the_request() {
        SystemColorScheme.setDark(false);
        Theme.appearanceMode = "dark";
        compare(ColorSchemeHints.colorScheme, ColorSchemeHints.Dark);
        Theme.appearanceMode = "system";
        compare(ColorSchemeHints.colorScheme, ColorSchemeHints.Light);
        verify(!Theme.dark);
    }

    function test_an_unknown_mode_is_light_and_ignores_the_system_data() {
        return [{ tag: "unknown word", mode: "sepia" }, { tag: "empty", mode: "" }, { tag: "capitalised", mode: "Dark" }];
    }
    function test_an_unknown_mode_is_light_and_ignores_the_system(data) {
        SystemColorScheme.setDark(true);
        Theme.appearanceMode = data.mode;
        verify(!Theme.dark);
        compare(hex(Theme.canvas), "#f5f5f5");
        SystemColorScheme.setDark(false);
        SystemColorScheme.setDark(true);
        verify(!Theme.dark);
        compare(ColorSchemeHints.colorScheme, ColorSchemeHints.Dark, "the system's own scheme shows through");
    }

    function test_accent_by_character_id_data() {
        return [
            { tag: "ozhena", id: "ozhena", accent: "#7d70f5" },
            { tag: "lorin", id: "lorin", accent: "#3d94fa" },
            { tag: "tamsel", id: "tamsel", accent: "#f24f61" },
            { tag: "corvel", id: "corvel", accent: "#e8a847" },
            { tag: "pemrith", id: "pemrith", accent: "#4abade" },
            { tag: "kessa", id: "kessa", accent: "#75c2e6" },
            { tag: "empty", id: "", accent: "#75c2e6" },
            { tag: "unknown", id: "someone", accent: "#75c2e6" },
            { tag: "capital first letter", id: "Lorin", accent: "#75c2e6" }
        ];
    }
    function test_accent_by_character_id(data) {
        Theme.companionId = data.id;
        compare(hex(Theme.companionAccent), data.accent);
        compare(hex(Theme.accent), data.accent);
        compare(hex(Theme.overlayAccent), data.accent);
        compare(hex(Theme.cyan), data.accent);
        compare(hex(Theme.focusRing), data.accent);
        compare(Theme.textOnAccent, "#000000", "every accent is light enough for black text");
        compare(hex(Theme.accentStrong), hex(Qt.lighter(data.accent, 1.12)));
        const soft = Theme.accentSoft;
        fuzzyCompare(soft.a, 0.18, 0.01);
        fuzzyCompare(soft.r, Qt.color(data.accent).r, 0.01);
    }

    function test_light_appearance_darkens_the_accent_but_not_the_overlay_data() {
        return ["ozhena", "lorin", "tamsel", "corvel", "pemrith", "kessa"].map(function (id) {
            return { tag: id, id: id };
        });
    }
    function test_light_appearance_darkens_the_accent_but_not_the_overlay(data) {
        Theme.appearanceMode = "light";
        Theme.companionId = data.id;
        const base = Theme.companionAccent;
        const darkened = Qt.darker(base, 1.8);
        compare(hex(Theme.accent), hex(darkened));
        // Qt's darker keeps hue and saturation and divides the HSV value.
        fuzzyCompare(Theme.accent.hsvValue, base.hsvValue / 1.8, 0.01);
        fuzzyCompare(Theme.accent.hsvHue, base.hsvHue, 0.01);
        compare(hex(Theme.accentStrong), hex(Qt.darker(darkened, 1.08)));
        fuzzyCompare(Theme.accentSoft.a, 0.1, 0.01);
        compare(hex(Theme.overlayAccent), hex(base));
        compare(hex(Theme.overlayFill), hex(base));
        compare(Theme.textOnAccent, "#ffffff");
    }

    function test_overlay_tokens_are_the_same_in_both_appearances() {
        const names = ["overlaySurface", "overlayControl", "overlayControlHover", "overlayControlPressed",
                       "overlayBorder", "overlayBorderStrong", "overlayInk", "overlayInkSoft", "overlayMuted",
                       "overlayTrack", "tooltipBackground", "tooltipText", "heroScrimStart", "lobbyTile", "stageAccent"];
        Theme.appearanceMode = "dark";
        const dark = names.map(function (n) { return hex(Theme[n]); });
        Theme.appearanceMode = "light";
        const light = names.map(function (n) { return hex(Theme[n]); });
        compare(light, dark);
        compare(hex(Theme.overlaySurface), "#f21c1c1c");
    }

    function test_foreground_for_data() {
        return [
            { tag: "grey 117 is dark", colour: Qt.rgba(117 / 255, 117 / 255, 117 / 255, 1), ink: "#ffffff" },
            { tag: "grey 118 is light", colour: Qt.rgba(118 / 255, 118 / 255, 118 / 255, 1), ink: "#000000" },
            { tag: "pure red", colour: "#ff0000", ink: "#000000" },
            { tag: "pure blue", colour: "#0000ff", ink: "#ffffff" },
            { tag: "white", colour: "#ffffff", ink: "#000000" },
            { tag: "transparent black", colour: "#00000000", ink: "#ffffff" },
            { tag: "alpha ignored on white", colour: "#00ffffff", ink: "#000000" },
            { tag: "not a colour", colour: "no colour", ink: "#ffffff" },
            { tag: "undefined", colour: undefined, ink: "#ffffff" }
        ];
    }
    function test_foreground_for(data) {
        compare(Theme.foregroundFor(data.colour), data.ink);
    }

    function test_tokens_that_follow_other_tokens() {
        for (const mode of ["dark", "light"]) {
            Theme.appearanceMode = mode;
            compare(hex(Theme.homeBorder), hex(Theme.border), mode);
            compare(hex(Theme.controlFocus), hex(Theme.surfaceSolid), mode);
            compare(hex(Theme.selection), hex(Theme.accentSoft), mode);
            compare(hex(Theme.portraitSurface), hex(Theme.surfaceRaised), mode);
            compare(hex(Theme.portraitInk), hex(Theme.inkSoft), mode);
        }
        compare(hex(Theme.surfaceSoft), "#d9ffffff");
        Theme.appearanceMode = "dark";
        compare(hex(Theme.surfaceSoft), "#d4181818");
    }

    function test_scales_and_type() {
        compare([Theme.spaceXs, Theme.spaceSm, Theme.spaceMd, Theme.spaceLg, Theme.spaceXl, Theme.spaceXxl], [4, 8, 12, 16, 24, 32]);
        compare(Theme.radiusPill, 999);
        compare(Theme.fontFamily, Qt.platform.os === "windows" ? "Segoe UI" : Qt.application.font.family);
        verify(Theme.fontFamily !== "");
        compare(Theme.weightDemi, Font.DemiBold);
        compare(Theme.easingStandard, Easing.OutCubic);
        compare(Theme.stateDebounceMs, 220);
    }
}
