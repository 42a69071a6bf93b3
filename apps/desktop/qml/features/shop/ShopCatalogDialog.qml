import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Nuvel.Desktop
import "ShopRules.js" as Rules

// The frame of the shop's dialogs: a titled Dialog centred on the page, with its buttons at the right, each
// as wide as its text. What it shows (`body`) is made when it first opens and then kept: the shop opens
// without the items of dialogs that a user may never open.
Dialog {
    id: dialog

    property Component body: null
    property bool bodyMade: false

    onAboutToShow: bodyMade = true

    anchors.centerIn: parent
    modal: true
    focus: true
    padding: Theme.spaceLg
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    background: Rectangle {
        radius: Theme.radiusXLarge
        color: Theme.surfaceSolid
        border.width: 1
        border.color: Theme.borderStrong
    }
    header: Label {
        text: dialog.title
        padding: Theme.spaceXl
        elide: Text.ElideRight
        font.family: Theme.fontFamily
        font.pixelSize: Theme.fontSizeTitle
        font.weight: Theme.weightDemi
        color: Theme.ink
    }
    footer: DialogButtonBox {
        padding: Theme.spaceLg
        // Each button as wide as its own text: a text given after the box was laid out ("Buy") keeps
        // the button's width in step.
        alignment: Qt.AlignRight
        background: null
        delegate: NuvelButton {
            kind: "secondary"
        }
    }

    Loader {
        anchors.fill: parent
        active: dialog.bodyMade
        sourceComponent: dialog.body
    }
}
