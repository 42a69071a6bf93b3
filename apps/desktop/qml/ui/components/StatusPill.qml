import QtQuick
import Nuvel.Desktop

// A small rounded label in one of four tones; any other tone is neutral.
Rectangle {
    id: pill

    property string text: ""
    property string tone: "neutral"

    implicitWidth: label.implicitWidth + Theme.spaceXl
    implicitHeight: Theme.controls.pillHeight
    radius: Theme.controls.pillRadius
    color: tone === "success" ? Theme.successSoft
         : tone === "warning" ? Theme.warningSoft
         : tone === "danger" ? Theme.dangerSoft : Theme.neutralSoft

    Text {
        id: label
        anchors.centerIn: parent
        text: pill.text
        font.family: Theme.fontFamily
        font.pixelSize: Theme.fontSizeSmall
        font.weight: Theme.weightDemi
        color: pill.tone === "success" ? Theme.successStrong
             : pill.tone === "warning" ? Theme.warning
             : pill.tone === "danger" ? Theme.danger : Theme.neutralTone
    }
}
