import QtQuick
import QtQuick.Controls.Basic
import Nuvel.Desktop

// The scroller of one settings section: the section's column, 48 pixels narrower than the view and 24 in
// from its left, and a thin vertical bar shown only while the column is taller than the view.
Flickable {
    id: view

    default property alias content: column.data
    property alias spacing: column.spacing
    readonly property alias column: column

    clip: true
    contentWidth: width
    contentHeight: column.implicitHeight
    boundsBehavior: Flickable.StopAtBounds
    flickableDirection: Flickable.VerticalFlick

    // Brings a focused control of this section into view with 8 pixels of clearance.
    function revealItem(item) {
        if (!visible || !item || !view.contentItem)
            return;
        let ancestor = item.parent;
        while (ancestor && ancestor !== view.contentItem)
            ancestor = ancestor.parent;
        if (ancestor !== view.contentItem)
            return;
        const y = item.mapToItem(view, 0, 0).y;
        let target = contentY;
        if (y < 8)
            target -= 8 - y;
        else if (y + item.height > height - 8)
            target += y + item.height - (height - 8);
        else
            return;
        contentY = Math.min(Math.max(0, contentHeight - height), Math.max(0, target));
    }

    Column {
        id: column
        x: Theme.spaceXl
        width: view.width - 48
    }

    ScrollBar.vertical: ScrollBar {
        id: bar
        objectName: "settingsScrollBar"
        parent: view
        x: view.width - width
        y: 0
        width: Theme.settings.scrollBarWidth
        height: view.height
        padding: Theme.settings.scrollBarPadding
        minimumSize: 0.08
        policy: ScrollBar.AsNeeded
        visible: view.contentHeight > view.height
        background: null
        contentItem: Rectangle {
            implicitWidth: Theme.settings.scrollHandleWidth
            radius: Theme.settings.scrollHandleRadius
            color: bar.pressed ? Theme.accent : Theme.muted
            opacity: bar.active || bar.hovered ? 0.9 : 0.5
        }
    }
}
