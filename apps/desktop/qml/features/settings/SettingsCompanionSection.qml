import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Nuvel.Desktop

// The companion section: the layout the launcher opens with and the character's controls.
SettingsScrollView {
    id: companionSection
    objectName: "settingsCompanionSection"
    required property Item page
    readonly property alias openWithLayout: openWithLayout
    readonly property alias rememberPerCharacter: rememberPerCharacter
    readonly property alias showCharacterControls: showCharacterControls
    spacing: Theme.spaceSm

    SectionTitle { text: qsTr("Preferred layout") }
    RowLayout {
        width: parent.width
        spacing: Theme.spaceMd
        LayoutChoice {
            objectName: "settingsCompanionFocus"
            page: companionSection.page
            mode: "companion_focus"
            title: qsTr("Companion focus")
            Layout.fillWidth: true
            Layout.preferredWidth: 1
        }
        LayoutChoice {
            objectName: "settingsSplitRight"
            page: companionSection.page
            mode: "split_chat_right"
            title: qsTr("Chat right")
            Layout.fillWidth: true
            Layout.preferredWidth: 1
        }
        LayoutChoice {
            objectName: "settingsSplitLeft"
            page: companionSection.page
            mode: "split_chat_left"
            title: qsTr("Chat left")
            Layout.fillWidth: true
            Layout.preferredWidth: 1
        }
    }
    Text {
        width: parent.width
        topPadding: Theme.spaceSm
        wrapMode: Text.WordWrap
        text: qsTr("In chat, drag the divider to adjust the space on either side.")
        font.family: Theme.fontFamily
        font.pixelSize: Theme.fontSizeBody
        color: Theme.muted
    }
    SettingRow {
        title: qsTr("Remember for each companion")
        description: qsTr("Each companion can have a different layout.")
        controlWidth: Theme.settings.switchControlWidth
        SettingsSwitch {
            id: rememberPerCharacter
            objectName: "settingsRememberLayout"
            page: companionSection.page
            checked: true
            Accessible.name: qsTr("Remember layout per companion")
        }
    }
    SettingRow {
        title: qsTr("Start with this layout")
        description: qsTr("Use your preferred layout when you open Nuvel.")
        controlWidth: Theme.settings.switchControlWidth
        SettingsSwitch {
            id: openWithLayout
            objectName: "settingsOpenWithLayout"
            page: companionSection.page
            checked: true
            Accessible.name: qsTr("Open with this layout")
        }
    }
    SettingRow {
        title: qsTr("Show character controls")
        description: qsTr("Keep zoom and framing controls visible.")
        controlWidth: Theme.settings.switchControlWidth
        SettingsSwitch {
            id: showCharacterControls
            objectName: "settingsShowCharacterControls"
            page: companionSection.page
            checked: true
            Accessible.name: qsTr("Show character controls")
        }
    }
    Item { width: 1; height: 20 }
}
