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
            { tag: "tamsel", id: "tamsel", accent: "#e25fc0" },
            { tag: "corvel", id: "corvel", accent: "#b5d44e" },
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

    // ---- Contrast -------------------------------------------------------------------------------------------
    // A colour with its alpha laid over an opaque one.
    function over(top, under) {
        const a = top.a;
        return Qt.rgba(top.r * a + under.r * (1 - a), top.g * a + under.g * (1 - a), top.b * a + under.b * (1 - a), 1);
    }
    function luminance(c) {
        function linear(v) { return v <= 0.04045 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4); }
        return 0.2126 * linear(c.r) + 0.7152 * linear(c.g) + 0.0722 * linear(c.b);
    }
    function contrast(a, b) {
        const la = luminance(a);
        const lb = luminance(b);
        return (Math.max(la, lb) + 0.05) / (Math.min(la, lb) + 0.05);
    }
    // The colour the tokens make laid one over the other, the first on top, all over the canvas.
    function stacked(names) {
        let colour = Qt.color(Theme.canvas);
        for (let i = names.length - 1; i >= 0; --i)
            colour = over(Qt.color(Theme[names[i]]), colour);
        return colour;
    }

    // What is drawn in a token and what it stands on, where it must be seen: text, and the boundaries that
    // mark a control or a message. The surfaces' own hairlines (`border` around a card whose fill and content
    // already show it) are decoration and left out.
    readonly property var contrastPairs: [
        { what: "the companion's words in their bubble", ink: "inkSoft", on: ["surfaceSoft", "collectionSurface"] },
        { what: "the user's words in their bubble", ink: "inkSoft", on: ["selection", "collectionSurface"] },
        { what: "a failed reply's words", ink: "danger", on: ["dangerSoft", "collectionSurface"] },
        { what: "a warned entry's words", ink: "warning", on: ["warningSoft", "collectionSurface"] },
        { what: "muted text on a collection panel", ink: "muted", on: ["collectionSurface"] },
        { what: "the composer's placeholder", ink: "faint", on: ["homeGlassStrong", "collectionSurface"] },
        { what: "a field's placeholder", ink: "faint", on: ["surfaceSoft"] },
        { what: "accent text on the canvas", ink: "accent", on: [] },
        { what: "accent text on a solid panel", ink: "accent", on: ["surfaceSolid"] },
        { what: "text on the accent", ink: "textOnAccent", on: ["accent"] },
        { what: "danger text on the canvas", ink: "danger", on: [] },
        { what: "a success pill", ink: "successStrong", on: ["successSoft"] },
        { what: "a neutral pill", ink: "neutralTone", on: ["neutralSoft"] },
        { what: "the companion's bubble on the chat dock", ink: "borderStrong", on: ["collectionSurface"] },
        { what: "the user's bubble on the chat dock", ink: "accent", on: ["collectionSurface"] },
        { what: "the composer's outline on the chat dock", ink: "homeBorderStrong", on: ["collectionSurface"] },
        { what: "a field's outline on the canvas", ink: "borderStrong", on: [] },
        { what: "a field's outline in a dialog", ink: "borderStrong", on: ["surfaceSolid"] },
        { what: "the focus ring on the canvas", ink: "focusRing", on: [] },
        { what: "the focus ring on a solid panel", ink: "focusRing", on: ["surfaceSolid"] }
    ]

    function test_text_and_boundaries_reach_three_to_one_data() {
        const rows = [];
        for (const mode of ["dark", "light"]) {
            for (const id of ["kessa", "ozhena", "lorin", "tamsel", "corvel", "pemrith"]) {
                for (const pair of contrastPairs)
                    rows.push({ tag: mode + ", " + id + ": " + pair.what, mode: mode, id: id, ink: pair.ink, on: pair.on });
            }
        }
        return rows;
    }
    function test_text_and_boundaries_reach_three_to_one(data) {
        Theme.appearanceMode = data.mode;
        Theme.companionId = data.id;
        const under = stacked(data.on);
        const ratio = contrast(over(Qt.color(Theme[data.ink]), under), under);
        verify(ratio >= 3, data.ink + " on " + (data.on.length ? data.on.join(" on ") : "canvas") + " is "
               + ratio.toFixed(2) + ":1");
    }

    // CIE L*a*b* of an sRGB colour (D65), for how far apart two colours look.
    function lab(c) {
        function linear(v) { return v <= 0.04045 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4); }
        const r = linear(c.r), g = linear(c.g), b = linear(c.b);
        const x = (0.4124 * r + 0.3576 * g + 0.1805 * b) / 0.95047;
        const y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
        const z = (0.0193 * r + 0.1192 * g + 0.9505 * b) / 1.08883;
        function f(t) { return t > 0.008856 ? Math.cbrt(t) : 7.787 * t + 16 / 116; }
        return [116 * f(y) - 16, 500 * (f(x) - f(y)), 200 * (f(y) - f(z))];
    }
    function distance(a, b) {
        const p = lab(a), q = lab(b);
        return Math.hypot(p[0] - q[0], p[1] - q[1], p[2] - q[2]);
    }

    // The user's own bubbles, the record button and the focus ring wear the character's accent; an accent
    // that looks like the danger, warning or success tone makes them read as an error, a warning or a
    // success. Each accent stays clearly apart (a colour difference of 30 or more) in both appearances.
    function test_no_accent_reads_as_a_state_tone_data() {
        const rows = [];
        for (const mode of ["dark", "light"]) {
            for (const id of ["kessa", "ozhena", "lorin", "tamsel", "corvel", "pemrith"]) {
                for (const tone of ["danger", "warning", "success"])
                    rows.push({ tag: mode + ", " + id + " against " + tone, mode: mode, id: id, tone: tone });
            }
        }
        return rows;
    }
    function test_no_accent_reads_as_a_state_tone(data) {
        Theme.appearanceMode = data.mode;
        Theme.companionId = data.id;
        const apart = distance(Qt.color(Theme.accent), Qt.color(Theme[data.tone]));
        verify(apart >= 30, hex(Theme.accent) + " is " + apart.toFixed(1) + " from " + data.tone + " " + hex(Theme[data.tone]));
    }
}
