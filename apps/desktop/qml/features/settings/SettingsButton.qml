import QtQuick
import Nuvel.Desktop

// The settings page's button: the shared button in the page's colours.
NuvelButton {
    accentColor: Theme.accent
    inkColor: Theme.ink
    surfaceColor: Theme.surfaceRaised
    borderColor: Theme.border
}
