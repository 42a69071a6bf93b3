import QtQuick
import Nuvel.Desktop

// A page of the launcher's stack that is made the first time it is shown or asked for, and then kept with
// whatever the user left in it. A user who stays at home never pays for the pages behind the lobby's buttons
// (their items, pictures and the data they fetch when they appear). The page fades in as the stack's pages
// do; it is made synchronously, so the route that shows it finds it at once.
Loader {
    id: lazy

    required property int pageIndex
    required property int routeIndex

    active: false
    opacity: routeIndex === pageIndex ? 1 : 0
    Behavior on opacity {
        NumberAnimation { duration: Theme.durationPage; easing.type: Theme.easingStandard }
    }

    // The page, made now if it was not yet.
    function page() {
        active = true;
        return item;
    }

    onRouteIndexChanged: {
        if (routeIndex === pageIndex)
            active = true;
    }
    Component.onCompleted: {
        if (routeIndex === pageIndex)
            active = true;
    }
}
