import QtQuick
import Nuvel.Desktop
import Nuvel.Shell

// Ends with code 0 when the theme asks for its appearance through the shell's colour-scheme hints: dark
// first, as the theme starts, then light once asked for; 3 otherwise.
Window {
    visible: true
    Timer {
        interval: 0
        running: true
        onTriggered: {
            const startedDark = Theme.colorSchemeHints !== null && ColorSchemeHints.colorScheme === ColorSchemeHints.Dark;
            Theme.appearanceMode = "light";
            const thenLight = ColorSchemeHints.colorScheme === ColorSchemeHints.Light && !Theme.dark;
            Qt.exit(startedDark && thenLight ? 0 : 3);
        }
    }
}
