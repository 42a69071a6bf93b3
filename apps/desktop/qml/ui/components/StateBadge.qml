import QtQuick
import Nuvel.Desktop

// The companion's runtime state as a pill with a dot and a label. Rapid changes are debounced so that the
// badge never flickers; a switch into listening shows at once, since the user is waiting to speak.
Rectangle {
    id: badge

    property string stateName: "idle"
    property bool showLabel: true
    property bool compact: false
    property string shownState: "idle"

    readonly property var stateInfo: ({
            "idle": { "label": qsTr("Idle"), "color": Theme.faint, "pulse": false },
            "connected": { "label": qsTr("Connected"), "color": Theme.success, "pulse": false },
            "connecting": { "label": qsTr("Connecting"), "color": Theme.warning, "pulse": true },
            "starting": { "label": qsTr("Starting"), "color": Theme.warning, "pulse": true },
            "listening": { "label": qsTr("Listening"), "color": Theme.cyan, "pulse": true },
            "thinking": { "label": qsTr("Thinking"), "color": Theme.accent, "pulse": true },
            "speaking": { "label": qsTr("Speaking"), "color": Theme.success, "pulse": true },
            "stopping": { "label": qsTr("Stopping"), "color": Theme.warning, "pulse": false },
            "error": { "label": qsTr("Error"), "color": Theme.danger, "pulse": false },
            "disconnected": { "label": qsTr("Offline"), "color": Theme.muted, "pulse": false }
        })
    readonly property var info: stateInfo.hasOwnProperty(shownState) ? stateInfo[shownState] : stateInfo["idle"]
    readonly property alias pulsing: pulse.running

    implicitWidth: row.implicitWidth + Theme.spaceLg
    implicitHeight: compact ? 24 : 30
    radius: height / 2
    color: Theme.surface
    border.width: 1
    border.color: Theme.border

    Accessible.role: Accessible.StaticText
    Accessible.name: info.label

    onStateNameChanged: {
        if (stateName === "listening") {
            debounce.stop();
            shownState = stateName;
        } else {
            debounce.restart();
        }
    }
    Component.onCompleted: shownState = stateName

    Timer {
        id: debounce
        objectName: "stateDebounce"
        interval: Theme.stateDebounceMs
        repeat: false
        onTriggered: badge.shownState = badge.stateName
    }

    Row {
        id: row
        anchors.centerIn: parent
        spacing: Theme.spaceSm

        Rectangle {
            id: dot
            objectName: "stateDot"
            anchors.verticalCenter: parent.verticalCenter
            width: badge.compact ? 8 : 10
            height: width
            radius: width / 2
            color: badge.info.color
            Behavior on color {
                ColorAnimation {
                    duration: Theme.durationNormal
                    easing.type: Theme.easingStandard
                }
            }

            // A 1.6 s breath between full and 0.45 opacity (a cosine, as two sine eases make it), stepped at
            // 15 frames a second: the scene graph redraws the whole window for any change, and an animation
            // would ask for every frame the display has (60 a second), most of an idle overlay's cost on a
            // software renderer, for a dot a few pixels wide. Stopping lets the running cycle finish, so the
            // dot comes to rest at full opacity. A minimised window keeps its items visible, so its
            // visibility stops the pulse too.
            readonly property bool pulseWanted: badge.info.pulse && badge.visible
                                                && badge.Window.visibility !== Window.Hidden
                                                && badge.Window.visibility !== Window.Minimized
            property real phase: 0
            opacity: 1 - 0.275 * (1 - Math.cos(2 * Math.PI * phase))

            Timer {
                id: pulse
                interval: 67
                repeat: true
                running: dot.pulseWanted || dot.phase !== 0
                onTriggered: {
                    const next = dot.phase + interval / 1600;
                    dot.phase = next < 1 ? next : dot.pulseWanted ? next - 1 : 0;
                }
            }
        }

        Text {
            objectName: "stateLabel"
            anchors.verticalCenter: parent.verticalCenter
            visible: badge.showLabel
            text: badge.info.label
            font.family: Theme.fontFamily
            font.pixelSize: badge.compact ? Theme.fontSizeSmall : Theme.fontSizeBody
            font.weight: Theme.weightDemi
            color: Theme.inkSoft
        }
    }
}
