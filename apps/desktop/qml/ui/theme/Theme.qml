pragma Singleton
import QtQuick
import Nuvel.Desktop

// Every design token of the interface. The two inputs are written by the window; every other token is a
// binding, so a change of the appearance or of the character re-colours everything at once.
//
// Qt 6.4 has no colour-scheme style hint: the application's scheme is the shell's colour-scheme hints
// (ColorSchemeSource.hints), which report the scheme asked for, or the system's while none is asked for,
// and follow the system live. Without them there is no preference.
QtObject {
    id: theme

    property string appearanceMode: "dark"
    property string companionId: "kessa"

    // Qt's colour-scheme values, as the hints take and report them.
    readonly property int schemeUnknown: 0
    readonly property int schemeLight: 1
    readonly property int schemeDark: 2
    readonly property QtObject colorSchemeHints: ColorSchemeSource.hints

    readonly property bool dark: appearanceMode === "dark"
                                 || (appearanceMode === "system" && colorSchemeHints !== null
                                     && colorSchemeHints.colorScheme === schemeDark)
    readonly property color companionAccent: accentFor(companionId)

    function accentFor(id) {
        switch (id) {
        case "ozhena": return "#7d70f5";
        case "lorin": return "#3d94fa";
        // Tamsel's pink and Corvel's gold keep clear of the danger and warning tones, so that the user's
        // own bubbles and the record button never read as an error or a warning.
        case "tamsel": return "#e25fc0";
        case "corvel": return "#b5d44e";
        case "pemrith": return "#4abade";
        default: return "#75c2e6";
        }
    }

    // The relative luminance of sRGB; alpha is ignored.
    function foregroundFor(background) {
        let c = null;
        try {
            c = Qt.color(background);
        } catch (error) {
            return "#ffffff";
        }
        if (!c || c.r === undefined)
            return "#ffffff";
        function linear(v) {
            return v <= 0.04045 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4);
        }
        const luminance = 0.2126 * linear(c.r) + 0.7152 * linear(c.g) + 0.0722 * linear(c.b);
        return luminance > 0.179 ? "#000000" : "#ffffff";
    }

    function applyAppearanceMode() {
        if (colorSchemeHints === null)
            return;
        if (appearanceMode === "dark")
            colorSchemeHints.colorScheme = schemeDark;
        else if (appearanceMode === "light")
            colorSchemeHints.colorScheme = schemeLight;
        else
            colorSchemeHints.colorScheme = schemeUnknown;
    }

    onAppearanceModeChanged: applyAppearanceMode()
    onColorSchemeHintsChanged: applyAppearanceMode()
    Component.onCompleted: applyAppearanceMode()

    // Canvas and surfaces
    readonly property color canvas: dark ? "#0e0e0e" : "#f5f5f5"
    readonly property color canvasTop: dark ? "#141414" : "#fafafa"
    readonly property color canvasMid: dark ? "#101010" : "#f5f5f5"
    readonly property color canvasBottom: dark ? "#0e0e0e" : "#eeeeee"
    readonly property color surfaceFaint: dark ? "#0fffffff" : "#80ffffff"
    readonly property color surfaceSoft: dark ? "#d4181818" : "#d9ffffff"
    readonly property color surface: dark ? "#ed1c1c1c" : "#edffffff"
    readonly property color surfaceRaised: dark ? "#fa242424" : "#fbffffff"
    readonly property color surfaceSolid: dark ? "#242424" : "#ffffff"

    // Lobby tiles and home glass
    readonly property color lobbyTile: "#f0f1f2"
    readonly property color lobbyTileHover: "#ffffff"
    readonly property color lobbyTilePressed: "#d5dce1"
    readonly property color lobbyTileInk: "#17212a"
    readonly property color lobbyTileMuted: "#4d5963"
    readonly property color homeGlass: dark ? "#e0141414" : "#edffffff"
    readonly property color homeGlassStrong: dark ? "#f51c1c1c" : "#faffffff"
    readonly property color homeGlassSoft: dark ? "#b0141414" : "#d9ffffff"
    readonly property color homeBorder: border
    readonly property color homeBorderStrong: borderStrong
    readonly property color homeScrim: "#72000000"

    // Stage heads-up display of the home lobby
    readonly property color stageAccent: "#54d6f6"
    readonly property color stageAccentLight: "#85e5fa"
    readonly property color stagePlate: "#191d22"
    readonly property color stagePlateTop: "#262b32"
    readonly property color stagePlateHover: "#343d48"
    readonly property color stagePlatePressed: "#111820"
    readonly property color stageLine: "#777e86"
    readonly property color stageLineSoft: "#414951"
    readonly property color stageInk: "#f5f3eb"
    readonly property color stageSecondaryInk: "#bfd5e6"
    readonly property color stageOnAccent: "#07141d"
    readonly property color stageReady: "#19e2a1"
    readonly property color stageWishLine: "#ad80ed"

    // Fixed colours of the lobby's chrome, the stage's tools and the reward dialogs, drawn over the artwork
    // and the same in both appearances
    readonly property color maskFill: "#ffffff"
    readonly property color lightButtonSurface: dark ? "#f7f7fa" : "#1d1a1f"
    readonly property color lightButtonInk: dark ? "#111216" : "#ffffff"
    readonly property color stageToolInk: "#f2f4f7"
    readonly property color stageToolPressed: "#4d657b"
    readonly property color stageToolHover: "#33404c"
    readonly property color stageToolFocus: "#77e6ff"
    readonly property color stageToolDivider: "#68717a"
    readonly property color stageToolsFill: "#e015171c"
    readonly property color stageToolsBorder: "#626a75"
    readonly property color stageSwitchPlate: "#ed191d22"
    readonly property color walletLine: "#779bc6"
    readonly property color walletPlus: "#addefa"
    readonly property color walletFill: "#ce15243b"
    readonly property color walletHover: "#e02d4668"
    readonly property color wishBannerTintTop: "#b30c052a"
    readonly property color wishBannerTintBottom: "#100c052a"
    readonly property color utilityScrimTop: "#ee0b1322"
    readonly property color utilityScrimMiddle: "#b30b1322"
    readonly property color splitScrimTop: "#4f030509"
    readonly property color splitScrimMiddle: "#08030509"
    readonly property color splitScrimBottom: "#b8000000"
    readonly property color railInk: "#ffffff"
    readonly property color railBadge: "#a3dbf0"
    readonly property color railFill: "#85090909"
    readonly property color railHover: "#60383838"
    readonly property color railPressed: "#70303030"
    readonly property color railBorder: "#38ffffff"
    readonly property color railBadgeRing: "#b0000000"
    readonly property color rewardsInk: "#ffffff"
    readonly property color rewardsScrim: "#b0000000"
    readonly property color rewardsCloseHover: "#20ffffff"
    readonly property color dailyInk: "#111820"
    readonly property color dailyPanel: "#1d2a34"
    readonly property color dailyPortraitPanel: "#172630"
    readonly property color dailyBlue: "#a3dbf0"
    readonly property color dailyMuted: "#b8c7d0"
    readonly property color dailyGold: "#e6c782"
    readonly property color dailyBorder: "#31434f"
    readonly property color dailyTileAvailable: "#263e4b"
    readonly property color dailyTileBorder: "#3c4d58"
    readonly property color dailyClaimedInk: "#9fd5bd"
    readonly property color dailyFinalFill: "#252827"
    readonly property color dailyFinalBorder: "#90794d"
    readonly property color dailyClaimAccent: "#cceefa"
    readonly property color wishInk: "#0e091c"
    readonly property color wishPanel: "#1f1636"
    readonly property color wishGold: "#ffd682"
    readonly property color wishMuted: "#bdb3d4"
    readonly property color wishBorder: "#594570"
    readonly property color wishPrizeBorder: "#4d3a65"
    readonly property color wishWheelSliceEven: "#294356"
    readonly property color wishWheelSliceOdd: "#1b2d3b"
    readonly property color wishWheelSliceLine: "#0d1821"
    readonly property color wishErrorInk: "#ffc3b9"
    readonly property color wishNoteInk: "#9185a4"

    // Collection screens
    readonly property color collectionSurface: dark ? "#f515191d" : "#faffffff"
    readonly property color collectionWash: dark ? "#9e080b10" : "#e8f5f5f5"
    readonly property color collectionLine: dark ? "#30363d" : "#d2d8de"
    readonly property int collectionRadius: 16
    // Where the heading of a collection screen stands (the shop's, the wardrobe's and the companions')
    readonly property int collectionHeadingX: 88
    readonly property int collectionHeadingY: 28

    // Text
    readonly property color ink: dark ? "#ffffff" : "#1c1c1c"
    readonly property color inkSoft: dark ? "#d6d6d6" : "#474747"
    readonly property color muted: dark ? "#ababab" : "#666666"
    readonly property color faint: dark ? "#999999" : "#707070"
    readonly property color textOnAccent: foregroundFor(accent)

    // Borders and accents
    readonly property color border: dark ? "#1cffffff" : "#26000000"
    // Strong enough for a boundary that alone marks a control or a message (3:1 on every surface).
    readonly property color borderStrong: dark ? "#5cffffff" : "#70000000"
    readonly property color accent: dark ? companionAccent : Qt.darker(companionAccent, 1.8)
    readonly property color accentStrong: dark ? Qt.lighter(accent, 1.12) : Qt.darker(accent, 1.08)
    readonly property color accentSoft: Qt.rgba(accent.r, accent.g, accent.b, dark ? 0.18 : 0.1)
    readonly property color cyan: accent

    // Semantic tones
    readonly property color success: dark ? "#4bd982" : "#27bf65"
    readonly property color successStrong: dark ? "#79e5a2" : "#28765f"
    readonly property color successSoft: dark ? "#49317143" : "#dff1e9"
    readonly property color warning: dark ? "#efbd6b" : "#9b6821"
    readonly property color warningSoft: dark ? "#594e3b24" : "#f7ecd8"
    readonly property color danger: dark ? "#f17b8d" : "#ad4353"
    readonly property color dangerSoft: dark ? "#594c2631" : "#f8e4e8"
    readonly property color neutralTone: dark ? "#a8afb8" : "#607582"
    readonly property color neutralSoft: dark ? "#3d353a42" : "#eaf2f6"

    // Controls, panels and previews
    readonly property color controlDisabled: dark ? "#202020" : "#e8e8e8"
    readonly property color controlPressed: dark ? "#383838" : "#dedede"
    readonly property color controlHover: dark ? "#303030" : "#eeeeee"
    readonly property color controlFocus: surfaceSolid
    readonly property color selection: accentSoft
    readonly property color track: dark ? "#383838" : "#dddddd"
    readonly property color panelMuted: dark ? "#141414" : "#f7f7f7"
    readonly property color panelFooter: dark ? "#181818" : "#fafafa"
    readonly property color preview: dark ? "#141414" : "#fafafa"
    readonly property color previewMuted: dark ? "#1c1c1c" : "#eeeeee"
    readonly property color previewLine: dark ? "#383838" : "#dddddd"
    readonly property color portraitSurface: surfaceRaised
    readonly property color portraitBorder: borderStrong
    readonly property color portraitInk: inkSoft

    // Media surfaces
    readonly property color heroScrimStart: "#ef141414"
    readonly property color heroScrimMid: "#d1242424"
    readonly property color heroScrimEnd: "#8a323232"
    readonly property color heroBadge: dark ? "#24ffffff" : "#44ffffff"
    readonly property color heroBorder: dark ? "#38ffffff" : "#66ffffff"
    readonly property color onMediaPrimary: "#ffffff"

    // Overlay: dark in every appearance, with the character's colour unchanged
    readonly property color overlaySurface: "#f21c1c1c"
    readonly property color overlayControl: "#242424"
    readonly property color overlayControlHover: "#303030"
    readonly property color overlayControlPressed: "#383838"
    readonly property color overlayBorder: "#33ffffff"
    readonly property color overlayBorderStrong: "#52ffffff"
    readonly property color overlayInk: "#ffffff"
    readonly property color overlayInkSoft: "#d6d6d6"
    readonly property color overlayMuted: "#ababab"
    readonly property color overlayAccent: companionAccent
    readonly property color overlayTrack: "#383838"
    readonly property color overlayFill: companionAccent

    // Ambient glow of the blocking download screen
    readonly property color ambientGlowStart: dark ? "#4a315a82" : "#70f3dfe6"
    readonly property color ambientGlowMid: dark ? "#30316275" : "#45e8d7de"
    readonly property color ambientGlowEnd: dark ? "#1518232f" : "#24ffffff"

    // Spacing
    readonly property int spaceXs: 4
    readonly property int spaceSm: 8
    readonly property int spaceMd: 12
    readonly property int spaceLg: 16
    readonly property int spaceXl: 24
    readonly property int spaceXxl: 32

    // Corner radii; the pill radius is larger than any control rather than a computed half-height
    readonly property int radiusSmall: 8
    readonly property int radiusMedium: 12
    readonly property int radiusLarge: 18
    readonly property int radiusXLarge: 24
    readonly property int radiusPill: 999

    // Control metrics
    readonly property int controlHeightSmall: 34
    readonly property int controlHeight: 42
    readonly property int controlHeightLarge: 48
    readonly property int inputHeight: 52
    readonly property int iconSizeSmall: 14
    readonly property int iconSize: 18
    readonly property int iconSizeLarge: 22
    readonly property int minTargetSize: 32
    readonly property int toolbarHeight: 88

    // The sizes of each room of the interface, named by what they measure there (Theme.shop.cardHeight)
    readonly property WindowMetrics window: WindowMetrics {}
    readonly property ControlMetrics controls: ControlMetrics {}
    readonly property LayoutCardMetrics layoutCard: LayoutCardMetrics {}
    readonly property ChromeMetrics chrome: ChromeMetrics {}
    readonly property AuthMetrics auth: AuthMetrics {}
    readonly property HomeMetrics home: HomeMetrics {}
    readonly property ChatMetrics chat: ChatMetrics {}
    readonly property OnboardingMetrics onboarding: OnboardingMetrics {}
    readonly property SettingsMetrics settings: SettingsMetrics {}
    readonly property ShopMetrics shop: ShopMetrics {}
    readonly property DownloadMetrics download: DownloadMetrics {}
    readonly property OverlayMetrics overlay: OverlayMetrics {}
    readonly property CharactersMetrics characters: CharactersMetrics {}

    // Typography
    // Elsewhere the platform's default family. Named rather than left empty: Qt draws an empty family with
    // its serif fallback, not the application's font.
    readonly property string fontFamily: Qt.platform.os === "windows" ? "Segoe UI" : Qt.application.font.family
    readonly property int fontSizeCaption: 11
    readonly property int fontSizeSmall: 12
    readonly property int fontSizeBody: 13
    readonly property int fontSizeBodyLarge: 14
    readonly property int fontSizeSubtitle: 15
    readonly property int fontSizeTitle: 20
    readonly property int fontSizeHeadline: 28
    readonly property int fontSizeDisplay: 40
    readonly property int weightRegular: Font.Normal
    readonly property int weightMedium: Font.Medium
    readonly property int weightDemi: Font.DemiBold
    readonly property int weightBold: Font.Bold

    // Motion
    readonly property int durationInstant: 80
    readonly property int durationFast: 130
    readonly property int durationNormal: 180
    readonly property int durationPage: 240
    readonly property int durationSlow: 320
    readonly property int easingStandard: Easing.OutCubic
    readonly property int easingDecel: Easing.OutQuint
    readonly property int easingInOut: Easing.InOutCubic

    // States and tooltip
    readonly property real disabledOpacity: 0.45
    readonly property real dimmedOpacity: 0.32
    readonly property color focusRing: accent
    readonly property int focusRingWidth: 2
    readonly property color skeletonBase: dark ? "#2b3b4d" : "#dceaf2"
    readonly property int stateDebounceMs: 220
    readonly property int tooltipDelayMs: 500
    readonly property color tooltipBackground: overlaySurface
    readonly property color tooltipText: overlayInk
}
