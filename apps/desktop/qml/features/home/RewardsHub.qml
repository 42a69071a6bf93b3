import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import QtQuick.Layouts
import Nuvel.Desktop

// The small chooser between the wish wheel and the first-week gifts.
NuvelDialogFrame {
    id: hub
    objectName: "rewardsHub"

    required property var panel

    parent: T.Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(440, (parent ? parent.width : 440) - 48)
    height: content.implicitHeight + 48
    padding: Theme.spaceXl
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    scrim: Theme.homeScrim

    contentItem: ColumnLayout {
        id: content
        spacing: Theme.spaceLg

        RowLayout {
            Layout.fillWidth: true
            Text {
                Layout.fillWidth: true
                text: qsTr("Rewards")
                font.family: Theme.fontFamily
                font.pixelSize: Theme.fontSizeTitle
                font.weight: Theme.weightDemi
                color: Theme.ink
                elide: Text.ElideRight
            }
            NuvelIconButton {
                objectName: "rewardsHubCloseButton"
                iconName: "close"
                tooltip: qsTr("Close rewards")
                onClicked: hub.close()
            }
        }
        NuvelButton {
            objectName: "rewardsHubWishButton"
            Layout.fillWidth: true
            kind: "secondary"
            iconName: "wheel"
            text: hub.panel.wishAvailable ? qsTr("Moonfall Wish · Free wish ready") : qsTr("Moonfall Wish")
            onClicked: {
                hub.close();
                hub.panel.wishDialog.open();
            }
        }
        NuvelButton {
            objectName: "rewardsHubDailyButton"
            Layout.fillWidth: true
            visible: hub.panel.daily.complete !== true
            kind: "secondary"
            iconName: "gift"
            text: hub.panel.availableDay > 0 ? qsTr("First-week rewards · Gift ready") : qsTr("First-week rewards")
            onClicked: {
                hub.close();
                hub.panel.dailyDialog.open();
            }
        }
    }
}
