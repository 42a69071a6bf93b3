import QtQuick
import Nuvel.Desktop

// A toggle of the settings page: read-only while a settings operation runs; a toggle by the user marks the
// page's edits unsaved.
NuvelSwitch {
    id: control

    required property var page

    anchors.right: parent ? parent.right : undefined
    accentColor: Theme.accent
    inkColor: Theme.ink
    trackColor: Theme.track
    handleColor: checked ? Theme.foregroundFor(Theme.accent) : Theme.muted
    focusColor: Theme.accent
    enabled: !page.settingsBusy

    onToggled: page.markDirty()
}
