import QtQuick
import Nuvel.Desktop

// One setting: its title and description beside its control, or the control under them when the row is
// narrower than 530 pixels, where the control then takes the row's whole width. Placed by hand rather than
// by a grid layout, whose wrapped texts would ask for another layout pass each time they rewrap.
Item {
    id: row

    property string title: ""
    property string description: ""
    property real controlWidth: 230
    readonly property bool twoColumns: width >= 530
    readonly property real controlCellWidth: twoColumns ? Math.min(controlWidth, width) : width
    readonly property real textWidth: twoColumns ? Math.max(0, width - controlCellWidth - 32) : width
    readonly property real contentHeight: twoColumns ? Math.max(texts.implicitHeight, cell.implicitHeight)
                                                     : texts.implicitHeight + 12 + cell.implicitHeight
    default property alias control: cell.data

    width: parent ? parent.width : implicitWidth
    implicitHeight: contentHeight + 28

    Item {
        id: grid
        objectName: "settingRowGrid"
        readonly property int columns: row.twoColumns ? 2 : 1
        y: Theme.settings.rowTop
        width: row.width
        height: row.contentHeight

        Column {
            id: texts
            width: row.textWidth
            y: row.twoColumns ? (grid.height - implicitHeight) / 2 : 0
            spacing: Theme.settings.textSpacing

            Text {
                width: parent.width
                text: row.title
                wrapMode: Text.WordWrap
                font.family: Theme.fontFamily
                font.pixelSize: Theme.fontSizeSubtitle
                font.weight: Font.DemiBold
                color: Theme.ink
            }
            Text {
                width: parent.width
                visible: row.description !== ""
                text: row.description
                wrapMode: Text.WordWrap
                font.family: Theme.fontFamily
                font.pixelSize: Theme.fontSizeBody
                color: Theme.muted
            }
        }

        Item {
            id: cell
            objectName: "settingRowControl"
            width: row.controlCellWidth
            x: row.width - width
            y: row.twoColumns ? (grid.height - height) / 2 : texts.implicitHeight + 12
            implicitHeight: children.length > 0 ? children[0].implicitHeight : 0
            height: implicitHeight
        }
    }

    Rectangle {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: 1
        color: Theme.border
        opacity: 0.65
    }
}
