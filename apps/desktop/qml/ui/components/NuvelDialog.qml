import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import QtQuick.Layouts
import Nuvel.Desktop

// The frame of a question put to the user: a modal card centred on the window over a dimmed scrim, its
// title, its text (and whatever the caller adds under it), and two buttons, the answer that does nothing at
// the left and the one that acts at the right. A `destructive` dialog's acting button is the danger button,
// so that an answer that deletes something looks like it.
NuvelDialogFrame {
    id: dialog

    property string title: ""
    property string text: ""
    property string acceptText: qsTr("OK")
    property string rejectText: qsTr("Cancel")
    property bool destructive: false
    property bool acceptEnabled: true
    property bool busy: false
    default property alias content: extra.data

    signal accepted()
    signal rejected()

    function accept() {
        if (!acceptEnabled || busy)
            return;
        close();
        accepted();
    }

    function reject() {
        close();
        rejected();
    }

    parent: T.Overlay.overlay
    x: parent ? Math.round((parent.width - width) / 2) : 0
    y: parent ? Math.round((parent.height - height) / 2) : 0
    width: parent ? Math.min(460, parent.width - 48) : 460
    padding: Theme.spaceXl
    modal: true
    focus: true
    closePolicy: busy ? Popup.NoAutoClose : (Popup.CloseOnEscape | Popup.CloseOnPressOutside)

    borderColor: Theme.borderStrong
    scrim: Theme.homeScrim

    contentItem: ColumnLayout {
        spacing: Theme.spaceLg

        RowLayout {
            Layout.fillWidth: true
            spacing: Theme.spaceMd

            Rectangle {
                objectName: "dialogDangerMark"
                visible: dialog.destructive
                Layout.alignment: Qt.AlignTop
                width: Theme.controls.dialogIconSize
                height: Theme.controls.dialogIconSize
                radius: width / 2
                color: Theme.dangerSoft
                NuvelIcon {
                    anchors.centerIn: parent
                    width: Theme.iconSize
                    height: Theme.iconSize
                    kind: "alert"
                    color: Theme.danger
                }
            }
            Text {
                objectName: "dialogTitle"
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignVCenter
                text: dialog.title
                wrapMode: Text.WordWrap
                font.family: Theme.fontFamily
                font.pixelSize: Theme.fontSizeTitle
                font.weight: Theme.weightBold
                color: Theme.ink
                Accessible.role: Accessible.Heading
            }
        }
        Text {
            objectName: "dialogText"
            Layout.fillWidth: true
            visible: dialog.text !== ""
            text: dialog.text
            wrapMode: Text.WordWrap
            font.family: Theme.fontFamily
            font.pixelSize: Theme.fontSizeBody
            lineHeight: 1.25
            color: Theme.inkSoft
        }
        ColumnLayout {
            id: extra
            Layout.fillWidth: true
            spacing: Theme.spaceMd
            visible: children.length > 0
        }
        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: Theme.spaceSm
            spacing: Theme.spaceMd

            NuvelButton {
                objectName: "dialogRejectButton"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                kind: "secondary"
                text: dialog.rejectText
                enabled: !dialog.busy
                onClicked: dialog.reject()
            }
            NuvelButton {
                objectName: "dialogAcceptButton"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                kind: dialog.destructive ? "danger" : "primary"
                implicitHeight: Theme.controlHeight
                text: dialog.acceptText
                loading: dialog.busy
                enabled: dialog.acceptEnabled && !dialog.busy
                onClicked: dialog.accept()
            }
        }
    }
}
