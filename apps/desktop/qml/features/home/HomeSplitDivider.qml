import QtQuick
import Nuvel.Desktop

// The divider between the character pane and the chat pane: a pointer drag along the horizontal axis and
// the arrow, Home and End keys change the page's working split ratio, and each drag end and key press
// commits a ratio to the host. The page owns the ratio and its rules; this item only reports the gestures.
Item {
    id: divider
    objectName: "homeSplitDivider"

    required property var page
    property real startRatio: 0.52
    readonly property bool dragging: dragHandler.active
    readonly property bool hovered: hoverHandler.hovered
    readonly property bool highlighted: dragging || activeFocus
    readonly property alias dragHandler: dragHandler

    visible: page.splitLayout
    x: Math.round(page.dividerX - 11)
    y: page.layoutTop
    width: Theme.home.dividerWidth
    height: Math.max(320, page.height - page.layoutTop - Theme.spaceLg)
    // Always in the tab chain: the chain passes over hidden items by itself, and an item holding the focus
    // refuses to leave the chain, so following `visible` failed when the layout hid a focused divider.
    activeFocusOnTab: true

    Accessible.role: Accessible.Separator
    Accessible.name: qsTr("Resize character and chat panes")

    Keys.onPressed: function (event) {
        switch (event.key) {
        case Qt.Key_Left:
            divider.page.layoutSteps.adjustSplitDivider(-16);
            break;
        case Qt.Key_Right:
            divider.page.layoutSteps.adjustSplitDivider(16);
            break;
        case Qt.Key_Home:
            divider.page.layoutSteps.setSplitLimit(divider.page.layoutSteps.clampedSplitRatio(0));
            break;
        case Qt.Key_End:
            divider.page.layoutSteps.setSplitLimit(divider.page.layoutSteps.clampedSplitRatio(1));
            break;
        default:
            return;
        }
        event.accepted = true;
    }

    Rectangle {
        objectName: "homeSplitDividerLine"
        anchors.horizontalCenter: parent.horizontalCenter
        height: parent.height
        width: divider.dragging || divider.hovered || divider.activeFocus ? 3 : 1
        radius: Theme.home.dividerLineRadius
        color: divider.highlighted ? Theme.accent : Theme.borderStrong
        Behavior on width {
            NumberAnimation { duration: Theme.durationFast }
        }
        Behavior on color {
            ColorAnimation { duration: Theme.durationFast }
        }
    }

    Rectangle {
        objectName: "homeSplitDividerGrip"
        anchors.centerIn: parent
        width: Theme.home.dividerGripWidth
        height: Theme.home.dividerGripHeight
        radius: Theme.radiusSmall
        color: divider.dragging || divider.hovered ? Theme.surfaceSolid : Theme.surfaceSoft
        border.width: divider.activeFocus ? Theme.focusRingWidth : 1
        border.color: divider.activeFocus ? Theme.focusRing : Theme.border

        Column {
            anchors.centerIn: parent
            spacing: Theme.home.dividerGripSpacing
            Repeater {
                model: 3
                Rectangle {
                    width: Theme.home.dividerGripLineWidth
                    height: 1
                    radius: 1
                    color: Theme.muted
                }
            }
        }
    }

    HoverHandler {
        id: hoverHandler
        cursorShape: Qt.SplitHCursor
    }

    DragHandler {
        id: dragHandler
        objectName: "homeSplitDragHandler"
        target: null
        acceptedButtons: Qt.LeftButton
        yAxis.enabled: false
        // The drag follows the pointer from where it was pressed. The move that starts the drag does not
        // reach `translation`: a busy program reads a quick drag's moves in one batch, which arrives as one
        // move, and a release right after it would find no translation at all. The pointer's last place says
        // how far it went, at the end too.
        readonly property real moved: centroid.scenePosition.x - centroid.scenePressPosition.x
        onActiveChanged: {
            if (active) {
                divider.page.layoutSteps.beginSplitDrag();
                divider.page.layoutSteps.moveSplitDrag(moved);
            } else {
                divider.page.layoutSteps.moveSplitDrag(moved);
                divider.page.layoutSteps.endSplitDrag();
            }
        }
        onMovedChanged: {
            if (active)
                divider.page.layoutSteps.moveSplitDrag(moved);
        }
    }
}
