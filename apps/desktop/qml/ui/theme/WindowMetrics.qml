import QtQuick

// The window's own sizes: the launcher's first and smallest, and the overlay's smallest.
QtObject {
    readonly property int launcherWidth: 1280
    readonly property int launcherHeight: 820
    readonly property int launcherMinimumWidth: 980
    readonly property int launcherMinimumHeight: 640
    readonly property int overlayMinimumWidth: 260
    readonly property int overlayMinimumHeight: 360
}
