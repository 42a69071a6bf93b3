import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Nuvel.Desktop

// The privacy section: vision and the permission prompts.
SettingsScrollView {
    id: privacySection
    objectName: "settingsPrivacySection"
    required property Item page
    readonly property alias skipPermissions: skipPermissions
    readonly property alias visionMode: visionMode
    spacing: Theme.spaceXs

    SectionTitle { text: qsTr("Context & actions") }
    SettingRow {
        title: qsTr("Visual context")
        description: qsTr("Allow screen or camera context, or keep visual access off.")
        SettingsCombo {
            id: visionMode
            objectName: "settingsVisionMode"
            page: privacySection.page
            options: [{ value: "off", label: qsTr("Off") }, { value: "screen", label: qsTr("Screen") },
                { value: "camera", label: qsTr("Camera") }]
            Accessible.name: qsTr("Visual context")
        }
    }
    SettingRow {
        title: qsTr("Skip action confirmations")
        description: qsTr("Let configured actions run without asking each time. System permissions still apply.")
        controlWidth: Theme.settings.switchControlWidth
        SettingsSwitch {
            id: skipPermissions
            objectName: "settingsSkipConfirmations"
            page: privacySection.page
            Accessible.name: qsTr("Allow configured actions without confirmation")
        }
    }
    Item { width: 1; height: 20 }
}
