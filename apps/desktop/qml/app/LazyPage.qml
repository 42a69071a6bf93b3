import QtQuick
import Nuvel.Desktop

// A page of the launcher's stack made when its route first shows it (LazyItem); it fades in as the stack's
// pages do. The stack itself decides which of its pages is visible.
LazyItem {
    required property int pageIndex
    required property int routeIndex

    shown: routeIndex === pageIndex
    opacity: shown ? 1 : 0
    Behavior on opacity {
        NumberAnimation { duration: Theme.durationPage; easing.type: Theme.easingStandard }
    }
}
