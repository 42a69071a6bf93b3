import QtQuick
import Nuvel.Desktop

// A raised card of the settings page; its children stack in a padded column.
Rectangle {
    id: card

    default property alias content: column.data
    property alias spacing: column.spacing

    width: parent ? parent.width : implicitWidth
    implicitHeight: column.implicitHeight + 36
    radius: Theme.radiusMedium
    color: Theme.surfaceRaised
    border.width: 1
    border.color: Theme.border

    Column {
        id: column
        x: Theme.settings.cardPadding
        y: Theme.settings.cardPadding
        width: card.width - 36
        spacing: Theme.spaceLg
    }
}
