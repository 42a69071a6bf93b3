import QtQuick
import QtQuick.Controls.Basic
import Nuvel.Desktop

// One destination of the lobby's dock: an angular plate that reaches beyond the button on both sides, so
// that neighbouring plates overlap, an icon over a label, and a ready dot.
Button {
    id: destination

    required property string iconName
    property bool accent: false
    property bool ready: false
    // -1 the first plate of the row, 1 the last, 0 the ones between.
    property int endCap: 0
    property real uiScale: 1

    readonly property var platePoints: {
        if (endCap < 0)
            return [[0.20, 0], [0.85, 0], [1, 1], [0.08, 1], [0, 0.64]];
        if (endCap > 0)
            return [[0, 0], [0.85, 0], [1, 0.60], [0.90, 1], [0.15, 1]];
        return [[0, 0], [0.85, 0], [1, 1], [0.15, 1]];
    }
    readonly property var plateAccentEdges: accent ? [0, 2, 3, 4] : (endCap > 0 ? [1, 2] : [])

    padding: 0
    hoverEnabled: true
    activeFocusOnTab: true
    focusPolicy: Qt.StrongFocus
    font.family: Theme.fontFamily
    font.pixelSize: Math.max(13, 20 * uiScale)
    font.weight: Font.DemiBold

    Accessible.name: ready ? qsTr("%1, reward ready").arg(text) : text

    background: Item {
        AngularPlate {
            objectName: destination.objectName + "Plate"
            x: -18 * destination.uiScale
            width: destination.width + 36 * destination.uiScale
            height: parent.height
            uiScale: destination.uiScale
            points: destination.platePoints
            topColor: destination.down ? Theme.stagePlatePressed
                                       : (destination.hovered ? Theme.stagePlateHover : Theme.stagePlateTop)
            bottomColor: Theme.stagePlate
            lineColor: destination.visualFocus ? Theme.stageAccent : Theme.stageLine
            lineWidth: destination.visualFocus ? 2 : 1
            textured: true
            accentEdges: destination.plateAccentEdges
        }
    }

    contentItem: Item {
        opacity: destination.enabled ? 1 : Theme.disabledOpacity

        Column {
            id: content
            objectName: destination.objectName + "Content"
            anchors.centerIn: parent
            width: Math.max(0, destination.width - 36 * destination.uiScale)
            spacing: 8 * destination.uiScale

            NuvelIcon {
                objectName: destination.objectName + "Icon"
                anchors.horizontalCenter: parent.horizontalCenter
                width: Math.max(0, Math.min(52 * destination.uiScale,
                                            destination.height - label.height - 32 * destination.uiScale))
                height: width
                kind: destination.iconName
                color: destination.accent ? Theme.stageAccentLight : Theme.stageInk
            }
            Text {
                id: label
                objectName: destination.objectName + "Label"
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                text: destination.text
                elide: Text.ElideRight
                font: destination.font
                color: Theme.stageInk
            }
        }

        Rectangle {
            objectName: destination.objectName + "ReadyDot"
            visible: destination.ready
            width: 6 * destination.uiScale
            height: width
            radius: width / 2
            color: Theme.stageAccent
            x: destination.width - 34 * destination.uiScale - width
            y: 12 * destination.uiScale
        }
    }
}
