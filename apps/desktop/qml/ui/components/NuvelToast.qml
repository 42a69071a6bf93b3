import QtQuick
import Nuvel.Desktop

// A transient message card. Its parent places it; show() fills it and starts the countdown anew, dismiss()
// hides it early. The card stays clickable until its fade-out ends.
Item {
    id: toast

    property int timeoutMs: 5000
    readonly property bool showing: card.opacity > 0
    // Where the card is drawn in the toast as it slides in, and its corners.
    readonly property rect cardRect: Qt.rect(card.x, card.y, card.width, card.height)
    readonly property real cardRadius: card.radius

    implicitWidth: card.width
    implicitHeight: card.height
    width: implicitWidth
    height: implicitHeight

    function show(message, tone) {
        card.tone = (tone === undefined || tone === null || tone === "") ? "error" : tone;
        card.message = message;
        hideTimer.restart();
        card.opacity = 1;
        card.yOffset = 0;
    }

    function dismiss() {
        hideTimer.stop();
        card.opacity = 0;
        card.yOffset = Theme.controls.toastSlide;
    }

    Rectangle {
        id: card
        objectName: "toastCard"

        property string tone: "error"
        property string message: ""
        property real yOffset: Theme.controls.toastSlide

        readonly property bool isError: tone === "error"
        readonly property bool isSuccess: tone === "success"
        readonly property color ink: isError ? Theme.danger : (isSuccess ? Theme.successStrong : Theme.ink)

        anchors.horizontalCenter: parent.horizontalCenter
        y: yOffset
        width: Math.min(Theme.controls.toastMaxWidth, contentRow.implicitWidth + Theme.spaceXl)
        height: contentRow.implicitHeight + Theme.spaceLg
        radius: Theme.radiusMedium
        border.width: 1
        color: isError ? Theme.dangerSoft : (isSuccess ? Theme.successSoft : Theme.surfaceRaised)
        border.color: isError ? Theme.danger : (isSuccess ? Theme.successStrong : Theme.border)
        opacity: 0
        visible: opacity > 0

        Behavior on opacity {
            NumberAnimation {
                duration: Theme.durationNormal
                easing.type: Theme.easingStandard
            }
        }
        Behavior on yOffset {
            NumberAnimation {
                duration: Theme.durationNormal
                easing.type: Theme.easingDecel
            }
        }

        Timer {
            id: hideTimer
            objectName: "toastTimer"
            interval: toast.timeoutMs
            repeat: false
            onTriggered: toast.dismiss()
        }

        Row {
            id: contentRow
            objectName: "toastRow"
            anchors.centerIn: parent
            spacing: Theme.spaceMd

            NuvelIcon {
                objectName: "toastIcon"
                anchors.verticalCenter: parent.verticalCenter
                width: Theme.iconSize
                height: Theme.iconSize
                kind: card.isError ? "alert" : "info"
                color: card.isError ? Theme.danger : (card.isSuccess ? Theme.successStrong : Theme.inkSoft)
            }
            Text {
                id: messageText
                objectName: "toastMessage"
                anchors.verticalCenter: parent.verticalCenter
                width: Math.min(implicitWidth, Theme.controls.toastTextMaxWidth)
                text: card.message
                wrapMode: Text.WordWrap
                font.family: Theme.fontFamily
                font.pixelSize: Theme.fontSizeBody
                color: card.ink
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }
            NuvelIconButton {
                objectName: "toastClose"
                anchors.verticalCenter: parent.verticalCenter
                diameter: Theme.controls.toastCloseDiameter
                iconSize: Theme.iconSizeSmall
                iconName: "close"
                filled: false
                tooltip: qsTr("Dismiss")
                onClicked: toast.dismiss()
            }
        }
    }
}
