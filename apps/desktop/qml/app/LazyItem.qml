import QtQuick

// A part of the launcher that is made the first time it is shown or asked for, and then kept with whatever
// the user left in it (or let go when it hides, keptWhenHidden): a user at home never pays for the pages and screens of other moments (their items,
// the pictures they decode, the data they fetch when they appear). It is made synchronously, so what shows
// it finds it at once.
Loader {
    id: lazy

    required property bool shown
    // Whether it is kept once hidden again; a part that is rarely shown twice and holds nothing of the
    // user's (a screen that blocks the launcher) lets it go.
    property bool keptWhenHidden: true

    active: false
    visible: shown

    // The item, made now if it was not yet.
    function page() {
        active = true;
        return item;
    }

    onShownChanged: {
        if (shown)
            active = true;
        else if (!keptWhenHidden)
            active = false;
    }
    Component.onCompleted: {
        if (shown)
            active = true;
    }
}
