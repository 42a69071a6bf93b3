import QtQuick
import Nuvel.Desktop

// A drop-down of the settings page: read-only while a settings operation runs, and a choice by the user
// marks the page's edits unsaved unless the combo only navigates (`editsSetting` false).
NuvelComboBox {
    id: combo

    required property var page
    property bool editsSetting: true

    width: parent ? parent.width : implicitWidth
    inkColor: Theme.ink
    secondaryInkColor: Theme.muted
    surfaceColor: Theme.surfaceRaised
    popupColor: Theme.canvasTop
    borderColor: Theme.borderStrong
    hoverColor: Theme.controlHover
    pressedColor: Theme.controlHover
    selectionColor: Theme.accentSoft
    focusColor: Theme.accent
    expandedBorderColor: Theme.accent
    enabled: !page.settingsBusy

    onActivated: {
        if (editsSetting)
            page.markDirty();
    }
}
