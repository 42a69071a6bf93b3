import QtQuick
import QtQuick.Controls.Basic
import Qt5Compat.GraphicalEffects
import Nuvel.Desktop

// One of the lobby's two large actions. The primary one is filled with the stage accent and casts a soft
// accent shadow; the other sits on a plate gradient. A disabled action dims its content only, so the row
// keeps its shape.
Button {
    id: action

    property string iconName: ""
    property bool primary: false
    property real uiScale: 1

    readonly property real iconX: (primary ? 38 : 24) * uiScale
    readonly property real labelX: iconX + 34 * uiScale + (primary ? 22 : 16) * uiScale

    padding: 0
    hoverEnabled: true
    activeFocusOnTab: true
    focusPolicy: Qt.StrongFocus
    font.family: Theme.fontFamily
    font.pixelSize: primary ? Math.max(18, 30 * uiScale) : Math.max(14, 22 * uiScale)
    font.weight: primary ? Font.Bold : Font.DemiBold

    Accessible.name: text

    contentItem: Item {
        objectName: action.objectName + "Content"
        opacity: action.enabled ? 1 : Theme.disabledOpacity

        NuvelIcon {
            objectName: action.objectName + "Icon"
            x: action.iconX
            anchors.verticalCenter: parent.verticalCenter
            width: 34 * action.uiScale
            height: width
            kind: action.iconName
            color: action.primary ? Theme.stageOnAccent : Theme.stageInk
        }
        Text {
            objectName: action.objectName + "Label"
            x: action.labelX
            anchors.verticalCenter: parent.verticalCenter
            width: Math.max(0, action.width - action.labelX - 44 * action.uiScale)
            text: action.text
            elide: Text.ElideRight
            font: action.font
            // The layout is measured for a narrow face; where the platform's face is wider (DejaVu Sans on
            // Linux), a label shrinks a little before it is elided, so "Open overlay" still reads whole.
            fontSizeMode: Text.HorizontalFit
            minimumPixelSize: Math.floor(0.85 * action.font.pixelSize)
            color: action.primary ? Theme.stageOnAccent : Theme.stageInk
        }
        NuvelIcon {
            objectName: action.objectName + "Chevron"
            anchors.right: parent.right
            anchors.rightMargin: 24 * action.uiScale
            anchors.verticalCenter: parent.verticalCenter
            width: 24 * action.uiScale
            height: width
            kind: "chevron-right"
            strokeWidth: Theme.home.lobbyActionIconStroke
            color: action.primary ? Theme.stageOnAccent : Theme.stageLine
        }
    }

    background: Item {
        implicitWidth: Theme.home.lobbyActionWidth
        implicitHeight: Theme.home.lobbyActionHeight

        Rectangle {
            id: face
            objectName: action.objectName + "Face"
            anchors.fill: parent
            // The primary face is drawn by its shadow effect, which draws the source over the shadow.
            visible: !action.primary
            radius: 18 * action.uiScale
            gradient: Gradient {
                GradientStop {
                    position: 0
                    color: {
                        if (action.primary) {
                            if (action.down)
                                return action.hovered ? Theme.stageAccentLight : Theme.stageAccent;
                            return Theme.stageAccentLight;
                        }
                        if (action.down)
                            return Theme.stagePlatePressed;
                        return action.hovered ? Theme.stagePlateHover : Theme.stagePlateTop;
                    }
                }
                GradientStop {
                    position: 1
                    color: {
                        if (action.primary) {
                            if (action.down)
                                return action.hovered ? Theme.stageAccentLight : Theme.stageAccent;
                            return action.hovered ? Theme.stageAccentLight : Theme.stageAccent;
                        }
                        return action.down ? Theme.stagePlatePressed : Theme.stagePlate;
                    }
                }
            }
            border.width: action.visualFocus ? 2 : 1
            border.color: action.visualFocus ? Theme.stageInk
                                             : (action.primary ? Theme.stageAccentLight : Theme.stageLine)

            Rectangle {
                objectName: action.objectName + "InnerRing"
                visible: action.primary
                anchors.fill: parent
                anchors.margins: 1
                radius: Math.max(0, parent.radius - 1)
                color: "transparent"
                border.width: 1
                border.color: Qt.rgba(1, 1, 1, 0.2)
            }
        }

        // Qt 6.4 has no MultiEffect: the shadow is Qt5Compat's DropShadow.
        DropShadow {
            objectName: action.objectName + "Shadow"
            anchors.fill: face
            visible: action.primary
            source: face
            color: Qt.rgba(Theme.stageAccent.r, Theme.stageAccent.g, Theme.stageAccent.b,
                           action.hovered ? 0.20 : 0.10)
            radius: Theme.radiusSmall
            samples: 17
            horizontalOffset: 0
            verticalOffset: Theme.home.lobbyActionShadowOffset
            transparentBorder: true
            // Blurred once per change of the face, not again for each frame of the window.
            cached: true
        }
    }
}
